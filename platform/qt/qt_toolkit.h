// qt_toolkit.h - the engine's front end on Qt: event dispatch, message boxes, ending
#pragma once

#include <QString>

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
  // "OK" button and the application's title; returns once it is dismissed.
  void ShowMessage(std::string_view text) override;
  // Ends the application now, or once the running event handler returns.
  void Terminate() override;
};

// Marks an event handler of a form as running for its lifetime. A request
// to end the application made meanwhile (Application.Terminate, closing the
// main form) is carried out once the outermost handler has returned, so the
// operation finishes and every message it shows is answered first.
class HandlerScope {
 public:
  HandlerScope();
  ~HandlerScope();
  HandlerScope(const HandlerScope&) = delete;
  HandlerScope& operator=(const HandlerScope&) = delete;
};

bool HandlerRunning();

}  // namespace platform::qt
