// qt_toolkit.h - the engine's front end on Qt: event dispatch, message boxes, ending
#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>

#include "platform/toolkit.h"

namespace platform::qt {

// The title of a program at path: its file name without the folder and
// without everything from the first dot on, every letter after the first in
// lower case ("/usr/bin/Huffman.Tool" gives "Huffman").
QString TitleFromPath(const QString& path);
// The title of this program, the caption of every message box.
QString ApplicationTitle();

class QtToolkit : public Toolkit {
 public:
  // Dispatches every waiting event of the window system and returns.
  void DispatchEvents() override;
  // A modal box with the text (a CR LF pair breaks the line), no icon, one
  // "OK" button and the application's title, over the window whose handler
  // runs (else the active window) and wide enough for its whole title;
  // returns once it is dismissed.
  void ShowMessage(std::string_view text) override;
  // Ends the application now, or once the running event handler returns.
  void Terminate() override;
};

// Marks an event handler of form as running for its lifetime. A request
// to end the application made meanwhile (Application.Terminate, closing the
// main form) is carried out once the outermost handler has returned, so the
// operation finishes and every message it shows is answered first.
class HandlerScope {
 public:
  explicit HandlerScope(QWidget* form);
  ~HandlerScope();
  HandlerScope(const HandlerScope&) = delete;
  HandlerScope& operator=(const HandlerScope&) = delete;

 private:
  QPointer<QWidget> outer_form_;  // the form of the handler this one runs inside, if any
};

bool HandlerRunning();

// The width a window needs for its whole title: the title in the title
// bar's font, bold as window managers draw it, with room for the frame's
// window icon and its minimise, maximise and close buttons.
int TitleWidth(const QString& title);

}  // namespace platform::qt
