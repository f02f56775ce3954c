#include "shell/platform/SingleInstance.h"

#include <QDir>
#include <QElapsedTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QThread>

#include <algorithm>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace vellimar {

namespace {

QByteArray RequestPrefix()
{
    return QByteArray(RestoreMessageName) + ' ' + QByteArray::number(RestoreMessageParam);
}

// "VLRestore 1034", then each argument in base64 (UTF-8), on one line.
QByteArray RequestLine(const QStringList& arguments)
{
    QByteArray line = RequestPrefix();
    for (const QString& argument : arguments)
        line += ' ' + argument.toUtf8().toBase64();
    return line + '\n';
}

// The arguments of a request line; false when it is no request.
bool ReadRequestLine(QByteArray line, QStringList& arguments)
{
    if (!line.endsWith('\n'))
        return false;
    line.chop(1);
    const QList<QByteArray> words = line.split(' ');
    if (words.size() < 2 || words[0] + ' ' + words[1] != RequestPrefix())
        return false;
    arguments.clear();
    for (qsizetype i = 2; i < words.size(); ++i) {
        const auto decoded = QByteArray::fromBase64Encoding(words[i], QByteArray::AbortOnBase64DecodingErrors);
        if (!decoded)
            return false;
        arguments << QString::fromUtf8(*decoded);
    }
    return true;
}

const QByteArray AnswerLine = QByteArrayLiteral("OK\n");

} // namespace

QString DefaultInstanceChannel()
{
#ifdef _WIN32
    // A local channel is a named pipe, seen by every session of the machine: the user's name (which
    // never holds a backslash) keeps the copies of two users apart. The lock sits in the user's own
    // temporary folder.
    wchar_t user[257] = {};
    DWORD size = 257;
    const QString who = ::GetUserNameW(user, &size) ? QString::fromWCharArray(user) : QStringLiteral("user");
    return QStringLiteral("vellimar-") + who;
#else
    const QString name = QStringLiteral("vellimar-%1").arg(::getuid());
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && QDir(QString::fromLocal8Bit(runtime)).exists())
        return QDir(QString::fromLocal8Bit(runtime)).filePath(name + QStringLiteral(".sock"));
    return name;
#endif
}

SingleInstance::SingleInstance(QString channel, QObject* parent)
    : QObject(parent), channel_(std::move(channel))
{
}

SingleInstance::~SingleInstance()
{
    // The channel closes before the lock goes, so a copy that finds the lock free finds no
    // listener either.
    StopListening();
}

QString SingleInstance::LockPath() const
{
    // A bare channel name lives in the temporary folder (as QLocalServer places it).
    if (QDir::isAbsolutePath(channel_))
        return channel_ + QStringLiteral(".lock");
    return QDir(QDir::tempPath()).filePath(channel_ + QStringLiteral(".lock"));
}

SingleInstance::Claim SingleInstance::TakeLock()
{
    if (!lock_) {
        lock_ = std::make_unique<QLockFile>(LockPath());
        // A running copy holds its lock for as long as it runs, however long that is; only a
        // lock whose process is gone is stale.
        lock_->setStaleLockTime(0);
    }
    if (lock_->isLocked() || lock_->tryLock(0))
        return Claim::Taken;
    return lock_->error() == QLockFile::LockFailedError ? Claim::HeldElsewhere : Claim::Unavailable;
}

SingleInstance::Start SingleInstance::Begin(const QStringList& arguments, int waitMs)
{
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        switch (TakeLock()) {
        case Claim::Taken:
            Listen();
            return Start::First;
        case Claim::Unavailable:
            // Without a lock, the channel alone decides, as well as it can.
            if (WakeRunningCopy(500, arguments))
                return Start::Woken;
            Listen();
            return Start::First;
        case Claim::HeldElsewhere:
            // A copy that is still building its windows answers once its event loop runs: the
            // request waits for that, up to the end of the wait.
            if (WakeRunningCopy(std::max(500, waitMs - int(clock.elapsed())), arguments))
                return Start::Woken;
            break;
        }
        // The holder is starting and not listening yet, or ending and no longer listening.
        if (clock.elapsed() >= waitMs)
            return Start::NoAnswer;
        QThread::msleep(50);
    }
}

bool SingleInstance::WakeRunningCopy(int timeoutMs, const QStringList& arguments)
{
    QElapsedTimer clock;
    clock.start();
    const auto left = [&] { return std::max(0, timeoutMs - int(clock.elapsed())); };
    QLocalSocket socket;
    socket.connectToServer(channel_);
    if (!socket.waitForConnected(timeoutMs))
        return false;
    socket.write(RequestLine(arguments));
    if (!socket.waitForBytesWritten(left()) && socket.bytesToWrite() > 0)
        return false;
    // Woken only when the running copy says so: one that is going away takes no requests.
    while (!socket.canReadLine()) {
        if (left() == 0 || !socket.waitForReadyRead(left()))
            return false;
    }
    const bool answered = socket.readLine() == AnswerLine;
    socket.disconnectFromServer();
    return answered;
}

bool SingleInstance::Listen()
{
    if (!server_) {
        server_ = new QLocalServer(this);
        server_->setSocketOptions(QLocalServer::UserAccessOption);
        connect(server_, &QLocalServer::newConnection, this, [this] {
            while (QLocalSocket* socket = server_->nextPendingConnection()) {
                const auto read = [this, socket] {
                    if (!socket->canReadLine())
                        return;
                    // Answered first: the window may take its time over the arguments.
                    if (QStringList arguments; ReadRequestLine(socket->readLine(), arguments)) {
                        socket->write(AnswerLine);
                        socket->flush();
                        emit WakeUpRequested(arguments);
                    }
                    socket->disconnectFromServer();
                };
                connect(socket, &QLocalSocket::readyRead, this, read);
                connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
                read();
            }
        });
    }
    if (server_->isListening())
        return true;
    // The lock holder is the only copy that listens: whatever is there is left over from a crash.
    // Without the lock, nobody answered WakeRunningCopy, which says the same.
    QLocalServer::removeServer(channel_);
    return server_->listen(channel_);
}

void SingleInstance::StopListening()
{
    if (server_)
        server_->close();
}

} // namespace vellimar
