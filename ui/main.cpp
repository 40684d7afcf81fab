// main.cpp - huffman, the window: start-up and end of the application
#include "platform/qt/application.h"
#include "ui/form1.h"

// The engine's state is set up before main and released after it; the
// window's side lives from CreateForm to the end of Run.
int main(int argc, char** argv) {
  Application.Initialize(argc, argv);
  Application.CreateForm<TForm1>(Form1);
  return Application.Run();
}
