#include "shell/platform/SingleInstance.h"

#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>

#include <unistd.h>

namespace vellimar {

QString DefaultInstanceChannel()
{
    const QString name = QStringLiteral("vellimar-%1").arg(::getuid());
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && QDir(QString::fromLocal8Bit(runtime)).exists())
        return QDir(QString::fromLocal8Bit(runtime)).filePath(name + QStringLiteral(".sock"));
    return name;
}

SingleInstance::SingleInstance(QString channel, QObject* parent)
    : QObject(parent), channel_(std::move(channel))
{
}

SingleInstance::~SingleInstance()
{
    if (server_)
        server_->close();
}

bool SingleInstance::WakeRunningCopy(int timeoutMs)
{
    QLocalSocket socket;
    socket.connectToServer(channel_);
    if (!socket.waitForConnected(timeoutMs))
        return false;
    socket.write(QByteArray(RestoreMessageName) + ' ' + QByteArray::number(RestoreMessageParam) + '\n');
    socket.waitForBytesWritten(timeoutMs);
    socket.disconnectFromServer();
    if (socket.state() != QLocalSocket::UnconnectedState)
        socket.waitForDisconnected(timeoutMs);
    return true;
}

bool SingleInstance::Listen()
{
    server_ = new QLocalServer(this);
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_->listen(channel_)) {
        // Nobody answered WakeRunningCopy, so what is there is left over from a crash.
        QLocalServer::removeServer(channel_);
        if (!server_->listen(channel_))
            return false;
    }
    connect(server_, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* socket = server_->nextPendingConnection()) {
            const auto read = [this, socket] {
                if (!socket->canReadLine())
                    return;
                const QList<QByteArray> words = socket->readLine().trimmed().split(' ');
                if (words.size() == 2 && words[0] == RestoreMessageName &&
                    words[1] == QByteArray::number(RestoreMessageParam))
                    emit WakeUpRequested();
                socket->disconnectFromServer();
            };
            connect(socket, &QLocalSocket::readyRead, this, read);
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            read();
        }
    });
    return true;
}

} // namespace vellimar
