// The desktop portal's screenshot request against a stand-in portal on a private session bus. The
// stand-in answers as the portal does: the request object's path at once, the user's outcome later
// as a Response signal on that object.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QTimer>
#include <QUrl>

#include "shell/portal_screenshot.h"
#include "support/qt_events.h"
#include "support/test_env.h"

namespace vellumo {
namespace {

using namespace std::chrono_literals;

// What the stand-in does with the next request.
struct PortalScript {
    uint response = 0;
    QString uri;  // for response 0
};

// QDBusContext gives access to the call being handled, which is where the caller's bus name comes
// from. The script is held by reference, so a test can change the next outcome without registering
// the object again.
class FakePortal final : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Screenshot")
public:
    FakePortal(QDBusConnection bus, PortalScript& script) : bus_(std::move(bus)), script_(script) {}
    QString parent;
    QVariantMap options;
    int calls = 0;

public Q_SLOTS:
    QDBusObjectPath Screenshot(const QString& parentWindow, const QVariantMap& opts) {
        ++calls;
        parent = parentWindow;
        options = opts;
        // The path is built from the caller's name and token: :1.42 loses its colon and becomes
        // 1_42, giving request/1_42/ and then the token. The caller knows both parts and can work
        // out the path before the answer comes.
        QString sender = message().service().mid(1);
        sender.replace(QLatin1Char('.'), QLatin1Char('_'));
        const QString path = QStringLiteral("/org/freedesktop/portal/desktop/request/%1/%2")
                                 .arg(sender, opts.value(QStringLiteral("handle_token")).toString());
        // A copy, because the test may set the next script before the timer fires.
        const PortalScript s = script_;
        // The delay lets the method's reply go out before the signal. With this as the timer's
        // context, a portal that has been destroyed sends nothing.
        QTimer::singleShot(50, this, [this, path, s] {
            QDBusMessage signal =
                QDBusMessage::createSignal(path, QStringLiteral("org.freedesktop.portal.Request"), QStringLiteral("Response"));
            QVariantMap results;
            if (!s.uri.isEmpty()) results.insert(QStringLiteral("uri"), s.uri);
            signal << s.response << results;
            bus_.send(signal);
        });
        return QDBusObjectPath(path);
    }

private:
    QDBusConnection bus_;
    PortalScript& script_;
};

// A session bus of the test's own, for this process only.
class PrivateBus {
public:
    PrivateBus() {
        // The daemon prints its address on one line and its process id on the next, in that order,
        // and goes to the background, so the pipe ends. If it cannot start, the error text lands
        // in address_, and up() turns it down because it does not begin with unix:.
        FILE* p = ::popen("dbus-daemon --session --fork --nopidfile --print-address=1 --print-pid=1 2>&1", "r");
        if (!p) return;
        char line[512];
        if (std::fgets(line, sizeof line, p)) address_ = trim(line);
        if (std::fgets(line, sizeof line, p)) pid_ = std::atol(line);
        ::pclose(p);
    }
    ~PrivateBus() {
        // kill with 0 or a negative number would signal whole groups of processes, so an id that
        // was not read must not get here.
        if (pid_ > 0) ::kill(static_cast<pid_t>(pid_), SIGTERM);
    }
    const std::string& address() const { return address_; }
    bool up() const { return pid_ > 0 && address_.starts_with("unix:"); }

private:
    static std::string trim(std::string s) {
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
        return s;
    }
    std::string address_;
    long pid_ = -1;
};

using testing::pumpUntil;

class PortalScreenshotTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        bus_ = new PrivateBus;
        // The variable has to be set before the session bus is first used in this process, because
        // Qt connects once and keeps the connection.
        env_ = new testing::ScopedEnv("DBUS_SESSION_BUS_ADDRESS", bus_->address());
        // QCoreApplication keeps a reference to argc and uses argv for as long as it lives, hence
        // the static storage.
        static int argc = 1;
        static char name[] = "portal_screenshot_test";
        static char* argv[] = {name, nullptr};
        if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
    }
    static void TearDownTestSuite() {
        delete env_;
        delete bus_;
    }

    // Registers the stand-in on a connection of its own, as another program on the bus would.
    void startPortal() {
        portalBus_.emplace(QDBusConnection::connectToBus(QString::fromStdString(bus_->address()), QStringLiteral("portal")));
        ASSERT_TRUE(portalBus_->isConnected());
        portal_ = std::make_unique<FakePortal>(*portalBus_, script_);
        // The object is registered before the service name, so whoever finds the name also finds
        // the object.
        ASSERT_TRUE(portalBus_->registerObject(QStringLiteral("/org/freedesktop/portal/desktop"), portal_.get(),
                                               QDBusConnection::ExportAllSlots));
        ASSERT_TRUE(portalBus_->registerService(QStringLiteral("org.freedesktop.portal.Desktop")));
    }
    void TearDown() override {
        if (portalBus_) {
            portalBus_->unregisterService(QStringLiteral("org.freedesktop.portal.Desktop"));
            portalBus_->unregisterObject(QStringLiteral("/org/freedesktop/portal/desktop"));
            portal_.reset();
            // Qt hands out an open connection again when the same name is asked for, so it must be
            // closed here for the next test to get a fresh one.
            QDBusConnection::disconnectFromBus(QStringLiteral("portal"));
        }
    }

    // The answer has three layers: an empty outer optional means no answer within the bound, the
    // Result holds an error or a value, and an empty inner optional means the user cancelled.
    std::optional<Result<std::optional<std::string>>> ask(std::chrono::milliseconds bound = 20s) {
        std::optional<Result<std::optional<std::string>>> answer;
        PortalScreenshot::request(QString(), [&](Result<std::optional<std::string>> r) { answer.emplace(std::move(r)); });
        EXPECT_TRUE(pumpUntil([&] { return answer.has_value(); }, bound)) << "the portal request's answer";
        return answer;
    }

    static PrivateBus* bus_;
    static testing::ScopedEnv* env_;
    PortalScript script_;
    std::optional<QDBusConnection> portalBus_;
    std::unique_ptr<FakePortal> portal_;
};

PrivateBus* PortalScreenshotTest::bus_ = nullptr;
testing::ScopedEnv* PortalScreenshotTest::env_ = nullptr;

TEST_F(PortalScreenshotTest, WithoutAPortalTheAnswerSaysSoInChinese) {
    ASSERT_TRUE(bus_->up()) << "dbus-daemon could not be started (is the dbus-daemon package installed?)";
    auto answer = ask();
    ASSERT_TRUE(answer);
    ASSERT_FALSE(answer->ok());
    EXPECT_TRUE(answer->error().text().starts_with(kNoPortalText)) << answer->error().text();
}

TEST_F(PortalScreenshotTest, TheUsersOutcomeBecomesTheAnswer) {
    ASSERT_TRUE(bus_->up());
    // An ASSERT inside startPortal returns from that function alone; this wrapper ends the test
    // too.
    ASSERT_NO_FATAL_FAILURE(startPortal());
    testing::TempDir dir;
    const std::string png = (dir.path() / "Screenshot.png").string();
    // The count of 17 is 8 bytes of signature, 8 of text and the literal's closing NUL. This is no
    // real picture, so the request has to pass the bytes on without decoding them.
    const std::string bytes("\x89PNG\r\n\x1a\n-region-", 17);
    std::ofstream(png, std::ios::binary) << bytes;

    const struct {
        const char* name;
        PortalScript script;
        std::optional<std::string> bytes;  // for an answer that is not an error
        const char* error;                 // else: the error's beginning
    } cases[] = {
        {"a region chosen", {0, QUrl::fromLocalFile(QString::fromStdString(png)).toString()}, bytes, nullptr},
        {"cancelled", {1, {}}, std::nullopt, nullptr},
        {"ended otherwise", {2, {}}, std::nullopt, "桌面截图服务没有完成截图"},
        {"not a local file", {0, QStringLiteral("https://example.invalid/a.png")}, std::nullopt, "桌面截图服务给出的不是本地文件"},
        {"a file that is gone", {0, QUrl::fromLocalFile(QString::fromStdString(png + ".gone")).toString()}, std::nullopt,
         "读取截图失败"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        script_ = c.script;
        const int before = portal_->calls;
        auto answer = ask();
        ASSERT_TRUE(answer);
        EXPECT_EQ(portal_->calls, before + 1);
        EXPECT_EQ(portal_->options.value(QStringLiteral("interactive")).toBool(), true);
        EXPECT_FALSE(portal_->options.value(QStringLiteral("handle_token")).toString().isEmpty());
        if (c.error) {
            ASSERT_FALSE(answer->ok());
            EXPECT_TRUE(answer->error().text().starts_with(c.error)) << answer->error().text();
            continue;
        }
        ASSERT_TRUE(answer->ok()) << answer->error().text();
        // For the cancelled case both sides are empty optionals: an answer without a picture, and
        // not an error.
        EXPECT_EQ(answer->value(), c.bytes);
    }
}

}  // namespace
}  // namespace vellumo

#include "portal_screenshot_test.moc"
