#include "shell/page_bridge.h"

#include <exception>
#include <string>

#include "app/bridge_methods.h"
#include "app/records.h"
#include "shell/worker.h"

namespace vellumo {

PageBridge::PageBridge(const BridgeMethods& methods, std::function<void(std::function<void()>)> post,
                       QObject* parent)
    : QObject(parent), methods_(methods), post_(std::move(post)) {}

void PageBridge::call(const QString& callId, const QString& method, const QString& argsJson) {
    auto answer = [this, callId](const BridgeReply& r) {
        post_([this, callId, ok = r.ok, result = QString::fromStdString(r.resultJson)] {
            Q_EMIT reply(callId, ok, result);
        });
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
    if (!started) answer({false, toWire(Json("no worker thread could be started"))});
}

}  // namespace vellumo
