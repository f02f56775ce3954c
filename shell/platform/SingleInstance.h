// One copy of the program per user. The first copy listens on a per-user local channel; a later
// copy that reaches it sends the wake-up request ("VLRestore" with 1034) and leaves without
// showing a window.
#pragma once

#include <QObject>
#include <QString>

class QLocalServer;

namespace vellimar {

inline constexpr char RestoreMessageName[] = "VLRestore";
inline constexpr int RestoreMessageParam = 1034;

// The channel of the current user: in $XDG_RUNTIME_DIR when set (private to the user), else a
// name in the temporary folder that carries the user id.
QString DefaultInstanceChannel();

class SingleInstance : public QObject {
    Q_OBJECT
public:
    explicit SingleInstance(QString channel = DefaultInstanceChannel(), QObject* parent = nullptr);
    ~SingleInstance() override;

    // When a copy already listens: sends it the wake-up request and answers true. The caller then
    // waits about half a second and exits.
    bool WakeRunningCopy(int timeoutMs = 500);

    // Starts listening for later copies; a channel left behind by a copy that crashed is taken
    // over. False when the channel cannot be opened (the program then runs without it).
    bool Listen();

    const QString& Channel() const { return channel_; }

signals:
    // A later copy asked this one to come to the front.
    void WakeUpRequested();

private:

    QString channel_;
    QLocalServer* server_ = nullptr;
};

} // namespace vellimar
