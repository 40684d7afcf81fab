// qt_toolkit.cpp - event dispatch, message boxes and ending on Qt
#include "platform/qt/qt_toolkit.h"

#include <algorithm>

#include <QApplication>
#include <QDialogButtonBox>
#include <QFileInfo>
#include <QFont>
#include <QFontMetrics>
#include <QLayout>
#include <QMargins>
#include <QMessageBox>
#include <QPointer>
#include <QStyle>
#include <QTimer>

namespace platform::qt {

namespace {

int handler_depth = 0;
QPointer<QWidget> handler_form;  // the form whose handler runs innermost

// The frame's items beside the title: the window icon and the minimise,
// maximise and close buttons.
constexpr int kFrameItems = 4;

// The window a message box opens over: the form whose handler shows it,
// else the active window; none when neither is on screen.
QWidget* MessageOwner() {
  for (QWidget* owner : {static_cast<QWidget*>(handler_form), QApplication::activeWindow()})
    if (owner != nullptr && owner->isVisible() && !owner->isMinimized()) return owner->window();
  return nullptr;
}

// Leaves the main loop once control is back in it.
void PostEnd() {
  if (qApp == nullptr) return;
  QTimer::singleShot(0, qApp, [] { QCoreApplication::quit(); });
}

}  // namespace

QString TitleFromPath(const QString& path) {
  QString name = QFileInfo(path).fileName();
  const qsizetype dot = name.indexOf(u'.');
  if (dot >= 0) name.truncate(dot);
  return name.left(1) + name.mid(1).toLower();
}

QString ApplicationTitle() { return TitleFromPath(QCoreApplication::applicationFilePath()); }

int TitleWidth(const QString& title) {
  QFont font = QApplication::font("QMdiSubWindowTitleBar");
  font.setBold(true);
  const QFontMetrics metrics(font);
  // A frame's button is about as wide as its title bar is high; give each
  // item twice the font's height, and the title a font's height either side.
  const int item = std::max(2 * metrics.height(), QApplication::style()->pixelMetric(QStyle::PM_TitleBarHeight));
  return metrics.horizontalAdvance(title) + 2 * metrics.height() + kFrameItems * item;
}

void QtToolkit::DispatchEvents() { QCoreApplication::processEvents(); }

void QtToolkit::ShowMessage(std::string_view text) {
  QString shown = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
  shown.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  // Its window owns it: should that go while the box is open, so does the box.
  QPointer<QMessageBox> box = new QMessageBox(MessageOwner());
  box->setWindowTitle(ApplicationTitle());
  box->setIcon(QMessageBox::NoIcon);
  box->setTextFormat(Qt::PlainText);
  box->setText(shown);
  box->addButton(QStringLiteral("OK"), QMessageBox::AcceptRole);
  // Qt sizes a box to its text, and to its title with a margin too small for
  // most frames' buttons ("huffman" showed as "hu… n"). The row of buttons
  // spans the box: its least width makes room for the whole title, so Qt
  // sizes and places the box with it.
  if (auto* buttons = box->findChild<QDialogButtonBox*>(); buttons != nullptr && box->layout() != nullptr) {
    const QMargins around = box->layout()->contentsMargins() + box->contentsMargins();
    buttons->setMinimumWidth(TitleWidth(box->windowTitle()) - around.left() - around.right());
  }
  box->exec();
  delete box;
}

void QtToolkit::Terminate() {
  if (!HandlerRunning()) PostEnd();
}

HandlerScope::HandlerScope(QWidget* form) : outer_form_(handler_form) {
  ++handler_depth;
  handler_form = form;
}

HandlerScope::~HandlerScope() {
  handler_form = outer_form_;
  if (--handler_depth == 0 && Application.Terminated()) PostEnd();
}

bool HandlerRunning() { return handler_depth > 0; }

}  // namespace platform::qt
