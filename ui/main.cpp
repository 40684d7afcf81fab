// main.cpp - huffman, the window: start-up and end of the application
#include <signal.h>

#include "platform/qt/application.h"
#include "ui/form1.h"

// The engine's state is set up before main and released after it; the
// window's side lives from CreateForm to the end of Run.
int main(int argc, char** argv) {
  // A write past the file-size limit fails with the operation's message
  // instead of killing the window.
  ::signal(SIGXFSZ, SIG_IGN);
  Application.Initialize(argc, argv);
  Application.CreateForm<TForm1>(Form1);
  return Application.Run();
}
