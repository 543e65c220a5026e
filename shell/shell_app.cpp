#include "shell/shell_app.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <QApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

#include "app/client_service.h"
#include "base/local_time.h"
#include "oshelpers/app_paths.h"
#include "shell/page_scheme.h"
#include "shell/qt_shell.h"
#include "shell/session_end.h"
#include "shell/single_instance.h"
#include "shell/worker.h"

namespace vellumo {

namespace {

// "2006/01/02 15:04:05 text" on standard error: the only report of a failed run.
void reportFailure(const std::string& text) {
    std::fprintf(stderr, "%s %s\n", formatLocalStamp(std::chrono::system_clock::now()).c_str(), text.c_str());
}

#ifndef _WIN32
// Qt aborts the process when it cannot reach a display; say so plainly instead.
bool displayAvailable() {
    auto set = [](const char* name) {
        const char* v = std::getenv(name);
        return v && *v;
    };
    return set("DISPLAY") || set("WAYLAND_DISPLAY") || set("QT_QPA_PLATFORM");
}
#endif

}  // namespace

int runDesktopShell(int argc, char** argv, ClientService& service) {
#ifndef _WIN32
    if (!displayAvailable()) {
        reportFailure("no display to show the windows on: DISPLAY and WAYLAND_DISPLAY are unset");
        return 1;
    }
#endif
    installSessionEndSignals();

    // Lives until the process ends: worker threads may still hold it while the program exits.
    static QtShell* shell = new QtShell(service);
    service.attachShell(shell);

    registerPageScheme();
    // The three pages are of one site and one profile: Chromium keeps them in one renderer process
    // instead of three (measured: two processes and about 20 MiB PSS fewer). WebEngine takes
    // Chromium switches from QTWEBENGINE_CHROMIUM_FLAGS when that is set (and then ignores the
    // command line), else from behind --webEngineArgs.
    constexpr char kProcessPerSite[] = "--process-per-site";
    std::vector<char*> args(argv, argv + argc);
    char engineArgs[] = "--webEngineArgs";
    char processPerSite[sizeof kProcessPerSite];
    std::memcpy(processPerSite, kProcessPerSite, sizeof kProcessPerSite);
    if (qEnvironmentVariableIsSet("QTWEBENGINE_CHROMIUM_FLAGS")) {
        qputenv("QTWEBENGINE_CHROMIUM_FLAGS", qgetenv("QTWEBENGINE_CHROMIUM_FLAGS") + ' ' + kProcessPerSite);
    } else {
        args.push_back(engineArgs);
        args.push_back(processPerSite);
    }
    // Without the GPU the engine draws its pages in software anyway; Qt Quick's GL scene graph
    // under each view would only add a software GL context to copy them through (measured: about
    // 8 MiB per view).
    bool noGpu = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS").split(' ').contains("--disable-gpu");
    for (int i = 1; i < argc; ++i) noGpu = noGpu || std::strcmp(argv[i], "--disable-gpu") == 0;
    if (noGpu && !qEnvironmentVariableIsSet("QT_QUICK_BACKEND")) qputenv("QT_QUICK_BACKEND", "software");
    int qtArgc = static_cast<int>(args.size());
    args.push_back(nullptr);
    QApplication app(qtArgc, args.data());
    QCoreApplication::setApplicationName(QString::fromLatin1(kAppName));
    app.setProperty("applicationDescription", QString::fromLatin1(kAppDescription));
    QGuiApplication::setDesktopFileName(QString::fromLatin1(kAppName));
    // The interface is Chinese whatever the system's language: Qt's own texts (file dialogs,
    // standard buttons) too. Without the translation files they stay English, nothing fails.
    QTranslator qtTexts;
    if (qtTexts.load(QLocale(QLocale::Chinese, QLocale::China), QStringLiteral("qt"), QStringLiteral("_"),
                     QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        QCoreApplication::installTranslator(&qtTexts);
    }
    // A second start shows the running program's main window and ends, before it touches anything.
    SingleInstance single(QString::fromStdString(appDataDir()));
    if (!single.claim([&service] { runOnWorker([&service] { service.showMainWindow(); }); })) {
        std::printf("Vellumo 助手已在运行：已显示它的主窗口\n");
        return 0;
    }
    // Closing the main window leaves the program in the tray; only "退出" ends it.
    QApplication::setQuitOnLastWindowClosed(false);

    shell->attachApplication();
    shell->createWindows();
    for (const WindowSpec& w : kWindows) {
        const std::string name = w.name;
        if (name == "main") service.setMainWindow(name);
        if (name == "logs") service.setLogWindow(name);
        if (name == "batch") service.setBatchWindow(name);
    }
    watchSessionEnd(&app, [&service] {
        runOnWorker([&service] {
            service.Quit();
            shell->quit();
        });
    });

    (void)service.ServiceStartup();
    const int rc = QApplication::exec();
    single.release();  // a start from now on is a new program, not a request to this ending one

    shell->teardown();
    (void)service.ServiceShutdown();
    if (rc != 0) {
        reportFailure("the event loop ended with code " + std::to_string(rc));
        return 1;
    }
    return 0;
}

}  // namespace vellumo
