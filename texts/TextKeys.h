// Every text the windows show, by section and key, with its built-in English default. This table is
// the one list of texts: windows take their defaults from it and the shipped language files are
// checked against it.
#pragma once

#include <QString>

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

} // namespace vellimar
