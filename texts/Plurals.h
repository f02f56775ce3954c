// Plural forms of counted texts, by the rule of each shipped language (the CLDR cardinal rules for
// whole numbers): English, Italian and German tell one from other, French counts 0 and 1 as one,
// Russian has one, few and many, Chinese a single form.
#pragma once

#include <cstdint>
#include <vector>

namespace vellimar {

enum class PluralCategory { One, Few, Many, Other };

// The category of a whole count in the language of `languageIndex` (0 English ... 5 Russian;
// every other index follows English, as its texts do).
PluralCategory PluralCategoryOf(int languageIndex, std::int64_t count);

// The categories a language's whole counts fall into, in the order one, few, many, other.
std::vector<PluralCategory> PluralCategoriesOf(int languageIndex);

// "one", "few", "many", "other": the suffix of a counted text's key ("Partial_few").
const char* PluralSuffix(PluralCategory category);

} // namespace vellimar
