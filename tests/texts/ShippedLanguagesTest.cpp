// The language files shipped with the program, as the programs find them in the build tree.
#include "texts/LanguageTexts.h"
#include "texts/Plurals.h"
#include "texts/TextKeys.h"

#include <QFile>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>

using vellimar::AllTextKeys;
using vellimar::LanguageFileName;
using vellimar::LanguageTexts;
using vellimar::TextKey;

namespace {

// Given to ReadString as the default, so a key the file does not define comes back as this text.
// The control characters at both ends keep it from equalling a real translation.
const QString Missing = QStringLiteral("\x01missing\x01");

TEST(TextKeyTable, NamesEveryTextOnce)
{
    std::set<std::pair<std::string, std::string>> seen;
    for (const TextKey& entry : AllTextKeys()) {
        // insert reports false when the pair was already there. Section and key are compared
        // together, so the same key may stand in two sections.
        EXPECT_TRUE(seen.insert({entry.section, entry.key}).second) << entry.section << " " << entry.key;
        EXPECT_NE(std::string(entry.defaultText), "") << entry.section << " " << entry.key;
    }
    // A fixed total: adding or removing an entry of the table means changing this number too.
    EXPECT_EQ(seen.size(), 81u); // 41 texts of the windows and messages, 40 of the run's own reports
    EXPECT_EQ(seen.count({"Drive", "Message6"}), 0u);
    EXPECT_EQ(seen.count({"Grenfold", "Message3"}), 0u);
    EXPECT_EQ(vellimar::DefaultText("About", "Copyright"), vellimar::DefaultCopyright);
}

// The parameter is the language index, the same number that LanguageFileName and Load take.
class ShippedLanguage : public ::testing::TestWithParam<int> {};

TEST_P(ShippedLanguage, IsUtf8WithMarkAndDefinesEveryKey)
{
    const int index = GetParam();
    // The mark is looked for in the source tree's file, while the keys below are read from the
    // build tree's data folder.
    QFile source(QStringLiteral(VELLIMAR_SOURCE_LANGUAGES_DIR "/") + LanguageFileName(index));
    ASSERT_TRUE(source.open(QIODevice::ReadOnly)) << source.fileName().toStdString();
    EXPECT_TRUE(source.readAll().startsWith("\xEF\xBB\xBF"));

    const LanguageTexts texts = LanguageTexts::Load(QStringLiteral(VELLIMAR_BUILD_DATA_DIR), index);
    // Stops here when nothing was loaded, rather than reporting each key as missing.
    ASSERT_FALSE(texts.Empty());
    for (const TextKey& entry : AllTextKeys()) {
        const QString value = texts.ReadString(entry.section, entry.key, Missing);
        EXPECT_NE(value, Missing) << "[" << entry.section << "] " << entry.key << " missing";
        // A key that is present without a value passes the check above, as an empty string is not
        // the marker.
        EXPECT_FALSE(value.isEmpty()) << "[" << entry.section << "] " << entry.key << " empty";
    }
}

TEST_P(ShippedLanguage, HoldsEveryPluralFormItsRuleNeeds)
{
    const int index = GetParam();
    const LanguageTexts texts = LanguageTexts::Load(QStringLiteral(VELLIMAR_BUILD_DATA_DIR), index);
    for (const vellimar::CountedTextKey& entry : vellimar::CountedTextKeys()) {
        // A set keeps equal texts once, so two categories with the same wording leave it smaller
        // than the list of categories.
        std::set<QString> forms;
        for (vellimar::PluralCategory category : vellimar::PluralCategoriesOf(index)) {
            const QString key = QString::fromLatin1(entry.key) + '_' + vellimar::PluralSuffix(category);
            const QString value = texts.ReadString(entry.section, key, Missing);
            EXPECT_NE(value, Missing) << "[" << entry.section << "] " << key.toStdString() << " missing";
            // The place where the count is put in; a form without it would show no number.
            EXPECT_TRUE(value.contains("%1")) << "[" << entry.section << "] " << key.toStdString();
            forms.insert(value);
        }
        // Each form says its count differently; a copied line would read wrong for some count.
        EXPECT_EQ(forms.size(), vellimar::PluralCategoriesOf(index).size()) << entry.key;
        // The plain key stays for programs and files that know no forms.
        EXPECT_NE(texts.ReadString(entry.section, entry.key, Missing), Missing) << entry.key;
    }
}

// Range leaves out its end, so this runs indices 0 to 5; a further language needs a higher bound.
INSTANTIATE_TEST_SUITE_P(Languages, ShippedLanguage, ::testing::Range(0, 6),
                         [](const ::testing::TestParamInfo<int>& row) {
                             // The file name up to its first dot names the test, so these parts
                             // must differ between languages and suit a GoogleTest name.
                             return LanguageFileName(row.param).section('.', 0, 0).toStdString();
                         });

TEST(ShippedEnglish, HoldsTheBuiltInDefaultsExactly)
{
    const LanguageTexts english = LanguageTexts::Load(QStringLiteral(VELLIMAR_BUILD_DATA_DIR), 0);
    for (const TextKey& entry : AllTextKeys()) {
        // A default text changed in the code must be changed in the English file too, or this
        // fails. A missing key also fails, since the marker differs from the default.
        EXPECT_EQ(english.ReadString(entry.section, entry.key, Missing).toStdString(), std::string(entry.defaultText))
            << "[" << entry.section << "] " << entry.key;
    }
}

TEST(ShippedLanguages, TranslationsAreNotEnglishCopies)
{
    // A copy of the English file under another name would pass the key check above.
    for (int index : {1, 2, 3, 4, 5}) {
        const LanguageTexts texts = LanguageTexts::Load(QStringLiteral(VELLIMAR_BUILD_DATA_DIR), index);
        // Two sample texts stand for the whole file. A missing key would pass here, because the
        // marker is not English either; the key check catches that.
        EXPECT_NE(texts.ReadString("Drive", "Message1", Missing), "Please connect external drive!") << index;
        EXPECT_NE(texts.ReadString("Buttons", "Close", Missing), "Close") << index;
    }
}

} // namespace
