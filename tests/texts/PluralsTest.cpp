// Counted texts: the plural category of a count in each language, and the form a report takes
// from a language file, with its fallbacks.
#include "texts/LanguageTexts.h"
#include "texts/Plurals.h"
#include "texts/TextKeys.h"

#include <gtest/gtest.h>

#include <string>

using vellimar::CountedTextFor;
using vellimar::LanguageTexts;
using vellimar::PluralCategory;
using vellimar::PluralCategoryOf;

namespace {

// These are the indices that LanguageFileName turns into file names, passed on here as the
// language argument.
constexpr int English = 0, Italian = 1, French = 2, German = 3, Chinese = 4, Russian = 5;

// One count in one language and the category it belongs to; the name becomes part of the test's
// name and so must be unique.
struct CategoryCase {
    const char* name;
    int language;
    std::int64_t count;
    PluralCategory category;
};

class PluralRule : public ::testing::TestWithParam<CategoryCase> {};

TEST_P(PluralRule, GivesTheCategoryOfTheCount)
{
    const CategoryCase& row = GetParam();
    EXPECT_EQ(PluralCategoryOf(row.language, row.count), row.category);
}

constexpr PluralCategory One = PluralCategory::One, Few = PluralCategory::Few, Many = PluralCategory::Many,
                         Other = PluralCategory::Other;

// The Russian rows follow the last two digits first: 11 to 14 are Many whatever the last digit, so
// 111 and 112 are Many although 101 is One. Otherwise a final 1 is One, a final 2 to 4 is Few and
// the rest is Many, so 21 is One, 22 and 1004 are Few, and 0 and 5 are Many. French counts 0 as
// One, unlike English, and Chinese puts even 1 in Other.
const CategoryCase CategoryCases[] = {
    {"English_0", English, 0, Other},
    {"English_1", English, 1, One},
    {"English_2", English, 2, Other},
    {"English_21", English, 21, Other},
    {"German_1", German, 1, One},
    {"German_0", German, 0, Other},
    {"Italian_1", Italian, 1, One},
    {"Italian_11", Italian, 11, Other},
    {"French_0_is_one", French, 0, One},
    {"French_1", French, 1, One},
    {"French_2", French, 2, Other},
    {"Russian_1", Russian, 1, One},
    {"Russian_2", Russian, 2, Few},
    {"Russian_4", Russian, 4, Few},
    {"Russian_5", Russian, 5, Many},
    {"Russian_0", Russian, 0, Many},
    {"Russian_11", Russian, 11, Many},
    {"Russian_12", Russian, 12, Many},
    {"Russian_14", Russian, 14, Many},
    {"Russian_21", Russian, 21, One},
    {"Russian_22", Russian, 22, Few},
    {"Russian_101", Russian, 101, One},
    {"Russian_111", Russian, 111, Many},
    {"Russian_112", Russian, 112, Many},
    {"Russian_1004", Russian, 1004, Few},
    {"Chinese_1", Chinese, 1, Other},
    {"Chinese_2", Chinese, 2, Other},
    {"Unknown_language_follows_English", 9, 1, One},
};

INSTANTIATE_TEST_SUITE_P(Cases, PluralRule, ::testing::ValuesIn(CategoryCases),
                         [](const ::testing::TestParamInfo<CategoryCase>& row) { return std::string(row.param.name); });

// Holds the plain key and the three Russian forms but no Partial_other. The fallback test depends
// on that gap, so adding the form here would change what it checks.
const LanguageTexts RussianForms = LanguageTexts::FromBytes(
    "[Drive]\n"
    "Partial=%1 plain\n"
    "Partial_one=%1 one\n"
    "Partial_few=%1 few\n"
    "Partial_many=%1 many\n");

TEST(CountedText, TakesTheFormOfTheCountFromTheFile)
{
    // The category picks the key and the count then replaces %1: 3 is Few, so Partial_few gives "3
    // few".
    EXPECT_EQ(CountedTextFor(RussianForms, Russian, "Drive", "Partial", 1), "1 one");
    EXPECT_EQ(CountedTextFor(RussianForms, Russian, "Drive", "Partial", 3), "3 few");
    EXPECT_EQ(CountedTextFor(RussianForms, Russian, "Drive", "Partial", 11), "11 many");
    EXPECT_EQ(CountedTextFor(RussianForms, Russian, "Drive", "Partial", 21), "21 one");
}

TEST(CountedText, AFormMissingFromTheFileFallsBackToThePlainKey)
{
    // An older file that has only the plain key, and a file whose rule needs a form it lacks.
    const LanguageTexts plainOnly = LanguageTexts::FromBytes("[Drive]\nRenamed=%1 renamed (old file)\n");
    // German asks for the One form at 1 and the Other form at 7; the file has neither, so both
    // counts end at the plain key.
    EXPECT_EQ(CountedTextFor(plainOnly, German, "Drive", "Renamed", 1), "1 renamed (old file)");
    EXPECT_EQ(CountedTextFor(plainOnly, German, "Drive", "Renamed", 7), "7 renamed (old file)");
    // English puts 2 in Other. The few and many forms that the file does hold are no substitute
    // for the absent one.
    EXPECT_EQ(CountedTextFor(RussianForms, English, "Drive", "Partial", 2), "2 plain"); // no Partial_other
}

TEST(CountedText, WithoutAFileTheEnglishFormOfTheCount)
{
    // An object built this way has no entries, so the form and the plain key both miss and the
    // built-in English text answers.
    const LanguageTexts none;
    EXPECT_EQ(CountedTextFor(none, English, "Drive", "Partial", 1).toStdString(),
              "1 photo was damaged or incomplete: it was saved re-encoded from what could be decoded, and is partial.");
    EXPECT_EQ(CountedTextFor(none, English, "Drive", "Partial", 2).toStdString(),
              "2 photos were damaged or incomplete: they were saved re-encoded from what could be decoded, and are "
              "partial.");
    // Russian "few" has no English form of its own: the English rule picks among the English forms.
    EXPECT_EQ(CountedTextFor(none, Russian, "Drive", "RenamedRefused", 1).left(27).toStdString(),
              "1 restored file was saved u");
    // The opening words are enough to tell singular from plural. Russian puts 3 in Few, but the
    // English rule puts the same count in Other, hence "files were".
    EXPECT_EQ(CountedTextFor(none, Russian, "Drive", "RenamedRefused", 3).left(28).toStdString(),
              "3 restored files were saved ");
}

} // namespace
