#include <gtest/gtest.h>

#include <QFile>
#include <QUrl>

#include "app/endpoints.h"
#include "app/client_service.h"
#include "p2t/pix2text_runner.h"
#include "pyruntime/python_runtime.h"
#include "shell/page_scheme.h"
#include "shell/qt_shell.h"

namespace vellumo {
namespace {

TEST(PageScheme, OnlyTheAppOriginCounts) {
    const struct {
        const char* url;
        bool app;
    } cases[] = {
        {"vellumo://app/", true},
        {"vellumo://app/?view=logs", true},
        {"vellumo://app/assets/index.js", true},
        {"vellumo://APP/", true},  // host names are case-insensitive; QUrl lowers them
        {"vellumo://app:8080/", false},
        {"vellumo://user@app/", false},
        {"vellumo://other/", false},
        {"https://app/", false},
        {"file:///app/index.html", false},
        {"qrc:///pages/index.html", false},
        {"about:blank", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isAppUrl(QUrl(QString::fromLatin1(c.url))), c.app) << c.url;
}

TEST(PageScheme, PageAddresses) {
    EXPECT_EQ(pageUrl("").toString(), "vellumo://app/");
    EXPECT_EQ(pageUrl("view=logs").toString(), "vellumo://app/?view=logs");
    EXPECT_EQ(pageUrl("view=batch").toString(), "vellumo://app/?view=batch");
}

TEST(PageScheme, ServesTheEmbeddedFilesAndNothingElse) {
    const struct {
        const char* path;
        const char* mime;  // nullptr: not served
    } cases[] = {
        {"/", "text/html"},
        {"", "text/html"},
        {"/index.html", "text/html"},
        {"/assets/index.js", "text/javascript"},
        {"/assets/index.css", "text/css"},
        {"/qwebchannel.js", "text/javascript"},
        {"/assets", nullptr},
        {"/missing.js", nullptr},
        {"/../pages/index.html", nullptr},
        {"/assets/../index.html", nullptr},
        {"//index.html", nullptr},
        {"/assets\\index.js", nullptr},
        {"assets/index.js", nullptr},
    };
    for (const auto& c : cases) {
        const PageResource r = resolvePagePath(QString::fromLatin1(c.path));
        if (!c.mime) {
            EXPECT_TRUE(r.resourcePath.isEmpty()) << c.path;
            continue;
        }
        EXPECT_EQ(r.mimeType, QByteArray(c.mime)) << c.path;
        EXPECT_TRUE(QFile::exists(r.resourcePath)) << c.path << " -> " << r.resourcePath.toStdString();
    }
}

// Before the application exists every call into the shell is a harmless no-op: events are dropped
// and nothing waits for a GUI thread that is not there.
TEST(QtShell, BeforeTheApplicationExistsNothingIsSentOrShown) {
    PythonRuntime runtime("3.12.10", runtimeSources());
    Pix2TextRunner runner(runtime);
    ClientService service(runtime, runner);
    QtShell shell(service);
    service.attachShell(&shell);

    EXPECT_FALSE(shell.applicationExists());
    service.addLog("pip", "dropped event, kept entry");
    service.emit("服务", "running", "dropped");
    service.OpenLogWindow();
    shell.showWindow("main");
    shell.focusWindow("main");
    EXPECT_FALSE(shell.openDialog({"选择 PDF 文件", false, false, true, {{"PDF", "*.pdf"}}}).ok());
    EXPECT_TRUE(shell.writeClipboardText("x").has_value());
    shell.quit();
    EXPECT_EQ(service.GetLogs().size(), 1u);
}

}  // namespace
}  // namespace vellumo
