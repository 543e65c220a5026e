#pragma once
// The page bridge: the one object every page sees on its QWebChannel, under the name "bridge".
// JSON text passes through untouched; the core's BridgeMethods decodes and encodes it.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>

#include <QObject>
#include <QString>
#include <QStringList>

namespace vellumo {

class BridgeMethods;

inline constexpr char kLogEntryEvent[] = "log:entry";
// The wire name of several log lines in one message (a JSON array of "log:entry" payloads); the
// pages' bridge module hands them to its "log:entry" subscribers one by one.
inline constexpr char kLogBatchEvent[] = "log:entries";
// The most lines one message carries: a page takes one in well under a frame.
inline constexpr int kLogLinesPerMessage = 200;

class PageBridge final : public QObject {
    Q_OBJECT

public:
    // `post` runs a function on the GUI thread (or drops it once the application is gone).
    PageBridge(const BridgeMethods& methods, std::function<void(std::function<void()>)> post,
               QObject* parent = nullptr);

    // GUI thread: called with the view name ("main" of "main:k3f9q:1") of every call, before it
    // runs. A page calls only once it listens to events, so its first call says it is ready.
    void setCallWatcher(std::function<void(const QString& view)> watcher) { watcher_ = std::move(watcher); }

    // GUI thread, after a reply went out: the view and method of the call, and whether that view has
    // no other call waiting for its answer.
    void setAnswerWatcher(std::function<void(const QString& view, const QString& method, bool viewSettled)> watcher) {
        answerWatcher_ = std::move(watcher);
    }

    // GUI thread: sends an event to every page. Log lines wait for the next turn of the event loop
    // and go out then, at most kLogLinesPerMessage in one message and one message a turn, so under a
    // flood the pages (and whatever else the event loop serves) get their turns in between: one
    // line as "log:entry" as ever, several as kLogBatchEvent with a JSON array of the lines'
    // payloads. Everything else that goes out (an event of another name, a reply) sends every
    // waiting line first, so the pages see every message in the order it was made.
    void postEvent(const QString& name, const QString& payloadJson);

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
    struct Pending {
        QString callId;
        QString method;
    };
    void settle(std::uint64_t token, bool ok, const QString& resultJson);
    void sendReply(const QString& callId, bool ok, const QString& resultJson);
    // Sends the waiting lines: all of them, or at most one message's worth.
    void flushLogs();
    void sendLogMessage();
    void sendLogsOfThisTurn();

    const BridgeMethods& methods_;
    std::function<void(std::function<void()>)> post_;
    // GUI thread only. Keyed by a token of our own: a page's id is not ours to trust as unique.
    std::map<std::uint64_t, Pending> pending_;
    std::map<QString, int> pendingByView_;
    std::function<void(const QString&, const QString&, bool)> answerWatcher_;
    std::deque<QString> logLines_;  // payloads of the log lines not sent yet, oldest first
    bool logTurnPosted_ = false;    // a turn of the event loop will send some of them
    std::uint64_t nextToken_ = 0;
    QString closedWith_;  // the error every call gets once the application closes
    std::function<void(const QString& view)> watcher_;
};

}  // namespace vellumo
