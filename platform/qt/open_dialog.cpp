// open_dialog.cpp - the open dialog and the path it remembers
#include "platform/qt/open_dialog.h"

#include <algorithm>

#include <QAbstractItemView>
#include <QCompleter>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QHeaderView>
#include <QLineEdit>
#include <QList>
#include <QRect>
#include <QScreen>
#include <QSplitter>
#include <QStringList>
#include <QTimer>
#include <QTreeView>

TOpenDialog::TOpenDialog(QWidget* parent) : QFileDialog(parent) {
  setOption(QFileDialog::DontUseNativeDialog);
  setAcceptMode(QFileDialog::AcceptOpen);
  setFileMode(QFileDialog::AnyFile);
  // A folder's entries come in from a thread of the model's own; fit them
  // once they are listed.
  if (auto* model = findChild<QFileSystemModel*>())
    connect(model, &QFileSystemModel::directoryLoaded, this, [this] {
      QTimer::singleShot(0, this, [this] { FitColumns(); });
    });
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

void TOpenDialog::showEvent(QShowEvent* event) {
  // Sized before Qt places the dialog over its window.
  if (!event->spontaneous()) FitColumns();
  QFileDialog::showEvent(event);
}

// Qt gives the columns fixed widths for English texts ("128.88 GB",
// "10/29/81 02:02PM"): other sizes, types and dates are cut to "653…tes".
void TOpenDialog::FitColumns() {
  auto* list = findChild<QTreeView*>(QStringLiteral("treeView"));
  if (list == nullptr) return;
  QHeaderView* header = list->header();
  for (int column = 0; column < header->count(); ++column) {
    if (header->isSectionHidden(column)) continue;
    // The tree's own hint is protected; the view's is the same call.
    const int needed =
        std::max(header->sectionSizeHint(column), static_cast<QAbstractItemView*>(list)->sizeHintForColumn(column));
    if (header->sectionSize(column) < needed) header->resizeSection(column, needed);
  }
  // The places beside the list ("Компьютер") are cut the same way.
  int missing = header->length() - list->viewport()->width();
  auto* places = findChild<QAbstractItemView*>(QStringLiteral("sidebar"));
  auto* panes = findChild<QSplitter*>(QStringLiteral("splitter"));
  if (places != nullptr && panes != nullptr && panes->count() == 2) {
    const int short_by = places->sizeHintForColumn(0) - places->viewport()->width();
    if (short_by > 0) {
      QList<int> sizes = panes->sizes();
      sizes[0] += short_by;
      panes->setSizes(sizes);
      missing += short_by;
    }
  }
  if (missing <= 0) return;
  const QRect screen_area = screen() != nullptr ? screen()->availableGeometry() : QRect();
  const int frame = frameGeometry().width() - width();
  const int widest = screen_area.isValid() ? std::max(screen_area.width() - frame, width()) : width() + missing;
  const int grown = std::min(width() + missing, widest);
  if (!isVisible()) {
    resize(grown, height());  // Qt places it once shown
    return;
  }
  // Shown already: grow about its middle, on the screen.
  QRect outer = frameGeometry();
  outer.setWidth(outer.width() + grown - width());
  outer.moveLeft(outer.left() - (grown - width()) / 2);
  if (screen_area.isValid()) {
    outer.moveLeft(std::min(outer.left(), screen_area.right() + 1 - outer.width()));
    outer.moveLeft(std::max(outer.left(), screen_area.left()));
  }
  resize(grown, height());
  move(outer.topLeft());
}
