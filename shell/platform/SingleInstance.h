// One copy of the program per user. The first copy takes a per-user lock and then listens on a
// per-user local channel beside it; a later copy finds the lock taken, sends the wake-up request
// ("VLRestore" with 1034, followed by the later copy's arguments) over the channel and leaves
// without showing a window once the running copy has answered. The lock decides who is first, so two copies started at the same moment
// never both listen.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>

class QLocalServer;
class QLockFile;

namespace vellimar {

inline constexpr char RestoreMessageName[] = "VLRestore";
inline constexpr int RestoreMessageParam = 1034;

// The channel of the current user: in $XDG_RUNTIME_DIR when set (private to the user), else a
// name in the temporary folder that carries the user id. On Windows a pipe named after the user.
QString DefaultInstanceChannel();

class SingleInstance : public QObject {
    Q_OBJECT
public:
    explicit SingleInstance(QString channel = DefaultInstanceChannel(), QObject* parent = nullptr);
    ~SingleInstance() override;

    enum class Start {
        First,    // this copy runs: it holds the lock (or none can be made) and listens
        Woken,    // a running copy took the wake-up request; this one leaves
        NoAnswer, // a running copy holds the lock but did not answer within the wait
    };
    // The decision at start-up. While another copy holds the lock without answering yet (it is
    // starting or ending), asks again until `waitMs` have passed.
    // `arguments` go with the wake-up request to a copy that runs.
    Start Begin(const QStringList& arguments = {}, int waitMs = 10000);

    enum class Claim { Taken, HeldElsewhere, Unavailable };
    // Takes the user's lock once; held until this object goes. A lock left by a copy that
    // crashed is taken over. Unavailable: no lock can be made where the channel lives.
    Claim TakeLock();

    // Sends the wake-up request with `arguments` to the copy that listens; true once that copy
    // has answered.
    bool WakeRunningCopy(int timeoutMs = 500, const QStringList& arguments = {});

    // Starts listening for later copies; a channel left behind by a copy that crashed is taken
    // over. False when the channel cannot be opened (the program then runs without it).
    bool Listen();

    // Stops answering: later copies wait for the lock and then run on their own.
    void StopListening();

    const QString& Channel() const { return channel_; }
    QString LockPath() const;

signals:
    // A later copy asked this one to come to the front, and handed over its arguments.
    void WakeUpRequested(const QStringList& arguments);

private:
    QString channel_;
    std::unique_ptr<QLockFile> lock_;
    QLocalServer* server_ = nullptr;
};

} // namespace vellimar
