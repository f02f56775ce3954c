// Every text the windows show, by section and key, with its built-in English default. This table is
// the one list of texts: windows take their defaults from it and the shipped language files are
// checked against it.
#pragma once

#include <QString>

#include <cstdint>
#include <vector>

namespace vellimar {

class LanguageTexts;

struct TextKey {
    const char* section;
    const char* key;
    const char* defaultText; // UTF-8
};

// In the order of the language files.
const std::vector<TextKey>& AllTextKeys();

// The entry of `section`/`key` (exact spelling as in the table), or nullptr.
const TextKey* FindTextKey(const char* section, const char* key);

// The default of `section`/`key` from the table; empty when the table has no such text.
QString DefaultText(const char* section, const char* key);

// `texts.ReadString(section, key, <default from the table>)`.
QString TextFor(const LanguageTexts& texts, const char* section, const char* key);

// A text that holds a count (%1) and takes the plural form of its language. The language files
// hold one key per form, "<key>_one", "<key>_few", "<key>_many", "<key>_other" as the language's
// rule needs (texts/Plurals.h); the plain key of the table above is the English "other" form and
// stays the fallback of a file that has no forms.
struct CountedTextKey {
    const char* section;
    const char* key;
    const char* oneDefault; // UTF-8, the English form for one; DefaultText(section, key) is "other"
};

const std::vector<CountedTextKey>& CountedTextKeys();

// The text of `section`/`key` for `count`, %1 filled in: the form of the count's category from the
// file; else the plain key from the file; else the built-in English form for the count.
QString CountedTextFor(const LanguageTexts& texts, int languageIndex, const char* section, const char* key,
                       std::int64_t count);

} // namespace vellimar
