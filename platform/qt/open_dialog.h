// open_dialog.h - TOpenDialog, the open-file dialog a form keeps
#pragma once

#include <QFileDialog>
#include <QShowEvent>
#include <QString>

// Qt's own open dialog with every default: all files listed, the standard
// title, a typed name of a file that does not exist accepted. Its list's
// columns (name, size, type, date) are as wide as what they show, and the
// dialog opens wide enough to show them all, as far as the screen allows.
class TOpenDialog : public QFileDialog {
  Q_OBJECT

 public:
  explicit TOpenDialog(QWidget* parent = nullptr);

  // Shows the dialog modally, in the folder of FileName() with it filled in
  // (empty before the first confirmed use). True when the user confirmed a
  // file, whose full path FileName() then holds; a cancel keeps FileName().
  bool Execute();
  const QString& FileName() const { return file_name_; }

  // Closes the name field's completion list with the dialog: left open, it
  // would stay on screen and take the next click anywhere.
  void done(int result) override;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  // Widens every column of the list that is narrower than its heading or
  // an entry in view, and the places beside it to their names, then the
  // dialog by what that added.
  void FitColumns();

  QString file_name_;
};
