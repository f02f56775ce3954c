// The language of a run: a name from the command line, the user's languages, and the setting.
#include "texts/LanguageChoice.h"
#include "texts/Settings.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <optional>
#include <string>

using vellimar::LanguageIndexForLocales;
using vellimar::LanguageIndexForName;

namespace {

struct NameCase {
    const char* name;
    std::optional<int> index;
};

TEST(LanguageName, NamesEachShippedLanguageAndNothingElse)
{
    const NameCase cases[] = {
        {"English", 0},  {"Italiano", 1},      {"italian", 1},   {"FRENCH", 2},  {"Fran\xC3\xA7" "ais", 2},
        {"German", 3},   {"Deutsch", 3},       {"de", 3},        {"de_AT", 3},   {"Chinese", 4},
        {"zh-Hans-CN", 4}, {"\xE4\xB8\xAD\xE6\x96\x87", 4},      {"Russian", 5}, {"ru_RU", 5},
        {"\xD0\xA0\xD1\x83\xD1\x81\xD1\x81\xD0\xBA\xD0\xB8\xD0\xB9", 5},
        {"en", 0},       {"Klingon", std::nullopt}, {"pt_BR", std::nullopt}, {"", std::nullopt},
        {"5", std::nullopt}, {"C", std::nullopt},
    };
    for (const NameCase& row : cases)
        EXPECT_EQ(LanguageIndexForName(QString::fromUtf8(row.name)), row.index) << row.name;
}

TEST(LanguageOfTheSystem, FirstShippedLanguageOfTheUsersList)
{
    EXPECT_EQ(LanguageIndexForLocales({"ru-RU", "en-US"}), 5);
    EXPECT_EQ(LanguageIndexForLocales({"pt-BR", "de-DE", "en"}), 3); // Portuguese is not shipped
    EXPECT_EQ(LanguageIndexForLocales({"en-GB", "fr-FR"}), 0);       // English chosen first stays
    EXPECT_EQ(LanguageIndexForLocales({"zh-Hant-TW"}), 4);
    EXPECT_EQ(LanguageIndexForLocales({"C"}), 0);
    EXPECT_EQ(LanguageIndexForLocales({}), 0);
}

// The settings store of a user, in a folder of the test's own.
class StartLanguage : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(config_.isValid());
        qputenv("XDG_CONFIG_HOME", config_.path().toUtf8());
        // The user's languages as the system gives them; read once, before anything asks for them.
        qputenv("LANGUAGE", "it:en");
        qputenv("LC_ALL", "it_IT.UTF-8");
    }
    void Store(const char* languageLine)
    {
        ASSERT_TRUE(QDir().mkpath(config_.path() + "/vellimar"));
        QFile file(vellimar::SettingsStorePath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray("[SOFTWARE\\Qarnwell\\Vellimar]\n") + languageLine + "\n");
    }
    QTemporaryDir config_;
};

TEST_F(StartLanguage, WithoutTheSettingTheSystemsLanguage)
{
    EXPECT_EQ(vellimar::StartLanguageIndex(), 1);
    Store("\"ScribbetWindow\"=dword:00000000"); // a store, but no language in it
    EXPECT_EQ(vellimar::StartLanguageIndex(), 1);
}

TEST_F(StartLanguage, TheSettingWinsEvenWhenItSaysEnglish)
{
    Store("\"Language\"=dword:00000000");
    EXPECT_EQ(vellimar::StartLanguageIndex(), 0);
    Store("\"Language\"=dword:00000005");
    EXPECT_EQ(vellimar::StartLanguageIndex(), 5);
}

TEST_F(StartLanguage, ASettingOfAnotherTypeIsEnglishAsBefore)
{
    Store("\"Language\"=\"4\"");
    EXPECT_EQ(vellimar::StartLanguageIndex(), 0);
}

} // namespace
