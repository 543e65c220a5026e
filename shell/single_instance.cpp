#include "shell/single_instance.h"

#include <QCryptographicHash>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>

namespace vellumo {

namespace {
constexpr int kTalkMs = 2000;
constexpr char kShow[] = "show\n";
}  // namespace

SingleInstance::SingleInstance(const QString& key, QObject* parent) : QObject(parent), name_(serverName(key)) {}

SingleInstance::~SingleInstance() { release(); }

QString SingleInstance::serverName(const QString& key) {
    const QString id = QString::fromLatin1(QCryptographicHash::hash(key.toUtf8(), QCryptographicHash::Sha256).toHex().left(16));
#ifndef _WIN32
    // Private to the user (0700), unlike the shared temporary folder where anyone may take a name.
    const QString runtimeDir = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtimeDir.isEmpty() && QDir(runtimeDir).exists()) return runtimeDir + QStringLiteral("/vellumo-") + id;
#endif
    return QStringLiteral("vellumo-") + id;
}

bool SingleInstance::claim(std::function<void()> onAnotherStart) {
    const auto askRunningOne = [this] {
        QLocalSocket socket;
        socket.connectToServer(name_);
        if (!socket.waitForConnected(kTalkMs)) return false;
        socket.write(kShow);
        socket.waitForBytesWritten(kTalkMs);
        socket.disconnectFromServer();
        return true;
    };
    if (askRunningOne()) return false;

    onAnotherStart_ = std::move(onAnotherStart);
    server_ = new QLocalServer(this);
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_->listen(name_)) {
        // Another start may have won the race since; else the name is left by a program that crashed.
        if (askRunningOne()) {
            release();
            return false;
        }
        QLocalServer::removeServer(name_);
        // Without the name the program still runs, as before there was one.
        server_->listen(name_);
    }
    connect(server_, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* peer = server_ ? server_->nextPendingConnection() : nullptr) {
            connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
            // The request may already be in, or come later.
            const auto read = [this, peer] {
                if (!peer->canReadLine()) return;
                if (peer->readLine() == kShow && onAnotherStart_) onAnotherStart_();
                peer->disconnectFromServer();
            };
            connect(peer, &QLocalSocket::readyRead, peer, read);
            read();
        }
    });
    return true;
}

void SingleInstance::release() {
    if (!server_) return;
    server_->close();
    delete server_;
    server_ = nullptr;
}

}  // namespace vellumo
