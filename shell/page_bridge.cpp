#include "shell/page_bridge.h"

#include <algorithm>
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

}  // namespace

PageBridge::PageBridge(const BridgeMethods& methods, std::function<void(std::function<void()>)> post,
                       QObject* parent)
    : QObject(parent), methods_(methods), post_(std::move(post)) {}

void PageBridge::postEvent(const QString& name, const QString& payloadJson) {
    if (name == QLatin1String(kLogEntryEvent)) {
        logLines_.push_back(payloadJson);
        if (!logTurnPosted_) {
            // A posted call, not a timer: an idle program has nothing armed, and a flood is sent
            // as fast as the event loop turns, never faster.
            logTurnPosted_ = true;
            QMetaObject::invokeMethod(this, &PageBridge::sendLogsOfThisTurn, Qt::QueuedConnection);
        }
        return;
    }
    flushLogs();
    Q_EMIT event(name, payloadJson);
}

void PageBridge::sendLogsOfThisTurn() {
    logTurnPosted_ = false;
    sendLogMessage();
    if (logLines_.empty()) return;
    // The rest next turn: what else waits for the event loop (a page's call, the pages' own
    // messages) comes in between.
    logTurnPosted_ = true;
    QMetaObject::invokeMethod(this, &PageBridge::sendLogsOfThisTurn, Qt::QueuedConnection);
}

void PageBridge::flushLogs() {
    while (!logLines_.empty()) sendLogMessage();
}

void PageBridge::sendLogMessage() {
    if (logLines_.empty()) return;
    if (logLines_.size() == 1) {
        const QString line = std::move(logLines_.front());
        logLines_.pop_front();
        Q_EMIT event(QString::fromLatin1(kLogEntryEvent), line);
        return;
    }
    const std::size_t n = std::min<std::size_t>(logLines_.size(), kLogLinesPerMessage);
    qsizetype size = 2;
    for (std::size_t i = 0; i < n; ++i) size += logLines_[i].size() + 1;
    // The payloads are JSON already: joined as they are, never parsed again.
    QString batch;
    batch.reserve(size);
    batch += QLatin1Char('[');
    for (std::size_t i = 0; i < n; ++i) {
        if (i) batch += QLatin1Char(',');
        batch += logLines_.front();
        logLines_.pop_front();
    }
    batch += QLatin1Char(']');
    Q_EMIT event(QString::fromLatin1(kLogBatchEvent), batch);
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
