// ending_test.cpp - the end of the application: closing while an operation runs, a rejected name
//
// Ending the application ends its process, so every case runs this program
// again as a child (ending_test --child CASE FILE) that starts the window
// as huffman does and logs what happens, one line per event.
#include <cstdio>
#include <cstring>
#include <random>

#include <QAbstractButton>
#include <QApplication>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QWindow>

#include "engine/archive/pack.h"
#include "platform/qt/application.h"
#include "tests/gui/modal_driver.h"
#include "ui/form1.h"

using gui_test::ModalDriver;
using gui_test::ShownMessage;

namespace {

void Log(const QString& line) {
  std::fputs(qPrintable(line + '\n'), stdout);
  std::fflush(stdout);
}

// A child that has not ended by then never will: it gives up, and the test
// fails. Long enough for a busy machine; nothing waits for it to pass.
constexpr int kChildDeadlineMs = 30000;

QString Shown(bool visible) { return visible ? QStringLiteral("shown") : QStringLiteral("hidden"); }

// The child: the window's start-up, with a click on the case's button, the
// file confirmed in the dialog, the window closed by the user as soon as
// the operation runs (when the case says so) and every message answered.
int RunChild(int argc, char** argv) {
  const QString name = QString::fromLocal8Bit(argv[2]);
  const QString file = QString::fromLocal8Bit(argv[3]);
  const bool unpack = name.startsWith("unpack");
  const bool close_while_working = name.contains("close");

  Application.Initialize(argc, argv);
  Application.CreateForm<TForm1>(Form1);
  QPushButton* button = unpack ? Form1->Button2 : Form1->Button1;

  QList<ShownMessage> shown;
  ModalDriver driver;
  driver.Expect(ModalDriver::Confirm(file));
  for (int i = 0; i < 4; ++i)
    driver.Expect([&](QWidget* modal) {
      const bool answered = ModalDriver::Answer(&shown)(modal);
      if (answered) Log("message " + shown.back().text + ", window " + Shown(Form1->isVisible()));
      return answered;
    });

  bool closed = false;
  QTimer user;
  QObject::connect(&user, &QTimer::timeout, [&] {
    const bool working = !Form1->Button1->isEnabled() && QApplication::activeModalWidget() == nullptr;
    if (!close_while_working || closed || !working) return;
    closed = true;
    Form1->windowHandle()->close();  // as the window manager's close button does
    Log("closed while working, window " + Shown(Form1->isVisible()));
  });
  user.start(1);
  // Connected after the form's own handler, so it runs once that returns.
  QObject::connect(button, &QAbstractButton::clicked,
                   [&] { Log("handler returned, window " + Shown(Form1->isVisible())); });
  QTimer::singleShot(0, button, [button] { QTest::mouseClick(button, Qt::LeftButton); });
  // An application that fails to end gives up here instead of hanging.
  QTimer::singleShot(kChildDeadlineMs, qApp, [] {
    Log("still running, given up");
    QCoreApplication::exit(3);
  });

  const int code = Application.Run();
  Log(QStringLiteral("run returned %1, form %2").arg(code).arg(Form1 == nullptr ? "released" : "kept"));
  for (const QString& failure : driver.failures()) Log("driver: " + failure);
  return code;
}

QByteArray Read(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool Write(const QString& path, const QByteArray& content) {
  QFile file(path);
  return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

}  // namespace

class EndingTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void endsOnceTheHandlerReturns_data();
  void endsOnceTheHandlerReturns();

 private:
  QTemporaryDir dir_;
  QByteArray data_;     // big.bin, long enough to be closed in the middle
  QByteArray archive_;  // its archive
  QString Path(const QString& name) const { return dir_.filePath(name); }
};

void EndingTest::initTestCase() {
  QVERIFY(dir_.isValid());
  // Products of two random nibbles: skewed counts, codes of many lengths.
  std::mt19937_64 random(7);
  data_.resize(40 << 20);
  for (qsizetype i = 0; i < data_.size(); i += 8) {
    std::uint64_t word = random();
    for (int k = 0; k < 8; ++k, word >>= 8) data_[i + k] = static_cast<char>((word & 15) * ((word >> 4) & 15));
  }
  QVERIFY(Write(Path("ref.bin"), data_));
  PackFile(QFile::encodeName(Path("ref.bin")).toStdString());
  archive_ = Read(Path("ref!bin.hfn"));
  QVERIFY(archive_.size() > 1000);
}

void EndingTest::endsOnceTheHandlerReturns_data() {
  QTest::addColumn<QString>("chosen");
  QTest::addColumn<QStringList>("log");
  QTest::addColumn<QString>("output");  // must be complete afterwards

  const QString working = "closed while working, window shown";
  const QString returned = "handler returned, window shown";
  const QString ended = "run returned 0, form released";
  QTest::newRow("pack-close") << "big.bin" << QStringList{working, returned, ended} << "big!bin.hfn";
  QTest::newRow("unpack-close") << "big!bin.hfn" << QStringList{working, returned, ended} << "big.bin new";
  QTest::newRow("unpack-close-cut")
      << "cut!bin.hfn" << QStringList{working, "message архив испорчен!, window shown", returned, ended}
      << "";
  QTest::newRow("unpack-rejected")
      << "big.bin"
      << QStringList{"message Неправильное имя архива,\nоно должно заканчиваться на \".hfn\", window shown",
                     returned, ended}
      << "";
}

void EndingTest::endsOnceTheHandlerReturns() {
  QFETCH(QString, chosen);
  QFETCH(QStringList, log);
  QFETCH(QString, output);

  QVERIFY(Write(Path("big.bin"), data_));
  QVERIFY(Write(Path("big!bin.hfn"), archive_));
  QVERIFY(Write(Path("cut!bin.hfn"), archive_.left(archive_.size() - 1000)));
  QFile::remove(Path("big.bin new"));

  QProcess child;
  child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  child.start(QCoreApplication::applicationFilePath(),
              {"--child", QString::fromLatin1(QTest::currentDataTag()), Path(chosen)});
  QVERIFY(child.waitForFinished(2 * kChildDeadlineMs));
  QCOMPARE(child.exitStatus(), QProcess::NormalExit);
  const QStringList lines = QString::fromUtf8(child.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
  // A message holds a line break of its own.
  QCOMPARE(lines.join('\n'), log.join('\n'));
  QCOMPARE(child.exitCode(), 0);
  if (output == "big!bin.hfn") QCOMPARE(Read(Path(output)), archive_);
  if (output == "big.bin new") QCOMPARE(Read(Path(output)), data_);
}

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--child") == 0) return RunChild(argc, argv);
  // Qt's file dialog keeps its folders and column widths in the user's
  // settings: the tests start from none and leave the user's alone.
  const QTemporaryDir settings;
  qputenv("XDG_CONFIG_HOME", QFile::encodeName(settings.path()));
  Application.Initialize(argc, argv);
  int result;
  {
    EndingTest test;
    result = QTest::qExec(&test, argc, argv);
  }
  platform::qt::EndApplication();
  return result;
}

#include "ending_test.moc"
