// Paths between the window's text and the engine. On Linux the engine takes the file system's own
// bytes (QFile::encodeName). On Windows it takes a drive or image path as UTF-8 and a folder as a
// wide-character path, so that no name is squeezed through the ANSI code page on the way (a desktop
// folder carries the user's name).
#pragma once

#include <QFile>
#include <QString>

#include <filesystem>
#include <string>

namespace vellimar {

inline std::string DrivePathBytes(const QString& drive)
{
#ifdef _WIN32
    return drive.toUtf8().toStdString();
#else
    return QFile::encodeName(drive).toStdString();
#endif
}

inline std::filesystem::path FolderPath(const QString& folder)
{
#ifdef _WIN32
    return std::filesystem::path(folder.toStdWString());
#else
    return std::filesystem::path(QFile::encodeName(folder).toStdString());
#endif
}

inline QString FolderText(const std::filesystem::path& folder)
{
#ifdef _WIN32
    return QString::fromStdWString(folder.wstring());
#else
    return QFile::decodeName(QByteArray::fromStdString(folder.string()));
#endif
}

} // namespace vellimar
