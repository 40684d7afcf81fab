// modal_driver.cpp - the timer that answers modal widgets
#include "tests/gui/modal_driver.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>

namespace gui_test {

namespace {

constexpr int kPollMs = 10;
// A modal widget a step has answered closes at once; one still open after
// this long never will (a busy machine stays well inside it).
constexpr qint64 kLeftOpenMs = 10000;

QString Describe(QWidget* modal) {
  QString what = QString::fromLatin1(modal->metaObject()->className()) + " \"" + modal->windowTitle() + "\"";
  if (auto* box = qobject_cast<QMessageBox*>(modal)) what += ": " + box->text();
  return what;
}

void CloseModal(QWidget* modal) {
  if (auto* dialog = qobject_cast<QDialog*>(modal))
    dialog->reject();
  else
    modal->close();
}

}  // namespace

ModalDriver::ModalDriver() : timer_(new QTimer(qApp)) {
  QObject::connect(timer_, &QTimer::timeout, this, [this] { Poll(); });
  timer_->start(kPollMs);
}

ModalDriver::~ModalDriver() { delete timer_; }

void ModalDriver::Poll() {
  if (in_step_) return;
  QWidget* modal = QApplication::activeModalWidget();
  if (modal == nullptr || !modal->isVisible()) {
    waiting_ = nullptr;
    return;
  }
  if (modal == waiting_) {
    if (waiting_since_.elapsed() > kLeftOpenMs) Fail("left open", modal);
    return;
  }
  if (steps_.empty()) {
    Fail("not expected", modal);
    return;
  }
  Step step = std::move(steps_.front());
  steps_.pop_front();
  ++handled_;
  in_step_ = true;
  const bool answered = step(modal);
  in_step_ = false;
  if (!answered) return Fail("not the one expected", modal);
  // The same dialog may be shown again later: only one still open is waited on.
  waiting_ = modal->isVisible() ? modal : nullptr;
  waiting_since_.start();
}

void ModalDriver::Fail(const QString& why, QWidget* modal) {
  failures_ << why + ": " + Describe(modal);
  waiting_ = nullptr;
  CloseModal(modal);
}

ModalDriver::Step ModalDriver::Confirm(const QString& path) {
  return [path](QWidget* modal) {
    auto* dialog = qobject_cast<QFileDialog*>(modal);
    auto* name = dialog != nullptr ? dialog->findChild<QLineEdit*>("fileNameEdit") : nullptr;
    if (name == nullptr) return false;
    // selectFile() leaves the field alone while it has the focus.
    name->setText(path);
    static_cast<QDialog*>(dialog)->accept();
    return true;
  };
}

ModalDriver::Step ModalDriver::Cancel() {
  return [](QWidget* modal) {
    if (qobject_cast<QFileDialog*>(modal) == nullptr) return false;
    CloseModal(modal);
    return true;
  };
}

ModalDriver::Step ModalDriver::Answer(QList<ShownMessage>* shown) {
  return [shown](QWidget* modal) {
    auto* box = qobject_cast<QMessageBox*>(modal);
    if (box == nullptr) return false;
    ShownMessage message{box->windowTitle(), box->text(), box->icon() != QMessageBox::NoIcon, {}};
    for (QAbstractButton* button : box->buttons()) message.buttons << button->text();
    shown->push_back(message);
    if (box->buttons().isEmpty()) return false;
    box->buttons().first()->click();
    return true;
  };
}

}  // namespace gui_test
