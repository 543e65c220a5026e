#include "shell/page_bridge.h"

#include <exception>
#include <string>

#include "app/bridge_methods.h"
#include "app/records.h"
#include "shell/worker.h"

namespace vellumo {

namespace {

QString errorJson(const std::string& text) {
    return QString::fromStdString(toWire(Json(text)));
}

}  // namespace

PageBridge::PageBridge(const BridgeMethods& methods, std::function<void(std::function<void()>)> post,
                       QObject* parent)
    : QObject(parent), methods_(methods), post_(std::move(post)) {}

void PageBridge::call(const QString& callId, const QString& method, const QString& argsJson) {
    if (watcher_) watcher_(callId.section(QLatin1Char(':'), 0, 0));
    if (!closedWith_.isEmpty()) {
        Q_EMIT reply(callId, false, errorJson(closedWith_.toStdString()));
        return;
    }
    const std::uint64_t token = ++nextToken_;
    pending_.emplace(token, callId);
    // If the post is dropped the application is gone, and settleAll has answered the call already.
    auto answer = [this, token](const BridgeReply& r) {
        post_([this, token, ok = r.ok, result = QString::fromStdString(r.resultJson)] { settle(token, ok, result); });
    };
    const bool started = runOnWorker([this, answer, m = method.toStdString(), a = argsJson.toStdString()] {
        BridgeReply r;
        try {
            r = methods_.call(m, a);
        } catch (const std::exception& e) {
            r = {false, toWire(Json(std::string("internal error: ") + e.what()))};
        }
        answer(r);
    });
    if (!started) settle(token, false, errorJson("no worker thread could be started"));
}

void PageBridge::settle(std::uint64_t token, bool ok, const QString& resultJson) {
    const auto it = pending_.find(token);
    if (it == pending_.end()) return;  // answered already, when the application closed
    const QString callId = it->second;
    pending_.erase(it);
    Q_EMIT reply(callId, ok, resultJson);
}

void PageBridge::settleAll(const QString& text) {
    if (closedWith_.isEmpty()) closedWith_ = text;
    const QString error = errorJson(closedWith_.toStdString());
    auto pending = std::move(pending_);
    pending_.clear();
    for (const auto& [token, callId] : pending) Q_EMIT reply(callId, false, error);
}

}  // namespace vellumo
