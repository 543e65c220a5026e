#include "shell/portal_screenshot.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusObjectPath>
#include <QFile>
#include <QRandomGenerator>
#include <QUrl>

namespace vellumo {

namespace {
constexpr char kService[] = "org.freedesktop.portal.Desktop";
constexpr char kPath[] = "/org/freedesktop/portal/desktop";
constexpr char kRequest[] = "org.freedesktop.portal.Request";
// The portal itself answers the call at once (the user's choice comes later, as a signal); one
// that does not answer in this time is taken for absent.
constexpr int kCallTimeoutMs = 10000;
// A screenshot is a few megabytes; anything far larger is not one.
constexpr qint64 kMaxImageBytes = 256LL << 20;
}  // namespace

PortalScreenshot::PortalScreenshot(Answer answer) : answer_(std::move(answer)) {}

void PortalScreenshot::request(const QString& parentWindow, Answer answer) {
    auto* self = new PortalScreenshot(std::move(answer));
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        self->finish(Error(kNoPortalText));
        return;
    }
    // The reply's request object is known in advance from our bus name and the token, so the
    // answer signal is subscribed before the call and cannot be missed.
    const QString token = QStringLiteral("vellumo%1").arg(QRandomGenerator::global()->generate());
    QString sender = bus.baseService().mid(1);
    sender.replace(QLatin1Char('.'), QLatin1Char('_'));
    self->requestPath_ = QStringLiteral("/org/freedesktop/portal/desktop/request/%1/%2").arg(sender, token);
    bus.connect(QString::fromLatin1(kService), self->requestPath_, QString::fromLatin1(kRequest),
                QStringLiteral("Response"), self, SLOT(onResponse(uint, QVariantMap)));

    QDBusMessage call = QDBusMessage::createMethodCall(QString::fromLatin1(kService), QString::fromLatin1(kPath),
                                                       QStringLiteral("org.freedesktop.portal.Screenshot"),
                                                       QStringLiteral("Screenshot"));
    QVariantMap options;
    options.insert(QStringLiteral("interactive"), true);
    options.insert(QStringLiteral("modal"), true);
    options.insert(QStringLiteral("handle_token"), token);
    call << parentWindow << options;
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, kCallTimeoutMs), self);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, self, [self](QDBusPendingCallWatcher* w) {
        QDBusPendingReply<QDBusObjectPath> reply = *w;
        w->deleteLater();
        if (reply.isError()) {
            self->finish(Error(QStringLiteral("%1（%2）").arg(QString::fromUtf8(kNoPortalText), reply.error().message()).toStdString()));
            return;
        }
        // Older portals choose the request path themselves: listen there as well.
        const QString path = reply.value().path();
        if (path != self->requestPath_) {
            QDBusConnection::sessionBus().connect(QString::fromLatin1(kService), path, QString::fromLatin1(kRequest),
                                                  QStringLiteral("Response"), self,
                                                  SLOT(onResponse(uint, QVariantMap)));
        }
    });
}

void PortalScreenshot::onResponse(uint response, const QVariantMap& results) {
    // 1: the user cancelled; 2: ended some other way.
    if (response == 1) return finish(std::optional<std::string>());
    if (response != 0) return finish(Error("桌面截图服务没有完成截图"));
    const QUrl uri(results.value(QStringLiteral("uri")).toString());
    if (!uri.isLocalFile()) return finish(Error("桌面截图服务给出的不是本地文件: " + uri.toString().toStdString()));
    QFile f(uri.toLocalFile());
    if (!f.open(QIODevice::ReadOnly)) {
        return finish(Error("读取截图失败: " + f.fileName().toStdString() + ": " + f.errorString().toStdString()));
    }
    if (f.size() > kMaxImageBytes) return finish(Error("截图文件过大: " + f.fileName().toStdString()));
    const QByteArray bytes = f.readAll();
    finish(std::optional<std::string>(bytes.toStdString()));
}

void PortalScreenshot::finish(Result<std::optional<std::string>> result) {
    if (answered_) return;
    answered_ = true;
    if (Answer a = std::move(answer_)) a(std::move(result));
    deleteLater();
}

}  // namespace vellumo
