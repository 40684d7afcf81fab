// form_test.cpp - the window: its form, its two commands, the open dialog, message boxes
#include <algorithm>
#include <memory>
#include <random>

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QApplication>
#include <QCompleter>
#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QFont>
#include <QFontInfo>
#include <QFontMetrics>
#include <QHeaderView>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QTreeView>
#include <QWindow>

#include "engine/archive/pack.h"
#include "platform/qt/application.h"
#include "platform/qt/qt_toolkit.h"
#include "tests/gui/modal_driver.h"
#include "ui/form1.h"

using gui_test::ModalDriver;
using gui_test::ShownMessage;

namespace {

// The caption of every box: this program's file is form_test.
const QString kTitle = QStringLiteral("form_test");

// How long a test waits for the window system to do what it was asked
// (show, frame, focus, resize a window): long enough for a busy machine.
// No test waits for a fixed time.
constexpr int kEventMs = 10000;

bool Framed() { return qEnvironmentVariableIsSet("HFN_EXPECT_FRAME"); }

QByteArray Read(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void Write(const QString& path, const QByteArray& content) {
  QFile file(path);
  QVERIFY(file.open(QIODevice::WriteOnly));
  QCOMPARE(file.write(content), content.size());
}

QByteArray RandomBytes(qsizetype size) {
  std::mt19937_64 random(12345);
  QByteArray bytes(size, Qt::Uninitialized);
  for (qsizetype i = 0; i + 8 <= size; i += 8) {
    const std::uint64_t word = random();
    std::memcpy(bytes.data() + i, &word, 8);
  }
  return bytes;
}

QLineEdit* NameField(QWidget* dialog) { return dialog->findChild<QLineEdit*>("fileNameEdit"); }

// What the open dialog cuts: each column of its list (name, size, type,
// date) narrower than its heading or an entry in view needs, or ending
// beyond the list's right edge, and the places beside the list narrower
// than their names. Empty when everything shows whole.
QString CutInOpenDialog(QFileDialog* dialog) {
  auto* list = dialog->findChild<QTreeView*>("treeView");
  auto* places = dialog->findChild<QAbstractItemView*>("sidebar");
  if (list == nullptr || places == nullptr) return "no list or no places";
  QHeaderView* header = list->header();
  auto* view = static_cast<QAbstractItemView*>(list);  // the tree's sizeHintForColumn is protected
  QStringList cut;
  for (int column = 0; column < header->count(); ++column) {
    if (header->isSectionHidden(column)) continue;
    const QString heading = list->model()->headerData(column, Qt::Horizontal).toString();
    const int needed = std::max(header->sectionSizeHint(column), view->sizeHintForColumn(column));
    if (header->sectionSize(column) < needed)
      cut << QString("%1 is %2 pixels wide, needs %3").arg(heading).arg(header->sectionSize(column)).arg(needed);
    const int right = header->sectionViewportPosition(column) + header->sectionSize(column);
    if (right > list->viewport()->width())
      cut << QString("%1 ends at %2, beyond the list's %3").arg(heading).arg(right).arg(list->viewport()->width());
  }
  if (places->sizeHintForColumn(0) > places->viewport()->width())
    cut << QString("the places need %1 pixels, have %2").arg(places->sizeHintForColumn(0)).arg(places->viewport()->width());
  return cut.join("; ");
}

}  // namespace

class FormTest : public QObject {
  Q_OBJECT

 private slots:
  void init();
  void cleanup();

  void windowIsBuiltFromItsDescription();
  void buttonsKeepPlaceWhenResized();
  void openDialogIsQtsOwnInRussian();
  void commands_data();
  void commands();
  void dialogRemembersLastConfirmedPath();
  void keyPressesFocusedButton_data();
  void keyPressesFocusedButton();
  void completionListClosesWithDialog();
  void longOperationKeepsWindowAliveAndIgnoresClicks();
  void messageBoxHasTitleTextAndOneOkButton();
  void messageBoxOpensOverTheWindowWithItsWholeTitle();
  void openDialogShowsItsColumnsWhole();
  void titleFromProgramPath_data();
  void titleFromProgramPath();

 private:
  std::unique_ptr<QTemporaryDir> dir_;
  std::unique_ptr<TForm1> form_;
  QString Path(const QString& name) const { return dir_->filePath(name); }
};

void FormTest::init() {
  Application.ClearTerminated();
  dir_ = std::make_unique<QTemporaryDir>();
  QVERIFY(dir_->isValid());
  form_ = std::make_unique<TForm1>();
  form_->show();
  QVERIFY(QTest::qWaitForWindowExposed(form_.get(), kEventMs));
  // The window manager frames the window some time after it shows.
  if (Framed()) QTRY_VERIFY_WITH_TIMEOUT(form_->frameGeometry().height() > form_->geometry().height(), kEventMs);
}

void FormTest::cleanup() {
  form_.reset();
  dir_.reset();
  Application.ClearTerminated();
}

void FormTest::windowIsBuiltFromItsDescription() {
  TForm1& form = *form_;
  QCOMPARE(form.objectName(), QStringLiteral("Form1"));
  QCOMPARE(form.windowTitle(), QStringLiteral("Метод Хаффмана"));
  // The outer rectangle, with the window manager's frame where one is drawn.
  if (Framed()) QVERIFY(form.frameGeometry().height() > form.geometry().height());
  // A Wayland compositor places windows itself: only the size can hold there.
  if (QGuiApplication::platformName() == QLatin1String("wayland"))
    QTRY_COMPARE_WITH_TIMEOUT(form.frameGeometry().size(), QSize(301, 134), kEventMs);
  else
    QTRY_COMPARE_WITH_TIMEOUT(form.frameGeometry(), QRect(200, 108, 301, 134), kEventMs);
  QCOMPARE(form.font().family(), QStringLiteral("MS Sans Serif"));
  QCOMPARE(form.font().pointSize(), 8);
  // Not installed here: the desktop's sans font stands in, 11 pixels high at 96 dpi.
  QCOMPARE(QFontInfo(form.font()).family(), QFontInfo(QApplication::font()).family());
  QCOMPARE(QFontInfo(form.font()).pixelSize(), 11);
  QCOMPARE(form.Button1->text(), QStringLiteral("Запаковать"));
  QCOMPARE(form.Button2->text(), QStringLiteral("Распаковать"));
  QCOMPARE(form.Button1->geometry(), QRect(16, 8, 265, 25));
  QCOMPARE(form.Button2->geometry(), QRect(16, 40, 265, 25));
  QCOMPARE(form.Button1->font(), form.font());
  QCOMPARE(form.Button2->font(), form.font());
  QVERIFY(form.Button1->shortcut().isEmpty());
  QVERIFY(form.Button2->shortcut().isEmpty());
  QVERIFY(form.Button1->isEnabled() && form.Button2->isEnabled());

  form.Button1->setFocus();
  QCOMPARE(form.Button1->nextInFocusChain(), static_cast<QWidget*>(form.Button2));
  QVERIFY(form.OpenDialog1 != nullptr);
  QCOMPARE(form.OpenDialog1->parentWidget(), static_cast<QWidget*>(&form));
  QVERIFY(!form.windowIcon().isNull());
  QCOMPARE(form.windowIcon().availableSizes().value(0), QSize(32, 32));
}

void FormTest::buttonsKeepPlaceWhenResized() {
  TForm1& form = *form_;
  form.resize(640, 480);
  QTRY_COMPARE_WITH_TIMEOUT(form.size(), QSize(640, 480), kEventMs);
  QCOMPARE(form.Button1->geometry(), QRect(16, 8, 265, 25));
  QCOMPARE(form.Button2->geometry(), QRect(16, 40, 265, 25));
  form.showMaximized();
  QTRY_VERIFY_WITH_TIMEOUT(form.isMaximized(), kEventMs);
  QCOMPARE(form.Button1->geometry(), QRect(16, 8, 265, 25));
  QCOMPARE(form.Button2->geometry(), QRect(16, 40, 265, 25));
}

void FormTest::openDialogIsQtsOwnInRussian() {
  TOpenDialog& dialog = *form_->OpenDialog1;
  QVERIFY(dialog.testOption(QFileDialog::DontUseNativeDialog));
  QCOMPARE(dialog.fileMode(), QFileDialog::AnyFile);
  QCOMPARE(dialog.acceptMode(), QFileDialog::AcceptOpen);
  QCOMPARE(dialog.nameFilters().size(), 1);  // Qt's "all files" entry
  QCOMPARE(dialog.windowTitle(), QStringLiteral("Открыть"));
  auto* buttons = dialog.findChild<QDialogButtonBox*>();
  QVERIFY(buttons != nullptr);
  QCOMPARE(buttons->button(QDialogButtonBox::Open)->text(), QStringLiteral("&Открыть"));
  QCOMPARE(buttons->button(QDialogButtonBox::Cancel)->text(), QStringLiteral("Отмена"));
}

void FormTest::commands_data() {
  QTest::addColumn<int>("button");
  QTest::addColumn<bool>("confirm");
  QTest::addColumn<QString>("chosen");
  QTest::addColumn<QStringList>("messages");
  QTest::addColumn<QString>("created");   // must exist afterwards...
  QTest::addColumn<QString>("same_as");   // ...with this file's content
  QTest::addColumn<QString>("absent");    // must not exist afterwards
  QTest::addColumn<bool>("ends");         // the application is asked to end

  // The folder holds report.txt, its archive stored!txt.hfn, and cut!txt.hfn,
  // the same archive cut short.
  QTest::newRow("pack confirmed") << 1 << true << "report.txt" << QStringList{} << "report!txt.hfn"
                                  << "stored!txt.hfn" << "" << false;
  QTest::newRow("pack cancelled") << 1 << false << "report.txt" << QStringList{} << ""
                                  << "" << "report!txt.hfn" << false;
  QTest::newRow("pack of a missing file")
      << 1 << true << "missing.txt" << QStringList{"ошибка доступа к файлу!", "Ошибка создания архива"}
      << "" << "" << "missing!txt.hfn" << false;
  QTest::newRow("unpack confirmed") << 2 << true << "stored!txt.hfn" << QStringList{}
                                    << "stored.txt new" << "report.txt" << "" << false;
  QTest::newRow("unpack cancelled") << 2 << false << "stored!txt.hfn" << QStringList{} << ""
                                    << "" << "stored.txt new" << false;
  QTest::newRow("unpack of a cut archive") << 2 << true << "cut!txt.hfn" << QStringList{"архив испорчен!"}
                                           << "" << "" << "" << false;
  QTest::newRow("unpack of a missing archive")
      << 2 << true << "gone!txt.hfn" << QStringList{"Ошибка распаковки файла"} << "" << ""
      << "gone.txt new" << false;
  QTest::newRow("unpack of a name without .hfn")
      << 2 << true << "report.txt"
      << QStringList{"Неправильное имя архива,\nоно должно заканчиваться на \".hfn\""} << "" << ""
      << "report.txt new" << true;
}

void FormTest::commands() {
  QFETCH(int, button);
  QFETCH(bool, confirm);
  QFETCH(QString, chosen);
  QFETCH(QStringList, messages);
  QFETCH(QString, created);
  QFETCH(QString, same_as);
  QFETCH(QString, absent);
  QFETCH(bool, ends);

  const QByteArray report = "Метод Хаффмана: a line of text, packed and unpacked.\n";
  Write(Path("report.txt"), report);
  Write(Path("stored.txt"), report);
  PackFile(QFile::encodeName(Path("stored.txt")).toStdString());
  QFile::remove(Path("stored.txt"));
  const QByteArray archive = Read(Path("stored!txt.hfn"));
  QVERIFY(archive.size() > 21);
  Write(Path("cut!txt.hfn"), archive.left(archive.size() - 4));

  TForm1& form = *form_;
  bool disabled_in_dialog = false;
  QList<ShownMessage> shown;
  ModalDriver driver;
  driver.Expect([&](QWidget* modal) {
    disabled_in_dialog = !form.Button1->isEnabled() && !form.Button2->isEnabled();
    return confirm ? ModalDriver::Confirm(Path(chosen))(modal) : ModalDriver::Cancel()(modal);
  });
  for (qsizetype i = 0; i < messages.size(); ++i) driver.Expect(ModalDriver::Answer(&shown));

  QTest::mouseClick(button == 1 ? form.Button1 : form.Button2, Qt::LeftButton);

  QVERIFY2(driver.failures().isEmpty(), qPrintable(driver.failures().join("; ")));
  QVERIFY(driver.idle());
  QVERIFY(disabled_in_dialog);
  QVERIFY(form.Button1->isEnabled());
  QVERIFY(form.Button2->isEnabled());
  QStringList texts;
  for (const ShownMessage& message : shown) {
    texts << message.text;
    QCOMPARE(message.title, kTitle);
    QVERIFY(!message.has_icon);
    QCOMPARE(message.buttons, QStringList{"OK"});
  }
  QCOMPARE(texts, messages);
  if (!created.isEmpty()) QCOMPARE(Read(Path(created)), Read(Path(same_as)));
  if (!absent.isEmpty()) QVERIFY(!QFileInfo::exists(Path(absent)));
  QCOMPARE(Application.Terminated(), ends);
}

void FormTest::dialogRemembersLastConfirmedPath() {
  TForm1& form = *form_;
  const QString chosen = Path("report.txt");
  Write(chosen, "some text");
  QTemporaryDir elsewhere;

  struct Start {
    QString folder, name;
  };
  QList<Start> starts;
  auto record = [&](QWidget* modal) {
    auto* dialog = qobject_cast<QFileDialog*>(modal);
    if (dialog == nullptr) return false;
    starts << Start{dialog->directory().absolutePath(), NameField(dialog)->text()};
    return true;
  };
  ModalDriver driver;
  // First use, by packing: confirm a typed full path.
  driver.Expect([&](QWidget* modal) { return record(modal) && ModalDriver::Confirm(chosen)(modal); });
  // Second use, by unpacking: wander off, type another name, cancel.
  driver.Expect([&](QWidget* modal) {
    if (!record(modal)) return false;
    auto* dialog = static_cast<QFileDialog*>(modal);
    dialog->setDirectory(elsewhere.path());
    NameField(dialog)->setText("other.hfn");
    return ModalDriver::Cancel()(modal);
  });
  // Third use, by packing again: cancel.
  driver.Expect([&](QWidget* modal) { return record(modal) && ModalDriver::Cancel()(modal); });

  QTest::mouseClick(form.Button1, Qt::LeftButton);
  QTest::mouseClick(form.Button2, Qt::LeftButton);
  QTest::mouseClick(form.Button1, Qt::LeftButton);

  QVERIFY2(driver.failures().isEmpty(), qPrintable(driver.failures().join("; ")));
  QCOMPARE(starts.size(), 3);
  QCOMPARE(starts[0].name, QString());
  const QString folder = QFileInfo(chosen).absolutePath();
  for (int use : {1, 2}) {
    QCOMPARE(starts[use].folder, folder);
    QCOMPARE(starts[use].name, QStringLiteral("report.txt"));
  }
  QCOMPARE(form.OpenDialog1->FileName(), chosen);
  QVERIFY(QFileInfo::exists(Path("report!txt.hfn")));
}

void FormTest::keyPressesFocusedButton_data() {
  QTest::addColumn<int>("button");
  QTest::addColumn<int>("key");
  QTest::addColumn<int>("modifiers");
  QTest::addColumn<QStringList>("messages");  // which operation ran, for a missing file

  const QStringList packed{"ошибка доступа к файлу!", "Ошибка создания архива"};
  const QStringList unpacked{"Ошибка распаковки файла"};
  const int keypad = Qt::KeypadModifier;
  QTest::newRow("Button1 Enter") << 1 << int(Qt::Key_Return) << 0 << packed;
  QTest::newRow("Button1 keypad Enter") << 1 << int(Qt::Key_Enter) << keypad << packed;
  QTest::newRow("Button1 Space") << 1 << int(Qt::Key_Space) << 0 << packed;
  QTest::newRow("Button2 Enter") << 2 << int(Qt::Key_Return) << 0 << unpacked;
  QTest::newRow("Button2 keypad Enter") << 2 << int(Qt::Key_Enter) << keypad << unpacked;
  QTest::newRow("Button2 Space") << 2 << int(Qt::Key_Space) << 0 << unpacked;
}

void FormTest::keyPressesFocusedButton() {
  QFETCH(int, button);
  QFETCH(int, key);
  QFETCH(int, modifiers);
  QFETCH(QStringList, messages);

  TForm1& form = *form_;
  QPushButton* focused = button == 1 ? form.Button1 : form.Button2;
  // A widget has the focus only once its window is the active one.
  form.activateWindow();
  QVERIFY(QTest::qWaitForWindowActive(&form, kEventMs));
  focused->setFocus();
  QTRY_VERIFY_WITH_TIMEOUT(focused->hasFocus(), kEventMs);

  QList<ShownMessage> shown;
  ModalDriver driver;
  driver.Expect(ModalDriver::Confirm(Path(button == 1 ? "missing.txt" : "gone!txt.hfn")));
  for (qsizetype i = 0; i < messages.size(); ++i) driver.Expect(ModalDriver::Answer(&shown));

  // The button's handler runs to its end inside the key click.
  QTest::keyClick(focused, Qt::Key(key), Qt::KeyboardModifiers(modifiers));

  QVERIFY2(driver.failures().isEmpty(), qPrintable(driver.failures().join("; ")));
  QCOMPARE(driver.handled(), 1 + messages.size());
  QVERIFY(driver.idle());
  QStringList texts;
  for (const ShownMessage& message : shown) texts << message.text;
  QCOMPARE(texts, messages);
  QVERIFY(form.Button1->isEnabled() && form.Button2->isEnabled());
}

// Enter in the name field while its completion list shows confirms the
// dialog; the list must go with it, or it stays on screen and swallows the
// next click.
void FormTest::completionListClosesWithDialog() {
  TForm1& form = *form_;
  const QString chosen = Path("report.txt");
  Write(chosen, "some text");
  Write(Path("report.md"), "more text");  // a second candidate in the list

  QPointer<QWidget> list;
  bool list_shown = false;
  ModalDriver driver;
  driver.Expect([&](QWidget* modal) {
    auto* dialog = qobject_cast<QFileDialog*>(modal);
    QLineEdit* name = dialog != nullptr ? NameField(dialog) : nullptr;
    if (name == nullptr) return false;
    // In the file's folder, so that the dialog, which may put the name of
    // a file it selects into the field while typing goes on, puts the same.
    dialog->setDirectory(dir_->path());
    if (!QTest::qWaitForWindowActive(dialog, kEventMs)) return ModalDriver::Cancel()(modal);
    name->setFocus();
    QTest::keyClicks(name, QFileInfo(chosen).fileName());
    // The folder's entries are read on a thread of their own; until they are
    // in, typing shows no list. Type the last letter again now and then.
    QElapsedTimer since_typed;
    since_typed.start();
    list_shown = QTest::qWaitFor([&] {
      if (name->completer() != nullptr && name->completer()->popup()->isVisible()) return true;
      if (since_typed.elapsed() > 200) {
        QTest::keyClick(name, Qt::Key_Backspace);
        QTest::keyClicks(name, QStringLiteral("t"));
        since_typed.restart();
      }
      return false;
    }, kEventMs);
    if (!list_shown) return ModalDriver::Cancel()(modal);
    list = name->completer()->popup();
    // The key goes where the system sends it: to the list, which has the keyboard.
    QWidget* target = QApplication::activePopupWidget();
    QTest::keyClick(target != nullptr ? target : name, Qt::Key_Return);
    return true;
  });
  driver.Expect(ModalDriver::Cancel());

  QTest::mouseClick(form.Button1, Qt::LeftButton);
  QVERIFY(list_shown);
  QVERIFY(QFileInfo::exists(Path("report!txt.hfn")));
  QVERIFY(list == nullptr || !list->isVisible());
  QCOMPARE(QApplication::activePopupWidget(), nullptr);

  // One click opens the dialog again.
  QTest::mouseClick(form.Button1, Qt::LeftButton);
  QVERIFY2(driver.failures().isEmpty(), qPrintable(driver.failures().join("; ")));
  QCOMPARE(driver.handled(), 2);
  QVERIFY(driver.idle());
}

void FormTest::longOperationKeepsWindowAliveAndIgnoresClicks() {
  TForm1& form = *form_;
  const QString big = Path("big.bin");
  Write(big, RandomBytes(48 << 20));

  // Counts what reaches the window while the operation runs.
  struct PaintCounter : QObject {
    int paints = 0;
    bool eventFilter(QObject*, QEvent* event) override {
      if (event->type() == QEvent::Paint) ++paints;
      return false;
    }
  } counter;
  form.installEventFilter(&counter);

  ModalDriver driver;
  driver.Expect(ModalDriver::Confirm(big));
  int ticks = 0;
  int paints_before = -1;
  QTimer probe;
  QObject::connect(&probe, &QTimer::timeout, [&] {
    const bool working = !form.Button1->isEnabled() && QApplication::activeModalWidget() == nullptr;
    if (!working) return;
    if (++ticks == 1) {
      paints_before = counter.paints;
      QTest::mouseClick(form.Button1, Qt::LeftButton);
      QTest::mouseClick(form.Button2, Qt::LeftButton);
      form.move(240, 150);
      form.resize(420, 200);
      form.update();
    }
  });
  probe.start(1);

  QTest::mouseClick(form.Button1, Qt::LeftButton);
  probe.stop();

  QVERIFY2(driver.failures().isEmpty(), qPrintable(driver.failures().join("; ")));
  QCOMPARE(driver.handled(), 1);  // the clicks while it ran opened no dialog
  QVERIFY2(ticks >= 2, "timers fire while the operation runs");
  QVERIFY2(counter.paints > paints_before, "the window repaints while the operation runs");
  QCOMPARE(form.pos(), QPoint(240, 150));
  QCOMPARE(form.size(), QSize(420, 200));
  QVERIFY(form.Button1->isEnabled() && form.Button2->isEnabled());
  QVERIFY(QFileInfo(Path("big!bin.hfn")).size() > (48 << 20));
}

void FormTest::messageBoxHasTitleTextAndOneOkButton() {
  QList<ShownMessage> shown;
  bool modal_box = false;
  ModalDriver driver;
  driver.Expect([&](QWidget* modal) {
    modal_box = modal->isModal();
    return ModalDriver::Answer(&shown)(modal);
  });
  ShowMessage("Первая строка\r\nвторая строка");
  QVERIFY2(driver.failures().isEmpty(), qPrintable(driver.failures().join("; ")));
  QCOMPARE(shown.size(), 1);
  QVERIFY(modal_box);
  QCOMPARE(shown[0].title, kTitle);
  QCOMPARE(shown[0].text, QStringLiteral("Первая строка\nвторая строка"));
  QVERIFY(!shown[0].has_icon);
  QCOMPARE(shown[0].buttons, QStringList{"OK"});
}

// The narrowest box, "архив испорчен!", from unpacking a cut archive: it
// opens over the window, not in the middle of the screen, and is wide
// enough for its whole title beside the frame's icon and buttons (Qt's own
// width showed "huffman" as "hu… n").
void FormTest::messageBoxOpensOverTheWindowWithItsWholeTitle() {
  Write(Path("report.txt"), "Метод Хаффмана: a line of text, packed.\n");
  PackFile(QFile::encodeName(Path("report.txt")).toStdString());
  const QByteArray archive = Read(Path("report!txt.hfn"));
  QVERIFY(archive.size() > 21);
  Write(Path("cut!txt.hfn"), archive.left(archive.size() - 4));

  TForm1& form = *form_;
  // The screen's middle lies outside the window, so a box there is not over it.
  QVERIFY(!form.frameGeometry().contains(form.screen()->availableGeometry().center()));

  QList<ShownMessage> shown;
  QPointer<QWidget> owner;
  QRect outer;  // the box, frame included
  int width = 0;
  bool placed = false;
  // The box's own window asks the window system for its frame: the widget
  // learns of it only when the box moves, and the frame may leave it in place.
  auto box_outer = [](QWidget* box) { return box->windowHandle()->frameGeometry(); };
  auto over_window = [&](QWidget* box) {
    const QRect window = form.frameGeometry();
    const QRect rect = box_outer(box);
    const QRect both = rect & window;
    return window.contains(rect.center()) && 2 * both.width() * both.height() >= rect.width() * rect.height();
  };
  ModalDriver driver;
  driver.Expect(ModalDriver::Confirm(Path("cut!txt.hfn")));
  driver.Expect([&](QWidget* modal) {
    if (qobject_cast<QMessageBox*>(modal) == nullptr) return false;
    // Shown, framed by the window manager where there is one, and placed.
    placed = QTest::qWaitForWindowExposed(modal, kEventMs) &&
             QTest::qWaitFor([&] {
               return (!Framed() || modal->windowHandle()->frameMargins().top() > 0) && over_window(modal);
             }, kEventMs);
    owner = modal->parentWidget();
    outer = box_outer(modal);
    width = modal->width();
    return ModalDriver::Answer(&shown)(modal);
  });

  QTest::mouseClick(form.Button2, Qt::LeftButton);

  QVERIFY2(driver.failures().isEmpty(), qPrintable(driver.failures().join("; ")));
  QCOMPARE(shown.size(), 1);
  QCOMPARE(shown[0].text, QStringLiteral("архив испорчен!"));
  QCOMPARE(owner.data(), static_cast<QWidget*>(&form));
  const QRect window = form.frameGeometry();
  QVERIFY2(placed, qPrintable(QString("the box at %1,%2 %3x%4 is not over the window at %5,%6 %7x%8")
                                  .arg(outer.x()).arg(outer.y()).arg(outer.width()).arg(outer.height())
                                  .arg(window.x()).arg(window.y()).arg(window.width()).arg(window.height())));
  // The title as window managers draw it, bold in the title bar's font, a
  // line's height either side, and four items of the frame beside it (the
  // window's icon, minimise, maximise, close), each a line and a half wide.
  QFont title_font = QApplication::font("QMdiSubWindowTitleBar");
  title_font.setBold(true);
  const QFontMetrics title(title_font);
  const int needed = title.horizontalAdvance(kTitle) + 2 * title.height() + 4 * (3 * title.height() / 2);
  QVERIFY2(width >= needed, qPrintable(QString("the box is %1 pixels wide, its title needs %2").arg(width).arg(needed)));
}

// The list's columns show their headings and entries uncut, and the list
// shows every column, as soon as the dialog has the folder's entries.
void FormTest::openDialogShowsItsColumnsWhole() {
  // Sizes, types and dates longer than the English ones Qt sizes its columns for.
  Write(Path("report.txt"), "Метод Хаффмана: a line of text.\n");
  Write(Path("start.sh"), "#!/bin/sh\necho packed\n");
  Write(Path("data.bin"), RandomBytes(654321));
  TForm1& form = *form_;
  form.OpenDialog1->setDirectory(dir_->path());

  QString cut = "not looked at";
  bool listed = false;
  ModalDriver driver;
  driver.Expect([&](QWidget* modal) {
    auto* dialog = qobject_cast<QFileDialog*>(modal);
    auto* list = dialog != nullptr ? dialog->findChild<QTreeView*>("treeView") : nullptr;
    auto* model = dialog != nullptr ? dialog->findChild<QFileSystemModel*>() : nullptr;
    if (list == nullptr || model == nullptr) return false;
    // The entries come in from a thread of the model's own.
    listed = QTest::qWaitForWindowExposed(dialog, kEventMs) &&
             QTest::qWaitFor([&] { return model->rowCount(list->rootIndex()) == 3; }, kEventMs);
    // They are fitted once they are in, which the list shows a moment later.
    const bool whole = QTest::qWaitFor([&] { return CutInOpenDialog(dialog).isEmpty(); }, kEventMs);
    cut = whole ? QString() : CutInOpenDialog(dialog);
    return ModalDriver::Cancel()(modal);
  });

  QTest::mouseClick(form.Button1, Qt::LeftButton);

  QVERIFY2(driver.failures().isEmpty(), qPrintable(driver.failures().join("; ")));
  QVERIFY(listed);
  QVERIFY2(cut.isEmpty(), qPrintable(cut));
}

void FormTest::titleFromProgramPath_data() {
  QTest::addColumn<QString>("path");
  QTest::addColumn<QString>("title");
  QTest::newRow("plain") << "/usr/local/bin/huffman" << "huffman";
  QTest::newRow("upper case with extension") << "/opt/HUFFMAN.EXE" << "Huffman";
  QTest::newRow("first dot of the name") << "/a.b/Huff.Man.exe" << "Huff";
  QTest::newRow("cyrillic") << "/x/ПРОГРАММА.bin" << "Программа";
  QTest::newRow("relative") << "build/huffman" << "huffman";
}

void FormTest::titleFromProgramPath() {
  QFETCH(QString, path);
  QFETCH(QString, title);
  QCOMPARE(platform::qt::TitleFromPath(path), title);
}

int main(int argc, char** argv) {
  // Qt's file dialog keeps its folders and column widths in the user's
  // settings: the tests start from none and leave the user's alone.
  const QTemporaryDir settings;
  qputenv("XDG_CONFIG_HOME", QFile::encodeName(settings.path()));
  Application.Initialize(argc, argv);
  int result;
  {
    FormTest test;
    result = QTest::qExec(&test, argc, argv);
  }
  platform::qt::EndApplication();
  return result;
}

#include "form_test.moc"
