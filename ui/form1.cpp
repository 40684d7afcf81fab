// form1.cpp - the window's two commands
#include "ui/form1.h"

#include <string>

#include <QFile>

#include "engine/archive/pack.h"
#include "engine/archive/unpack.h"
#include "platform/toolkit.h"

TForm1* Form1 = nullptr;

namespace {

using Operation = void (*)(const std::string& path);

// The steps both commands share. The operations report their own failures;
// anything that still escapes one (memory running out) is reported with
// that operation's failure message, and the buttons come back regardless.
void RunCommand(TForm1& form, Operation operation, const char* failure) {
  form.Button1->setEnabled(false);
  form.Button2->setEnabled(false);
  try {
    if (form.OpenDialog1->Execute())
      operation(QFile::encodeName(form.OpenDialog1->FileName()).toStdString());
  } catch (...) {
    try {
      ShowMessage(failure);
    } catch (...) {
    }
  }
  form.Button1->setEnabled(true);
  form.Button2->setEnabled(true);
}

}  // namespace

TForm1::TForm1(QWidget* parent) : TForm(parent) {
  setupUi(this);
  OnClick(Button1, &TForm1::Button1Click);
  OnClick(Button2, &TForm1::Button2Click);
}

void TForm1::Button1Click(QObject* /*Sender*/) { RunCommand(*this, PackFile, kPackFailed); }

void TForm1::Button2Click(QObject* /*Sender*/) { RunCommand(*this, UnpackFile, kUnpackFailed); }
