#include "shell/page_bridge.h"

#include <exception>
#include <string>
#include <utility>

#include "app/bridge_methods.h"
#include "app/records.h"
#include "shell/worker.h"

namespace vellumo {

namespace {

QString errorJson(const std::string& text) {
    return QString::fromStdString(toWire(Json(text)));
}

QString viewOf(const QString& callId) {
    return callId.section(QLatin1Char(':'), 0, 0);
}

// About one frame of the pages: a flood of lines costs one message a frame, a lone line waits no
// longer than a frame would take to draw it.
constexpr int kLogGatherMs = 16;

}  // namespace

PageBridge::PageBridge(const BridgeMethods& methods, std::function<void(std::function<void()>)> post,
                       QObject* parent)
    : QObject(parent), methods_(methods), post_(std::move(post)) {
    // Armed only while lines wait: an idle program has no timer running.
    logTimer_.setSingleShot(true);
    logTimer_.setInterval(kLogGatherMs);
    connect(&logTimer_, &QTimer::timeout, this, &PageBridge::flushLogs);
}

void PageBridge::postEvent(const QString& name, const QString& payloadJson) {
    if (name == QLatin1String(kLogEntryEvent)) {
        logLines_.append(payloadJson);
        if (!logTimer_.isActive()) logTimer_.start();
        return;
    }
    flushLogs();
    Q_EMIT event(name, payloadJson);
}

void PageBridge::flushLogs() {
    logTimer_.stop();
    if (logLines_.isEmpty()) return;
    const QStringList lines = std::exchange(logLines_, {});
    if (lines.size() == 1) {
        Q_EMIT event(QString::fromLatin1(kLogEntryEvent), lines.front());
        return;
    }
    // The payloads are JSON already: joined as they are, never parsed again.
    Q_EMIT event(QString::fromLatin1(kLogBatchEvent), QLatin1Char('[') + lines.join(QLatin1Char(',')) + QLatin1Char(']'));
}

void PageBridge::sendReply(const QString& callId, bool ok, const QString& resultJson) {
    // A reply may hold the log (GetLogs): the lines made before it must reach the page before it.
    flushLogs();
    Q_EMIT reply(callId, ok, resultJson);
}

void PageBridge::call(const QString& callId, const QString& method, const QString& argsJson) {
    if (watcher_) watcher_(viewOf(callId));
    if (!closedWith_.isEmpty()) {
        sendReply(callId, false, errorJson(closedWith_.toStdString()));
        return;
    }
    const std::uint64_t token = ++nextToken_;
    pending_.emplace(token, Pending{callId, method});
    ++pendingByView_[viewOf(callId)];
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
    const Pending call = it->second;
    pending_.erase(it);
    const QString view = viewOf(call.callId);
    const bool viewSettled = --pendingByView_[view] == 0;
    if (viewSettled) pendingByView_.erase(view);
    sendReply(call.callId, ok, resultJson);
    if (answerWatcher_) answerWatcher_(view, call.method, viewSettled);
}

void PageBridge::settleAll(const QString& text) {
    if (closedWith_.isEmpty()) closedWith_ = text;
    const QString error = errorJson(closedWith_.toStdString());
    auto pending = std::move(pending_);
    pending_.clear();
    pendingByView_.clear();
    for (const auto& [token, call] : pending) sendReply(call.callId, false, error);
}

}  // namespace vellumo
