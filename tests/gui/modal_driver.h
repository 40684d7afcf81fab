// modal_driver.h - answering a test's modal dialogs and message boxes from a timer
#pragma once

#include <deque>
#include <functional>

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QWidget>

class QMessageBox;

namespace gui_test {

// What a message box showed.
struct ShownMessage {
  QString title;
  QString text;
  bool has_icon = false;
  QStringList buttons;
};

// Polls QApplication::activeModalWidget() every 10 ms from a timer on the
// application object, which also fires inside the nested event loop of a
// dialog or a box, and hands each modal widget to the next step queued. A
// modal widget with no step left, or one a step leaves open for seconds, is
// closed and recorded as a failure, so a test fails instead of hanging.
class ModalDriver : public QObject {
 public:
  // A step answers the modal widget it is given; false when it is not the
  // kind of widget the step expects.
  using Step = std::function<bool(QWidget* modal)>;

  ModalDriver();
  ~ModalDriver() override;

  void Expect(Step step) { steps_.push_back(std::move(step)); }

  // Steps: confirm the open dialog with path typed into its name field, or
  // cancel it; answer a message box, recording what it showed.
  static Step Confirm(const QString& path);
  static Step Cancel();
  static Step Answer(QList<ShownMessage>* shown);

  int handled() const { return handled_; }
  bool idle() const { return steps_.empty(); }
  const QStringList& failures() const { return failures_; }

 private:
  void Poll();
  void Fail(const QString& why, QWidget* modal);

  QPointer<QTimer> timer_;  // on the application object, which may go first
  std::deque<Step> steps_;
  QWidget* waiting_ = nullptr;  // a modal widget a step has not closed yet
  QElapsedTimer waiting_since_;
  bool in_step_ = false;  // a step that waits for events is not polled again
  int handled_ = 0;
  QStringList failures_;
};

}  // namespace gui_test
