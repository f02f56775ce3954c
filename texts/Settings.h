// The per-user settings store. On Linux a small typed text file under the user's configuration
// folder; on Windows the registry of the current user. Reads never fail: a missing key or value,
// or one of another type, gives the fixed default. Nothing is created by a read.
#pragma once

#include <QString>

#include <cstdint>

namespace vellimar {

enum class RegRoot { CurrentUser };

inline const QString ProductKey = QStringLiteral("SOFTWARE\\Qarnwell\\Vellimar");
inline const QString ShellFoldersKey =
    QStringLiteral("Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders");

QString RegReadString(RegRoot root, const QString& key, const QString& name);
std::int32_t RegReadInteger(RegRoot root, const QString& key, const QString& name);
bool RegReadBool(RegRoot root, const QString& key, const QString& name);
void RegWriteBool(RegRoot root, const QString& key, const QString& name, bool value);
// Whether the value exists at all, of whatever type (a setting nobody ever wrote is absent).
bool RegValueExists(RegRoot root, const QString& key, const QString& name);

// The file that holds the store on this platform (for the notes and for tests).
QString SettingsStorePath();

} // namespace vellimar
