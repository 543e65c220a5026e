#pragma once
// The page bridge: the one object every page sees on its QWebChannel, under the name "bridge".
// JSON text passes through untouched; the core's BridgeMethods decodes and encodes it.

#include <functional>

#include <QObject>
#include <QString>

namespace vellumo {

class BridgeMethods;

class PageBridge final : public QObject {
    Q_OBJECT

public:
    // `post` runs a function on the GUI thread (or drops it once the application is gone).
    PageBridge(const BridgeMethods& methods, std::function<void(std::function<void()>)> post,
               QObject* parent = nullptr);

    // argsJson is a JSON array of the arguments in order. The method runs on a worker thread of its
    // own; its answer comes back as `reply` with the same id.
    Q_INVOKABLE void call(const QString& callId, const QString& method, const QString& argsJson);

    using QObject::event;

Q_SIGNALS:
    // ok=false: resultJson is a JSON string holding the error text. Every page gets every reply.
    void reply(const QString& callId, bool ok, const QString& resultJson);
    void event(const QString& name, const QString& payloadJson);

private:
    const BridgeMethods& methods_;
    std::function<void(std::function<void()>)> post_;
};

}  // namespace vellumo
