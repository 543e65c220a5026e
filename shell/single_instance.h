#pragma once
// One running program per data folder: a second start asks the first to bring its main window
// forward and ends, instead of a second copy whose hotkey cannot be had.

#include <functional>

#include <QObject>
#include <QString>

class QLocalServer;

namespace vellumo {

class SingleInstance : public QObject {
public:
    // `key`: what makes two starts the same program (the app-data folder).
    explicit SingleInstance(const QString& key, QObject* parent = nullptr);
    ~SingleInstance() override;

    // True when this process is now the running program: `onAnotherStart` runs on this thread for
    // every later start. False when another one runs; it has been asked to show itself.
    bool claim(std::function<void()> onAnotherStart);
    // Stops answering later starts (the program is ending).
    void release();

    // The local socket's name: in the user's own runtime folder where there is one.
    static QString serverName(const QString& key);

private:
    QString name_;
    QLocalServer* server_ = nullptr;
    std::function<void()> onAnotherStart_;
};

}  // namespace vellumo
