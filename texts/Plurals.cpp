/*
 * Picks the plural category of a count from its language index and names the key suffix for that
 * category.
 */
#include "texts/Plurals.h"

namespace vellimar {

namespace {
constexpr int French = 2;
constexpr int Chinese = 4;
constexpr int Russian = 5;
} // namespace

// The sign is dropped in unsigned arithmetic, so even the smallest 64-bit value has a magnitude
// without overflow.
PluralCategory PluralCategoryOf(int languageIndex, std::int64_t count)
{
    // The rules speak of the absolute value; a count is never negative, but a sign changes nothing.
    const std::uint64_t n = count < 0 ? 0 - static_cast<std::uint64_t>(count) : static_cast<std::uint64_t>(count);
    switch (languageIndex) {
    case French:
        return n <= 1 ? PluralCategory::One : PluralCategory::Other;
    case Chinese:
        return PluralCategory::Other;
    // The last digit decides, except for 11 to 14: 21 is One and 22 Few, while 11, 12 and 112 are
    // Many, as are 5 and 20.
    case Russian: {
        const std::uint64_t last = n % 10;
        const std::uint64_t lastTwo = n % 100;
        if (last == 1 && lastTwo != 11)
            return PluralCategory::One;
        if (last >= 2 && last <= 4 && (lastTwo < 12 || lastTwo > 14))
            return PluralCategory::Few;
        return PluralCategory::Many;
    }
    default: // English, Italian, German
        return n == 1 ? PluralCategory::One : PluralCategory::Other;
    }
}

// Must list exactly what PluralCategoryOf can return for the same index; French shares the default
// pair, since only its boundary differs.
std::vector<PluralCategory> PluralCategoriesOf(int languageIndex)
{
    switch (languageIndex) {
    case Chinese:
        return {PluralCategory::Other};
    case Russian:
        return {PluralCategory::One, PluralCategory::Few, PluralCategory::Many};
    default:
        return {PluralCategory::One, PluralCategory::Other};
    }
}

const char* PluralSuffix(PluralCategory category)
{
    switch (category) {
    case PluralCategory::One: return "one";
    case PluralCategory::Few: return "few";
    case PluralCategory::Many: return "many";
    // Leaves the switch for the shared return, which also covers a value outside the enumeration.
    case PluralCategory::Other: break;
    }
    return "other";
}

} // namespace vellimar
