// startup_test.cpp - the window's start where no display can be opened
#include <QProcess>
#include <QProcessEnvironment>
#include <QTest>

namespace {

// Starts the window program as a child process with no display in reach and checks how it ends: by
// a normal exit with status 1, this one line on standard error and nothing on standard output.
// Each data row names a platform plugin to force.
const QString kNoDisplay = QStringLiteral(
    "huffman: no display could be opened; hfn is the command line for packing and unpacking "
    "without one\n");

}  // namespace

class StartupTest : public QObject {
  Q_OBJECT

 private slots:
  void withoutDisplayOneLineAndStatus1_data();
  void withoutDisplayOneLineAndStatus1();
};

void StartupTest::withoutDisplayOneLineAndStatus1_data() {
  QTest::addColumn<QString>("platform");  // QT_QPA_PLATFORM, empty: Qt's own choice
  QTest::newRow("X11") << "xcb";
  QTest::newRow("Wayland") << "wayland";
  QTest::newRow("Qt's choice") << "";
}

void StartupTest::withoutDisplayOneLineAndStatus1() {
  QFETCH(QString, platform);
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  // The copied environment would otherwise hand the child the session's own display.
  // QT_QPA_PLATFORM goes too, so the empty row leaves it unset.
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "XDG_SESSION_TYPE", "QT_QPA_PLATFORM"})
    environment.remove(QString::fromLatin1(name));
  if (!platform.isEmpty()) environment.insert("QT_QPA_PLATFORM", platform);

  QProcess window;
  window.setProcessEnvironment(environment);
  window.start(QStringLiteral(HFN_HUFFMAN_PATH), {});
  // A window that did open would stay in its event loop and fail here after 30 seconds.
  QVERIFY(window.waitForFinished(30000));
  QCOMPARE(window.exitStatus(), QProcess::NormalExit);  // not aborted
  QCOMPARE(window.exitCode(), 1);
  QCOMPARE(QString::fromLocal8Bit(window.readAllStandardError()), kNoDisplay);
  QCOMPARE(window.readAllStandardOutput(), QByteArray());
}

QTEST_GUILESS_MAIN(StartupTest)
#include "startup_test.moc"
