// Which language a run speaks: the one named on the command line for that run; else the setting
// "Language" (written by the installer); else, where no such setting exists, the system's language,
// as the installer would have chosen it.
#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace vellimar {

// The first of the user's languages, most preferred first ("ru-RU", "de", "zh-Hans-CN"), that is a
// shipped language; English (0) when none is.
int LanguageIndexForLocales(const QStringList& uiLanguages);

// The language a name stands for: the name of its file ("Russian", "Italiano"), its English name
// ("Italian"), its own name ("Deutsch", "Русский", "中文") or a locale name ("ru", "de_DE"), in any
// letter case; nothing for a name that is none of these.
std::optional<int> LanguageIndexForName(const QString& name);

// The names a user may give, one per language, for messages.
QStringList LanguageNames();

// The setting "Language" where it exists (a value of another type reads as 0, English); else the
// system's languages.
int StartLanguageIndex();

} // namespace vellimar
