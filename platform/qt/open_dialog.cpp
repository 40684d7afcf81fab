// open_dialog.cpp - the open dialog and the path it remembers
#include "platform/qt/open_dialog.h"

#include <QAbstractItemView>
#include <QCompleter>
#include <QFileInfo>
#include <QLineEdit>
#include <QStringList>

TOpenDialog::TOpenDialog(QWidget* parent) : QFileDialog(parent) {
  setOption(QFileDialog::DontUseNativeDialog);
  setAcceptMode(QFileDialog::AcceptOpen);
  setFileMode(QFileDialog::AnyFile);
}

bool TOpenDialog::Execute() {
  // The dialog itself remembers only where the user went, not a typed path.
  if (!file_name_.isEmpty()) {
    const QFileInfo file(file_name_);
    setDirectory(file.absolutePath());
    selectFile(file.fileName());
  }
  if (exec() != QDialog::Accepted) return false;
  const QStringList files = selectedFiles();
  if (files.isEmpty()) return false;
  file_name_ = files.first();
  return true;
}

void TOpenDialog::done(int result) {
  for (auto* field : findChildren<QLineEdit*>())
    if (QCompleter* completer = field->completer(); completer != nullptr && completer->popup() != nullptr)
      completer->popup()->hide();
  QFileDialog::done(result);
}
