// The settings operations on Windows: the current user's registry (RegistryWin32.h), and the
// desktop folder from the shell.
#include "texts/RegistryWin32.h"
#include "texts/Settings.h"

namespace vellimar {

namespace {

bool IsShellFoldersKey(const QString& key)
{
    return key.compare(ShellFoldersKey, Qt::CaseInsensitive) == 0;
}

} // namespace

QString SettingsStorePath()
{
    return QStringLiteral("HKEY_CURRENT_USER\\") + ProductKey;
}

QString RegReadString(RegRoot, const QString& key, const QString& name)
{
    // The shell keeps the desktop folder itself and is asked for it.
    if (IsShellFoldersKey(key) && name.compare(QLatin1String("Desktop"), Qt::CaseInsensitive) == 0)
        return QString::fromStdWString(registry::DesktopFolder());
    return QString::fromStdWString(registry::ReadString(key.toStdWString(), name.toStdWString()));
}

std::int32_t RegReadInteger(RegRoot, const QString& key, const QString& name)
{
    return registry::ReadInteger(key.toStdWString(), name.toStdWString());
}

bool RegReadBool(RegRoot, const QString& key, const QString& name)
{
    return registry::ReadBool(key.toStdWString(), name.toStdWString());
}

void RegWriteBool(RegRoot, const QString& key, const QString& name, bool value)
{
    registry::WriteBool(key.toStdWString(), name.toStdWString(), value);
}

bool RegValueExists(RegRoot, const QString& key, const QString& name)
{
    return registry::ValueExists(key.toStdWString(), name.toStdWString());
}

} // namespace vellimar
