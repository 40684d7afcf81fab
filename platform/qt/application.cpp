// application.cpp - start and end of the window front end
#include "platform/qt/application.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include <QApplication>
#include <QFont>
#include <QFontDatabase>
#include <QIcon>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

#include "platform/qt/qt_toolkit.h"

namespace {

// The toolkit's state from Initialize to the end of Run.
struct QtModule {
  int argc = 1;
  char* argv[2] = {nullptr, nullptr};
  std::unique_ptr<QApplication> app;
  QTranslator translator;
  platform::qt::QtToolkit toolkit;
  QWidget* main_form = nullptr;
  std::vector<std::function<void()>> releases;  // in order of creation
};

std::unique_ptr<QtModule> module;

constexpr const char* kFormFont = "MS Sans Serif";

constexpr const char* kNoDisplay =
    "huffman: no display could be opened; "
    "hfn is the command line for packing and unpacking without one\n";

// What Qt says while it connects to the display: held back, and passed on
// once it has connected. A failure there is fatal to Qt, which would abort:
// say so in one line instead and end with status 1.
struct HeldMessage {
  QtMsgType type;
  QByteArray category;
  QString text;
};
std::vector<HeldMessage> held_messages;

void HoldStartMessage(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  if (type == QtFatalMsg) {
    std::fputs(kNoDisplay, stderr);
    std::_Exit(1);
  }
  held_messages.push_back({type, QByteArray(context.category), text});
}

// Builds the application object on the platform's display.
std::unique_ptr<QApplication> ConnectToDisplay(int& argc, char** argv) {
  const QtMessageHandler previous = qInstallMessageHandler(HoldStartMessage);
  auto app = std::make_unique<QApplication>(argc, argv);
  qInstallMessageHandler(previous);
  for (const HeldMessage& message : held_messages) {
    const QMessageLogContext context(nullptr, 0, nullptr, message.category.constData());
    qt_message_output(message.type, context, message.text);
  }
  held_messages.clear();
  return app;
}

}  // namespace

namespace platform::qt {

void AddForm(QWidget* form, std::function<void()> release) {
  if (module->main_form == nullptr) module->main_form = form;
  module->releases.push_back(std::move(release));
}

void EndApplication() {
  if (module == nullptr) return;
  for (auto release = module->releases.rbegin(); release != module->releases.rend(); ++release)
    (*release)();
  Application.SetToolkit(nullptr);
  module.reset();
}

}  // namespace platform::qt

// Only the program's own name is passed on: the window takes no arguments.
void TApplication::Initialize(int argc, char** argv) {
  static char fallback_name[] = "huffman";
  module = std::make_unique<QtModule>();
  module->argv[0] = argc > 0 && argv[0] != nullptr ? argv[0] : fallback_name;
  module->app = ConnectToDisplay(module->argc, module->argv);
  // Qt's own texts (the open dialog's) in Russian, like all of ours.
  if (module->translator.load(QLocale(QLocale::Russian, QLocale::Russia), QStringLiteral("qtbase"),
                              QStringLiteral("_"), QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
    QCoreApplication::installTranslator(&module->translator);
  // The forms' designed font is rarely installed here: use the desktop's.
  if (!QFontDatabase::hasFamily(QString::fromLatin1(kFormFont)))
    QFont::insertSubstitution(QString::fromLatin1(kFormFont), QApplication::font().family());
  const QIcon icon(QStringLiteral(":/MAINICON"));
  if (!icon.isNull()) QApplication::setWindowIcon(icon);
  Application.ClearTerminated();
  Application.SetToolkit(&module->toolkit);
}

int TApplication::Run() {
  if (module->main_form != nullptr) module->main_form->show();
  const int code = QApplication::exec();
  // The window's side ends before the engine's, which ends at exit.
  platform::qt::EndApplication();
  return code;
}
