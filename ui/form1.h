// form1.h - TForm1, the window: pack or unpack a file chosen in the open dialog
#pragma once

#include <QObject>

#include "platform/qt/form.h"
#include "ui_form1.h"

// Built from form1.ui: Button1 "Запаковать", Button2 "Распаковать" and
// OpenDialog1, the one open dialog both buttons use.
class TForm1 : public TForm, public Ui_TForm1 {
  Q_OBJECT

 public:
  explicit TForm1(QWidget* parent = nullptr);

  // Each disables both buttons, asks for a file and packs (Button1Click) or
  // unpacks (Button2Click) it, then enables both buttons again. Sender, the
  // clicked button, is not used.
  void Button1Click(QObject* Sender);
  void Button2Click(QObject* Sender);
};

// The one window, the main form; set by Application.CreateForm.
extern TForm1* Form1;
