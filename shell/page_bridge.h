#pragma once
// The page bridge: the one object every page sees on its QWebChannel, under the name "bridge".
// JSON text passes through untouched; the core's BridgeMethods decodes and encodes it.

#include <cstdint>
#include <functional>
#include <map>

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

    // GUI thread: called with the view name ("main" of "main:k3f9q:1") of every call, before it
    // runs. A page calls only once it listens to events, so its first call says it is ready.
    void setCallWatcher(std::function<void(const QString& view)> watcher) { watcher_ = std::move(watcher); }

    // Called by the channel on the GUI thread. argsJson is a JSON array of the arguments in order.
    // The method runs on a worker thread of its own; its answer comes back as `reply` with the same
    // id, exactly once.
    Q_INVOKABLE void call(const QString& callId, const QString& method, const QString& argsJson);

    // GUI thread, when the application closes: every call still running is answered now with the
    // error `text` (its own answer is dropped when it comes), and every later call at once.
    void settleAll(const QString& text);

    using QObject::event;

Q_SIGNALS:
    // ok=false: resultJson is a JSON string holding the error text. Every page gets every reply.
    void reply(const QString& callId, bool ok, const QString& resultJson);
    void event(const QString& name, const QString& payloadJson);

private:
    void settle(std::uint64_t token, bool ok, const QString& resultJson);

    const BridgeMethods& methods_;
    std::function<void(std::function<void()>)> post_;
    // GUI thread only. Keyed by a token of our own: a page's id is not ours to trust as unique.
    std::map<std::uint64_t, QString> pending_;
    std::uint64_t nextToken_ = 0;
    QString closedWith_;  // the error every call gets once the application closes
    std::function<void(const QString& view)> watcher_;
};

}  // namespace vellumo
