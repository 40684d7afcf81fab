// application.cpp - start and end of the window front end
#include "platform/qt/application.h"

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
  module->app = std::make_unique<QApplication>(module->argc, module->argv);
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
