// qt_toolkit.cpp - event dispatch, message boxes and ending on Qt
#include "platform/qt/qt_toolkit.h"

#include <QApplication>
#include <QFileInfo>
#include <QMessageBox>
#include <QTimer>

namespace platform::qt {

namespace {

int handler_depth = 0;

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

void QtToolkit::DispatchEvents() { QCoreApplication::processEvents(); }

void QtToolkit::ShowMessage(std::string_view text) {
  QString shown = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
  shown.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  // No parent: the box is centred on the screen, like the toolkit's own.
  QMessageBox box;
  box.setWindowTitle(ApplicationTitle());
  box.setIcon(QMessageBox::NoIcon);
  box.setTextFormat(Qt::PlainText);
  box.setText(shown);
  box.addButton(QStringLiteral("OK"), QMessageBox::AcceptRole);
  box.exec();
}

void QtToolkit::Terminate() {
  if (!HandlerRunning()) PostEnd();
}

HandlerScope::HandlerScope() { ++handler_depth; }

HandlerScope::~HandlerScope() {
  if (--handler_depth == 0 && Application.Terminated()) PostEnd();
}

bool HandlerRunning() { return handler_depth > 0; }

}  // namespace platform::qt
