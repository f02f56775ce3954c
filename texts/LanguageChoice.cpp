/*
 * Maps locale names and user-typed names onto the language indexes 0 to 5 that LanguageFileName
 * turns into language files. Both routes search one table: a typed name is compared with the
 * table's names first and goes through the locale lookup only when none fits. At start a stored
 * setting wins, and the system's preference list is consulted only without one.
 */
#include "texts/LanguageChoice.h"

#include "texts/LanguageTexts.h"
#include "texts/Settings.h"

#include <QLocale>

namespace vellimar {

namespace {

struct Language {
    int index;
    QLocale::Language locale;
    const char* englishName;
    const char* ownName; // UTF-8
};

// Each index must agree with the switch in LanguageFileName. "Fran\xC3\xA7" stops before "ais"
// because a hex escape would take the following "a" as another digit.
constexpr Language Languages[] = {
    {0, QLocale::English, "English", "English"},
    {1, QLocale::Italian, "Italian", "Italiano"},
    {2, QLocale::French, "French", "Fran\xC3\xA7" "ais"},
    {3, QLocale::German, "German", "Deutsch"},
    {4, QLocale::Chinese, "Chinese", "\xE4\xB8\xAD\xE6\x96\x87"},
    {5, QLocale::Russian, "Russian", "\xD0\xA0\xD1\x83\xD1\x81\xD1\x81\xD0\xBA\xD0\xB8\xD0\xB9"},
};

std::optional<int> IndexForLocale(const QString& name)
{
    // "C" and "POSIX" name no language; QLocale would take them for English anyway.
    const QLocale locale(name);
    if (locale.language() == QLocale::C || locale.language() == QLocale::AnyLanguage)
        return std::nullopt;
    // Only the language part counts, so "de_AT" and "de_DE" both give 3.
    for (const Language& language : Languages) {
        if (language.locale == locale.language())
            return language.index;
    }
    return std::nullopt;
}

} // namespace

int LanguageIndexForLocales(const QStringList& uiLanguages)
{
    for (const QString& name : uiLanguages) {
        // The test is for a found index, not a nonzero one: "en-US" before "de" gives 0 and ends
        // the search.
        if (const std::optional<int> index = IndexForLocale(name))
            return *index;
    }
    return 0;
}

std::optional<int> LanguageIndexForName(const QString& name)
{
    const QString wanted = name.trimmed();
    if (wanted.isEmpty())
        return std::nullopt;
    for (const Language& language : Languages) {
        const QString fileName = LanguageFileName(language.index).section(QLatin1Char('.'), 0, 0);
        for (const QString& known : {fileName, QString::fromLatin1(language.englishName),
                                     QString::fromUtf8(language.ownName)}) {
            if (known.compare(wanted, Qt::CaseInsensitive) == 0)
                return language.index;
        }
    }
    // A locale name: two or three letters, perhaps with a country or script ("pt_BR", "zh-Hans").
    const QString code = wanted.section(QLatin1Char('_'), 0, 0).section(QLatin1Char('-'), 0, 0);
    // Longer words stop here and never reach QLocale; "pt_BR" passes as "pt" but finds no table
    // row.
    if (code.size() < 2 || code.size() > 3)
        return std::nullopt;
    for (const QChar c : code) {
        if (!c.isLetter() || c.unicode() > 0x7F)
            return std::nullopt;
    }
    return IndexForLocale(wanted);
}

QStringList LanguageNames()
{
    QStringList names;
    for (const Language& language : Languages)
        names << LanguageFileName(language.index).section(QLatin1Char('.'), 0, 0);
    return names;
}

int StartLanguageIndex()
{
    const QString setting = QStringLiteral("Language");
    // Existence is checked first because a stored 0 is a real choice, English. The value is
    // returned without a range check; LanguageFileName reads an unknown index as English.
    if (RegValueExists(RegRoot::CurrentUser, ProductKey, setting))
        return RegReadInteger(RegRoot::CurrentUser, ProductKey, setting);
    return LanguageIndexForLocales(QLocale::system().uiLanguages());
}

} // namespace vellimar
