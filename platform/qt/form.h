// form.h - TForm, the base of the application's windows
#pragma once

#include <QAbstractButton>
#include <QMargins>
#include <QWidget>

#include "platform/qt/qt_toolkit.h"

// A window whose designed width and height are its outer size, frame
// included: once the window manager's frame is known the client area
// shrinks by it. Closing the window while one of its handlers runs is put
// off until the handler has returned, and then ends the application.
// Enter and keypad Enter press the button that has the focus, as Space does.
class TForm : public QWidget {
  Q_OBJECT

 public:
  explicit TForm(QWidget* parent = nullptr);

 protected:
  // Runs (form->*handler)(button) on each click of button, as an event
  // handler (platform::qt::HandlerScope).
  template <class Form>
  void OnClick(QAbstractButton* button, void (Form::*handler)(QObject* Sender)) {
    connect(button, &QAbstractButton::clicked, this, [this, button, handler] {
      platform::qt::HandlerScope scope(this);
      (static_cast<Form*>(this)->*handler)(button);
    });
  }

  bool event(QEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void FitFrame();

  QMargins frame_;  // the frame the client size already leaves room for
};
