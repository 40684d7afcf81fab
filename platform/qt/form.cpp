// form.cpp - designed outer size and put-off closing of a form
#include "platform/qt/form.h"

#include <QAbstractButton>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QWindow>

TForm::TForm(QWidget* parent) : QWidget(parent) {}

bool TForm::event(QEvent* event) {
  const bool handled = QWidget::event(event);
  switch (event->type()) {
    case QEvent::Show:
    case QEvent::Move:
    case QEvent::Resize:
      FitFrame();
      break;
    default:
      break;
  }
  return handled;
}

void TForm::closeEvent(QCloseEvent* event) {
  if (platform::qt::HandlerRunning()) {
    event->ignore();
    Application.Terminate();
    return;
  }
  QWidget::closeEvent(event);
}

// A push button outside a dialog lets Enter pass to its window: press it
// here, once per key press, as Space does.
void TForm::keyPressEvent(QKeyEvent* event) {
  const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
  auto* button = qobject_cast<QAbstractButton*>(focusWidget());
  if (enter && button != nullptr && button->isEnabled() && button->isVisible()) {
    if (!event->isAutoRepeat()) button->click();
    event->accept();
    return;
  }
  QWidget::keyPressEvent(event);
}

// The frame appears, or changes, only after the window is mapped: keep the
// outer size by taking the change out of the client area. A size the user
// gives the window later is left alone, as the frame no longer changes.
void TForm::FitFrame() {
  QWindow* window = windowHandle();
  if (window == nullptr || !isVisible() || (windowState() & (Qt::WindowMaximized | Qt::WindowFullScreen)))
    return;
  const QMargins frame = window->frameMargins();
  if (frame == frame_) return;
  const int grow_w = frame.left() + frame.right() - frame_.left() - frame_.right();
  const int grow_h = frame.top() + frame.bottom() - frame_.top() - frame_.bottom();
  frame_ = frame;
  resize(width() - grow_w, height() - grow_h);
}
