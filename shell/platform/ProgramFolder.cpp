/*
 * Finds the folder with the program's data by trying places relative to the executable first and
 * the fixed installed path last. The result ends in a separator, so callers can append a file name
 * directly, as main does for the window icon.
 */
#include "shell/platform/ProgramFolder.h"

#include <QDir>
#include <QFileInfo>

#ifndef VELLIMAR_INSTALLED_DATA_DIR
#define VELLIMAR_INSTALLED_DATA_DIR "/usr/local/share/vellimar"
#endif
#ifndef VELLIMAR_DATA_DIR_FROM_BIN
#define VELLIMAR_DATA_DIR_FROM_BIN "../share/vellimar"
#endif

namespace vellimar {

bool HoldsProgramData(const QString& folder)
{
    // One of the three is enough, so a folder with only part of the data still counts.
    const QDir dir(folder);
    return dir.exists(QStringLiteral("Languages")) || dir.exists(QStringLiteral("skin")) ||
           dir.exists(QStringLiteral("Find.gif"));
}

QString WithTrailingSlash(const QString& folder)
{
#ifdef _WIN32
    if (folder.endsWith(QLatin1Char('\\')))
        return folder;
#endif
    return folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/');
}

QString FindProgramFolder(const QString& executableFolder)
{
    const QDir bin(executableFolder);
    const QString candidates[] = {
#ifdef _WIN32
        bin.path(),                                                     // beside the program
#endif
        bin.filePath(QStringLiteral("../data")),                        // build tree
        bin.filePath(QStringLiteral(VELLIMAR_DATA_DIR_FROM_BIN)),       // installed, moved as a whole
        QStringLiteral(VELLIMAR_INSTALLED_DATA_DIR),                    // installed
    };
    for (const QString& candidate : candidates) {
        if (HoldsProgramData(candidate))
            return WithTrailingSlash(QDir::cleanPath(QFileInfo(candidate).absoluteFilePath()));
    }
    // With no match the installed path is returned all the same, never an empty string;
    // HoldsProgramData on the result tells the two cases apart.
    return WithTrailingSlash(QStringLiteral(VELLIMAR_INSTALLED_DATA_DIR));
}

} // namespace vellimar
