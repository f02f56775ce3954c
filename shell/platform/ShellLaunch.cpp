#include "shell/platform/ShellLaunch.h"

#include "chrome/UrlOpener.h"

#include <QCoreApplication>
#include <QProcess>
#include <QUrl>

namespace vellimar {

namespace {
// xdg-open ends within a fraction of a second when it hands the folder on or finds nothing to hand
// it to; one that runs longer runs the file browser itself.
constexpr int kOpenerWaitMs = 1500;
constexpr int kErrorLength = 160;

// The last line the program wrote, without the arguments it repeats (the folder's address, which
// the user is shown anyway and which would take the message's room twice over).
QString LastLine(const QByteArray& output, const QStringList& arguments)
{
    const QStringList lines = QString::fromLocal8Bit(output).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (auto line = lines.crbegin(); line != lines.crend(); ++line) {
        QString text = *line;
        for (const QString& argument : arguments) {
            if (argument.isEmpty())
                continue;
            for (const QString& quoted : {QLatin1Char('\'') + argument + QLatin1Char('\''),
                                          QLatin1Char('"') + argument + QLatin1Char('"'), argument})
                text.replace(quoted, QString());
        }
        text = text.simplified();
        if (!text.isEmpty())
            return text.left(kErrorLength);
    }
    return {};
}
} // namespace

LaunchResult RunOpener(const QString& program, const QStringList& arguments, int waitMs)
{
    // Owned by the application: a program still running when this returns runs on while the window
    // does, and is let go of when it ends.
    auto* process = new QProcess(QCoreApplication::instance());
    process->setStandardOutputFile(QProcess::nullDevice());
    process->start(program, arguments);
    if (!process->waitForStarted()) {
        const QString error = program + QStringLiteral(": ") + process->errorString();
        delete process;
        return {false, error};
    }
    if (!process->waitForFinished(waitMs)) {
        QObject::connect(process, &QProcess::finished, process, &QObject::deleteLater);
        return {true, {}};
    }
    LaunchResult result;
    result.Started = process->exitStatus() == QProcess::NormalExit && process->exitCode() == 0;
    if (!result.Started) {
        result.Error = LastLine(process->readAllStandardError(), arguments);
        if (result.Error.isEmpty())
            result.Error = process->exitStatus() == QProcess::NormalExit
                               ? QStringLiteral("%1: exit status %2").arg(program).arg(process->exitCode())
                               : QStringLiteral("%1: %2").arg(program, process->errorString());
    }
    delete process;
    return result;
}

LaunchResult OpenInFileBrowser(const QString& folder)
{
    const QUrl url = QUrl::fromLocalFile(folder);
#ifdef _WIN32
    return {OpenUrl(url), {}};
#else
    if (UrlOpenerReplaced())
        return {OpenUrl(url), {}};
    return RunOpener(QStringLiteral("xdg-open"), {url.toString(QUrl::FullyEncoded)}, kOpenerWaitMs);
#endif
}

bool OpenDocument(const QString& file)
{
    return OpenUrl(QUrl::fromLocalFile(file));
}

} // namespace vellimar
