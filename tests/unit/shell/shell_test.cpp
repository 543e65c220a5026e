#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QMimeData>
#include <QStringList>
#include <QUrl>

#include "app/bridge_methods.h"
#include "app/endpoints.h"
#include "app/client_service.h"
#include "p2t/pix2text_runner.h"
#include "pyruntime/python_runtime.h"
#include "shell/clipboard_formats.h"
#include "shell/gui_thread.h"
#include "shell/page_bridge.h"
#include "shell/page_scheme.h"
#include "shell/single_instance.h"
#include "shell/qt_shell.h"
#include "support/qt_events.h"
#include "support/test_env.h"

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
        {"/assets/temml.js", "text/javascript"},         // loaded on the first Word copy
        {"/assets/katex_chunk.js", "text/javascript"},   // loaded with the first formula to draw
        {"/assets/katex_chunk.css", "text/css"},
        {"/fonts/vellumo-ui-regular.otf", "font/otf"},   // the pages' CJK face
        {"/fonts/vellumo-ui-bold.otf", "font/otf"},
        {"/fonts/OFL.txt", "text/plain; charset=utf-8"},
        {"/assets/KaTeX_Main-Regular.woff2", "font/woff2"},  // the preview's fonts come with the pages
        {"/assets/KaTeX_Size4-Regular.woff2", "font/woff2"},
        {"/assets/KaTeX_Main-Regular.ttf", nullptr},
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

TEST(ClipboardFormats, AFormulaGoesOutAsMathMLHtmlAndItsLatex) {
    const QString mathml = QStringLiteral("<math xmlns=\"http://www.w3.org/1998/Math/MathML\"><mi>\u03b1</mi></math>");
    std::unique_ptr<QMimeData> data(formulaMimeData(mathml, QStringLiteral("\\alpha")));
    EXPECT_EQ(data->data(kMathMLMimeType), mathml.toUtf8());
    EXPECT_EQ(data->html(), mathml);
    EXPECT_EQ(data->text(), QStringLiteral("\\alpha"));
#ifdef _WIN32
    EXPECT_EQ(data->data(kWindowsMathMLFormat), mathml.toUtf8());
#endif
    // Qt's spelling of a registered Windows clipboard format, which Word looks up by the name "MathML".
    EXPECT_STREQ(kWindowsMathMLFormat, "application/x-qt-windows-mime;value=\"MathML\"");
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
    EXPECT_TRUE(shell.writeClipboardMathML("<math/>", "x").has_value());
    EXPECT_FALSE(shell.captureScreenRegion().ok());
    shell.quit();
    EXPECT_EQ(service.GetLogs().size(), 1u);
}

using namespace std::chrono_literals;


// The GUI thread of these tests is the test's own: its events run only when pumped, so a test
// decides whether the GUI "gets to" the work.
void ensureCoreApplication() {
    static int argc = 1;
    static char name[] = "shell_test";
    static char* argv[] = {name, nullptr};
    if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
}

using testing::pumpUntil;

// A well-formed PDF of `pages` empty pages, with a correct cross-reference table.
std::string makePdf(int pages) {
    std::vector<std::string> objects{"<< /Type /Catalog /Pages 2 0 R >>"};
    std::string kids;
    for (int i = 0; i < pages; ++i) kids += std::to_string(3 + i) + " 0 R ";
    objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>");
    for (int i = 0; i < pages; ++i) objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] >>");
    std::string out = "%PDF-1.4\n";
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        offsets.push_back(out.size());
        out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const std::size_t xref = out.size();
    out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (std::size_t o : offsets) out += fmt::format("{:010d} 00000 n \n", o);
    out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
           std::to_string(xref) + "\n%%EOF\n";
    return out;
}

TEST(QtShell, CountsThePagesOfAPdfAndRefusesWhatIsNone) {
    ensureCoreApplication();
    PythonRuntime runtime("3.12.10", runtimeSources());
    Pix2TextRunner runner(runtime);
    ClientService service(runtime, runner);
    QtShell shell(service);
    const QString dir = QDir::tempPath() + "/vellumo-shell-pdf-" + QString::number(QCoreApplication::applicationPid());
    QDir().mkpath(dir);
    const auto write = [&](const QString& name, const std::string& bytes) {
        QFile f(dir + "/" + name);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes.data(), static_cast<qint64>(bytes.size()));
        return (dir + "/" + name).toStdString();
    };
    const std::string three = write("three.pdf", makePdf(3));
    const std::string one = write("one.pdf", makePdf(1));
    const std::string fake = write("fake.pdf", "%PDF-1.4 but nothing else");
    auto counted = shell.pdfPageCount(three);
    ASSERT_TRUE(counted) << counted.error().text();
    EXPECT_EQ(counted.value(), 3);
    EXPECT_EQ(shell.pdfPageCount(one).value(), 1);
    EXPECT_FALSE(shell.pdfPageCount(fake));
    EXPECT_FALSE(shell.pdfPageCount((dir + "/missing.pdf").toStdString()));
    QDir(dir).removeRecursively();
}


template <class T>
bool ready(const std::future<T>& f) {
    return f.wait_for(0s) == std::future_status::ready;
}

TEST(GuiThread, AWorkerWaitsForTheGuiAtMostItsBound) {
    ensureCoreApplication();
    GuiThread gui;
    gui.attach();

    // Pumped: the work runs on the GUI thread and the worker hears of it.
    std::thread::id ranOn;
    auto answered = std::async(std::launch::async, [&] {
        return gui.run([&] { ranOn = std::this_thread::get_id(); }, "note its thread", 30s);
    });
    ASSERT_TRUE(pumpUntil([&] { return ready(answered); }, 20s)) << "the worker's run() to return";
    EXPECT_FALSE(answered.get().has_value());
    EXPECT_EQ(ranOn, std::this_thread::get_id());

    // Not pumped: the worker gives up after its bound and says what it waited for.
    auto waiting = std::async(std::launch::async, [&] { return gui.run([] {}, "show the window main", 200ms); });
    ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready) << "run() to give up after 200 ms";
    const MaybeError e = waiting.get();
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->text(), "timed out after 200 ms waiting for the GUI thread to show the window main");

    // On the GUI thread itself nothing is queued: the work runs at once.
    bool ranInline = false;
    EXPECT_FALSE(gui.run([&] { ranInline = true; }, "run inline", 1ms).has_value());
    EXPECT_TRUE(ranInline);
    gui.detach();
    QCoreApplication::processEvents();
}

TEST(GuiThread, DetachingAnswersWaitingWorkersAndRunsNothingMore) {
    ensureCoreApplication();
    GuiThread gui;
    gui.attach();
    bool ran = false;
    auto waiting = std::async(std::launch::async, [&] { return gui.run([&] { ran = true; }, "never get there", 30s); });
    // The work is queued once the worker is past its own checks; give it a moment, unpumped.
    std::this_thread::sleep_for(50ms);
    gui.detach();
    ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready) << "the waiting worker to be answered by detach()";
    const MaybeError e = waiting.get();
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->text(), kClosingText);

    QCoreApplication::processEvents();
    EXPECT_FALSE(ran) << "work queued before the end ran after it";
    EXPECT_FALSE(gui.post([&] { ran = true; }));
    const MaybeError late = gui.run([&] { ran = true; }, "arrive late", 30s);
    ASSERT_TRUE(late.has_value());
    EXPECT_EQ(late->text(), kClosingText);
    QCoreApplication::processEvents();
    EXPECT_FALSE(ran);
}

// The bridge with a GUI queue the test runs by hand.
class PageBridgeTest : public ::testing::Test {
protected:
    using Reply = std::tuple<QString, bool, QString>;

    PageBridgeTest()
        : runner_(runtime_), service_(runtime_, runner_), methods_(service_),
          bridge_(methods_, [this](std::function<void()> f) {
              std::lock_guard lock(mu_);
              queued_.push_back(std::move(f));
          }) {
        QObject::connect(&bridge_, &PageBridge::reply, [this](const QString& id, bool ok, const QString& json) {
            replies_.emplace_back(id, ok, json);
            wire_.push_back("reply " + id);
        });
        QObject::connect(&bridge_, qOverload<const QString&, const QString&>(&PageBridge::event), [this](const QString& name, const QString& json) {
            wire_.push_back(name + " " + json);
        });
    }

    std::size_t queued() {
        std::lock_guard lock(mu_);
        return queued_.size();
    }

    // Waits for the workers to hand `n` answers to the GUI queue.
    bool waitForQueued(std::size_t n) {
        const auto end = std::chrono::steady_clock::now() + 20s;
        while (queued() < n) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }

    void runQueued() {
        std::vector<std::function<void()>> work;
        {
            std::lock_guard lock(mu_);
            work.swap(queued_);
        }
        for (auto& f : work) f();
    }

    PythonRuntime runtime_{"3.12.10", runtimeSources()};
    Pix2TextRunner runner_;
    ClientService service_;
    BridgeMethods methods_;
    PageBridge bridge_;
    std::mutex mu_;
    std::vector<std::function<void()>> queued_;  // guarded by mu_
    std::vector<Reply> replies_;
    QStringList wire_;  // every message in the order the pages get them
};

TEST_F(PageBridgeTest, EveryCallIsAnsweredOnceAlsoWhenTheApplicationCloses) {
    const QString closing = QStringLiteral("\"the application is closing\"");

    // An ordinary call: answered when its answer reaches the GUI thread.
    bridge_.call("main:a:1", "NoSuchMethod", "[]");
    ASSERT_TRUE(waitForQueued(1)) << "the worker's answer to main:a:1";
    EXPECT_TRUE(replies_.empty());
    runQueued();
    ASSERT_EQ(replies_.size(), 1u);
    EXPECT_EQ(replies_[0], Reply("main:a:1", false, "\"unknown method NoSuchMethod\""));

    // A call still running when the application closes is answered then, and only then.
    bridge_.call("main:a:2", "NoSuchMethod", "[]");
    ASSERT_TRUE(waitForQueued(1)) << "the worker's answer to main:a:2";
    bridge_.settleAll(QString::fromLatin1(kClosingText));
    ASSERT_EQ(replies_.size(), 2u);
    EXPECT_EQ(replies_[1], Reply("main:a:2", false, closing));
    runQueued();
    EXPECT_EQ(replies_.size(), 2u) << "the late answer was delivered too";

    // A call after the end is answered at once; nothing runs for it.
    bridge_.call("batch:b:1", "GetStatus", "[]");
    ASSERT_EQ(replies_.size(), 3u);
    EXPECT_EQ(replies_[2], Reply("batch:b:1", false, closing));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(queued(), 0u);
}

// Log lines go out at the next turn of the event loop, yet every page still sees every message in
// the order it was made: another event or a reply sends the lines waiting before it first.
TEST_F(PageBridgeTest, LogLinesOfATurnGoAsOneMessageInTheirPlace) {
    ensureCoreApplication();
    const auto line = [](const char* text) { return QStringLiteral("{\"line\":\"%1\"}").arg(QLatin1String(text)); };
    std::vector<std::tuple<QString, QString, bool>> answered;
    bridge_.setAnswerWatcher([&](const QString& view, const QString& method, bool settled) {
        answered.emplace_back(view, method, settled);
    });

    bridge_.postEvent("log:entry", line("a"));
    bridge_.postEvent("log:entry", line("b"));
    EXPECT_TRUE(wire_.isEmpty()) << "lines went out before the turn ended";
    bridge_.postEvent("task:update", "{}");
    EXPECT_EQ(wire_, QStringList({R"(log:entries [{"line":"a"},{"line":"b"}])", "task:update {}"}));

    // A lone line keeps its own name; a reply waits for the lines made before it.
    bridge_.postEvent("log:entry", line("c"));
    bridge_.call("logs:q:1", "NoSuchMethod", "[]");
    bridge_.call("logs:q:2", "NoSuchMethod", "[]");
    ASSERT_TRUE(waitForQueued(2)) << "the workers' answers";
    runQueued();
    ASSERT_EQ(wire_.size(), 5);
    EXPECT_EQ(wire_[2], R"(log:entry {"line":"c"})");
    EXPECT_TRUE(wire_[3].startsWith("reply logs:q:") && wire_[4].startsWith("reply logs:q:")) << wire_.join(" | ").toStdString();
    ASSERT_EQ(answered.size(), 2u);
    EXPECT_EQ(std::get<0>(answered[0]), "logs");
    EXPECT_EQ(std::get<1>(answered[0]), "NoSuchMethod");
    EXPECT_FALSE(std::get<2>(answered[0])) << "settled with a call of the view still waiting";
    EXPECT_TRUE(std::get<2>(answered[1]));

    // With nothing else going out, the next turn sends them.
    bridge_.postEvent("log:entry", line("d"));
    bridge_.postEvent("log:entry", line("e"));
    ASSERT_TRUE(pumpUntil([&] { return wire_.size() >= 6; }, 10s)) << "the waiting lines d and e";
    ASSERT_EQ(wire_.size(), 6);
    EXPECT_EQ(wire_[5], R"(log:entries [{"line":"d"},{"line":"e"}])");
}

// A flood goes out kLogLinesPerMessage lines a message and one message a turn of the event loop, so
// whatever else waits for the loop gets its turn in between; an event still sends every waiting
// line before itself.
TEST_F(PageBridgeTest, AFloodGoesOutOneBoundedMessageATurn) {
    ensureCoreApplication();
    QCoreApplication::sendPostedEvents();
    // The line numbers each message carries, in the order the messages went out.
    const auto carried = [this] {
        std::vector<std::vector<int>> out;
        for (const QString& m : std::as_const(wire_)) {
            std::vector<int> numbers;
            const QString body = m.section(QLatin1Char(' '), 1);
            for (const QString& part : body.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
                QString digits;
                for (QChar ch : part) if (ch.isDigit()) digits += ch;
                if (!digits.isEmpty()) numbers.push_back(digits.toInt());
            }
            out.push_back(m.startsWith("log:") ? numbers : std::vector<int>{-1});
        }
        return out;
    };
    const auto lines = [](int from, int count) {
        std::vector<int> v(static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i) v[static_cast<std::size_t>(i)] = from + i;
        return v;
    };
    const int flood = 2 * kLogLinesPerMessage + 50;
    for (int i = 0; i < flood; ++i) bridge_.postEvent("log:entry", QStringLiteral("{\"n\":%1}").arg(i));
    EXPECT_TRUE(wire_.isEmpty());

    // One turn of the event loop: only what was posted before it runs.
    QCoreApplication::sendPostedEvents();
    ASSERT_EQ(carried(), (std::vector<std::vector<int>>{lines(0, kLogLinesPerMessage)}));
    QCoreApplication::sendPostedEvents();
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(carried(), (std::vector<std::vector<int>>{lines(0, kLogLinesPerMessage),
                                                        lines(kLogLinesPerMessage, kLogLinesPerMessage),
                                                        lines(2 * kLogLinesPerMessage, 50)}));
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(wire_.size(), 3) << "a turn with nothing waiting sent something";

    // An event in the middle of a flood: the rest first, still in bounded messages, then the event.
    wire_.clear();
    for (int i = 0; i < flood; ++i) bridge_.postEvent("log:entry", QStringLiteral("{\"n\":%1}").arg(i));
    QCoreApplication::sendPostedEvents();
    bridge_.postEvent("task:update", "{}");
    EXPECT_EQ(carried(), (std::vector<std::vector<int>>{lines(0, kLogLinesPerMessage),
                                                        lines(kLogLinesPerMessage, kLogLinesPerMessage),
                                                        lines(2 * kLogLinesPerMessage, 50), {-1}}));
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(wire_.size(), 4) << "lines went out twice";
}

TEST(SingleInstance, ASecondStartAsksTheFirstToShowItselfAndANameLeftByACrashIsTakenOver) {
    ensureCoreApplication();
    testing::TempDir runtimeDir;
    testing::ScopedEnv xdg("XDG_RUNTIME_DIR", runtimeDir.path().string());
    const QString key = QStringLiteral("/home/user/.local/share/VellumoClient");
    const QString name = SingleInstance::serverName(key);
    EXPECT_TRUE(name.startsWith(QString::fromStdString(runtimeDir.path().string()) + "/vellumo-")) << name.toStdString();
    EXPECT_NE(name, SingleInstance::serverName(key + "2")) << "another data folder is another program";

    // A crashed program's socket file: nobody answers on it, so the next start takes the name.
    QFile(name).open(QIODevice::WriteOnly);
    auto first = std::make_unique<SingleInstance>(key);
    int shown = 0;
    ASSERT_TRUE(first->claim([&] { ++shown; }));

    for (int start = 1; start <= 2; ++start) {
        SingleInstance second(key);
        EXPECT_FALSE(second.claim([] { ADD_FAILURE() << "the second start must not serve"; }));
        EXPECT_TRUE(testing::pumpUntil([&] { return shown == start; }, std::chrono::seconds(10)))
            << "the running program to be asked to show itself, start " << start;
    }

    // Once the running one has let go, the next start is the program.
    first.reset();
    SingleInstance next(key);
    EXPECT_TRUE(next.claim([] {}));
}

}  // namespace
}  // namespace vellumo
