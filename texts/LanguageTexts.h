// The texts of the user interface, read from one INI-style language file. Every lookup carries
// its own English default, so the program is complete without any file.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <vector>

namespace vellimar {

// The maker's ownership notice: the default of [About] Copyright and the line of the About dialog.
inline constexpr char DefaultCopyrightUtf8[] = u8"\u00A9 2008-2026 Qarnwell Software";
inline const QString DefaultCopyright = QString::fromUtf8(DefaultCopyrightUtf8);

class LanguageTexts {
public:
    LanguageTexts() = default;

    // Reads `dataFolder`/Languages/<LanguageFileName(languageIndex)> whole. A missing or unreadable
    // file gives an empty store.
    static LanguageTexts Load(const QString& dataFolder, int languageIndex);
    // Parses the bytes of a language file (encoding chosen by byte-order mark, else the locale's).
    static LanguageTexts FromBytes(const QByteArray& bytes);

    // The value of the first matching key in the first matching section (case ignored), or
    // `defaultText` when either is missing. An empty value is a value.
    QString ReadString(const QString& section, const QString& key, const QString& defaultText) const;

    bool Empty() const { return sections_.empty(); }

private:
    struct Section {
        QString name;
        QStringList lines; // trimmed lines of the section, in file order
    };
    std::vector<Section> sections_;
};

// "English.lng", "Italiano.lng", "French.lng", "German.lng", "Chinese.lng", "Russian.lng"
// for 0..5; every other index is English.
QString LanguageFileName(int languageIndex);

} // namespace vellimar
