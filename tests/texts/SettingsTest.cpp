/*
 * Checks the settings store, a text file whose sections and typed values are read and written
 * through functions shaped like those of the Windows registry. The fixture points XDG_CONFIG_HOME
 * and HOME into a temporary folder before a test and puts them back afterwards, which works
 * because the store's path follows the environment at the time of the call. Some tests plant a
 * store with WriteStore and read it through the functions; others write with RegWriteBool and
 * compare the resulting bytes. The desktop folder is the exception, being answered from the user's
 * XDG directories or home folder and not from the store.
 */
#include "texts/Settings.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace vellimar;

namespace {

// Every test gets its own configuration and home folders, so the user's real settings are never read.
class SettingsStore : public ::testing::Test {
protected:
    // Creates the home folder but only names the configuration folder. Tests rely on its absence
    // to show that reading creates nothing.
    void SetUp() override
    {
        ASSERT_TRUE(root_.isValid());
        savedConfig_ = qgetenv("XDG_CONFIG_HOME");
        savedHome_ = qgetenv("HOME");
        // Kept apart from the saved bytes, so that TearDown can unset a variable that was not set
        // before instead of leaving it set to an empty text.
        hadConfig_ = qEnvironmentVariableIsSet("XDG_CONFIG_HOME");
        config_ = root_.filePath("config");
        home_ = root_.filePath("home");
        ASSERT_TRUE(QDir().mkpath(home_));
        qputenv("XDG_CONFIG_HOME", config_.toLocal8Bit());
        qputenv("HOME", home_.toLocal8Bit());
    }
    // Environment changes last for the whole process and would reach later tests. The saved values
    // alone decide what is restored, so a test may change or unset the variables itself, as the
    // first one does.
    void TearDown() override
    {
        if (hadConfig_)
            qputenv("XDG_CONFIG_HOME", savedConfig_);
        else
            qunsetenv("XDG_CONFIG_HOME");
        qputenv("HOME", savedHome_);
    }

    // Plants the store as raw bytes, replacing an earlier one. The folder is made from config_
    // while the file's path comes from the environment, so the two must still agree when this is
    // called. An ASSERT in here leaves only this helper, not the test that called it.
    void WriteStore(const QByteArray& text)
    {
        ASSERT_TRUE(QDir().mkpath(config_ + "/vellimar"));
        QFile file(SettingsStorePath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text);
    }
    // A store that cannot be opened gives an empty array, so a missing store and an empty one look
    // alike to the caller.
    QByteArray ReadStore()
    {
        QFile file(SettingsStorePath());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // GoogleTest builds a new fixture for each test, so each gets its own folder, which is deleted
    // along with the fixture.
    QTemporaryDir root_;
    QString config_;
    QString home_;
    QByteArray savedConfig_;
    QByteArray savedHome_;
    bool hadConfig_ = false;
};

TEST_F(SettingsStore, LivesUnderTheConfigurationFolder)
{
    EXPECT_EQ(SettingsStorePath(), config_ + "/vellimar/settings.conf");
    // Without the variable the path falls back to .config under HOME, and the change counts from
    // the very next call.
    qunsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(SettingsStorePath(), home_ + "/.config/vellimar/settings.conf");
}

TEST_F(SettingsStore, FirstRunReadsDefaultsAndWritesNothing)
{
    // With nothing stored, the integer reads 0, the two window flags read true and the string
    // reads empty. The stored cases below expect the same answers wherever a value is missing or
    // has another type.
    EXPECT_EQ(RegReadInteger(RegRoot::CurrentUser, ProductKey, "Language"), 0);
    EXPECT_TRUE(RegReadBool(RegRoot::CurrentUser, ProductKey, "ScribbetWindow"));
    EXPECT_TRUE(RegReadBool(RegRoot::CurrentUser, ProductKey, "GrenfoldWindow"));
    EXPECT_EQ(RegReadString(RegRoot::CurrentUser, ProductKey, "Language"), "");
    EXPECT_FALSE(QFileInfo::exists(config_)) << "a read created the configuration folder";
}

// A store text with the answers of all four reads. The columns that a row is not about hold what a
// missing value gives: 0, an empty text, true and true.
struct StoredCase {
    const char* name;
    const char* store;
    std::int32_t language;      // RegReadInteger "Language"
    QString languageText;       // RegReadString "Language"
    bool scribbet;              // RegReadBool "ScribbetWindow"
    bool grenfold;              // RegReadBool "GrenfoldWindow"
};

void PrintTo(const StoredCase& c, std::ostream* os) { *os << c.name; }

class StoredValues : public SettingsStore, public ::testing::WithParamInterface<StoredCase> {};

TEST_P(StoredValues, ReadWithTheirTypes)
{
    const StoredCase& c = GetParam();
    WriteStore(c.store);
    // Language is read both as an integer and as a string. A stored value has one type, so the
    // other read must give its missing answer: the string "4" reads as integer 0.
    EXPECT_EQ(RegReadInteger(RegRoot::CurrentUser, ProductKey, "Language"), c.language);
    EXPECT_EQ(RegReadString(RegRoot::CurrentUser, ProductKey, "Language"), c.languageText);
    EXPECT_EQ(RegReadBool(RegRoot::CurrentUser, ProductKey, "ScribbetWindow"), c.scribbet);
    EXPECT_EQ(RegReadBool(RegRoot::CurrentUser, ProductKey, "GrenfoldWindow"), c.grenfold);
}

// The digits of a dword are hexadecimal, so 0000000A reads 10 and ffffffff reads -1 as a signed
// 32-bit number. A stray character, as in 4x, or a number over 32 bits, as 100000000 is, makes the
// value count as another type. A flag is true for an integer other than 0, and also for a value of
// another type, even the string "0". In the expandable string a doubled backslash becomes one and
// an escaped quote a plain one, but %HOME% stays as written.
INSTANTIATE_TEST_SUITE_P(
    Cases, StoredValues,
    ::testing::Values(
        StoredCase{"integer_language", "[SOFTWARE\\Qarnwell\\Vellimar]\n\"Language\"=dword:00000004\n", 4, "", true, true},
        StoredCase{"language_as_string_reads_0", "[SOFTWARE\\Qarnwell\\Vellimar]\n\"Language\"=\"4\"\n", 0, "4", true, true},
        StoredCase{"scribbet_off_grenfold_missing", "[SOFTWARE\\Qarnwell\\Vellimar]\n\"ScribbetWindow\"=dword:00000000\n", 0,
                   "", false, true},
        StoredCase{"bool_stored_as_2_is_true", "[SOFTWARE\\Qarnwell\\Vellimar]\n\"ScribbetWindow\"=dword:00000002\n"
                   "\"GrenfoldWindow\"=dword:0\n", 0, "", true, false},
        StoredCase{"bool_of_another_type_reads_true", "[SOFTWARE\\Qarnwell\\Vellimar]\n\"ScribbetWindow\"=\"0\"\n"
                   "\"GrenfoldWindow\"=hex:00\n", 0, "", true, true},
        StoredCase{"key_and_names_ignore_case", "[software\\qarnwell\\VELLIMAR]\r\n\"language\"=DWORD:0000000A\r\n"
                   "\"scribbetwindow\"=dword:0\r\n", 10, "", false, true},
        StoredCase{"negative_integer", "[SOFTWARE\\Qarnwell\\Vellimar]\n\"Language\"=dword:ffffffff\n", -1, "", true, true},
        StoredCase{"malformed_integer_is_another_type", "[SOFTWARE\\Qarnwell\\Vellimar]\n\"Language\"=dword:4x\n"
                   "\"GrenfoldWindow\"=dword:100000000\n", 0, "", true, true},
        StoredCase{"expandable_string_not_expanded", "[SOFTWARE\\Qarnwell\\Vellimar]\n\"Language\"=expand:\"%HOME%\\\\x \\\"q\\\"\"\n",
                   0, "%HOME%\\x \"q\"", true, true},
        StoredCase{"first_section_of_a_name_wins", "[SOFTWARE\\Qarnwell\\Vellimar]\n\"Language\"=dword:2\n"
                   "[SOFTWARE\\Qarnwell\\Vellimar]\n\"Language\"=dword:3\n\"ScribbetWindow\"=dword:0\n", 2, "", true, true},
        StoredCase{"values_of_another_key_not_read", "[SOFTWARE\\Qarnwell]\n\"Language\"=dword:2\n"
                   "[SOFTWARE\\Qarnwell\\Vellimar\\Sub]\n\"ScribbetWindow\"=dword:0\n", 0, "", true, true}),
    [](const ::testing::TestParamInfo<StoredCase>& row) { return std::string(row.param.name); });

TEST_F(SettingsStore, WriteCreatesTheKeyWithOneValue)
{
    // Neither the store nor its folder exists yet, so this call has to create both.
    RegWriteBool(RegRoot::CurrentUser, ProductKey, "GrenfoldWindow", false);

    EXPECT_FALSE(RegReadBool(RegRoot::CurrentUser, ProductKey, "GrenfoldWindow"));
    EXPECT_TRUE(RegReadBool(RegRoot::CurrentUser, ProductKey, "ScribbetWindow"));
    EXPECT_EQ(RegReadInteger(RegRoot::CurrentUser, ProductKey, "GrenfoldWindow"), 0);
    EXPECT_EQ(RegReadInteger(RegRoot::CurrentUser, ProductKey, "Language"), 0);
    const QByteArray text = ReadStore();
    EXPECT_TRUE(text.contains("[SOFTWARE\\Qarnwell\\Vellimar]\n\"GrenfoldWindow\"=dword:00000000\n")) << text.toStdString();
    // A single dword in the whole file shows that the write did not also store defaults for the
    // values it was not given.
    EXPECT_EQ(text.count("=dword:"), 1);
}

TEST_F(SettingsStore, RewriteReplacesOneValueAndKeepsEverythingElse)
{
    // The text holds what a rewrite could disturb: a comment, a value of the same name under
    // another key, names in other letter case, a value of a type RegWriteBool does not write, and
    // a section after the one being changed.
    const QByteArray before =
        "; kept comment\n"
        "[Software\\Other]\n"
        "\"ScribbetWindow\"=dword:00000001\n"
        "\n"
        "[software\\qarnwell\\vellimar]\n"
        "\"Language\"=\"4\"\n"
        "\"scribbetwindow\"=dword:00000001\n"
        "\"Blob\"=hex:01,02\n"
        "\n"
        "[Last]\n"
        "\"X\"=\"y\"\n";
    WriteStore(before);

    RegWriteBool(RegRoot::CurrentUser, ProductKey, "ScribbetWindow", false);
    RegWriteBool(RegRoot::CurrentUser, ProductKey, "GrenfoldWindow", false);

    // ScribbetWindow changes in place and keeps its stored spelling. GrenfoldWindow is new to the
    // key and goes after the key's last value, before the blank line; placed any later it would
    // belong to the next section.
    const QByteArray after =
        "; kept comment\n"
        "[Software\\Other]\n"
        "\"ScribbetWindow\"=dword:00000001\n"
        "\n"
        "[software\\qarnwell\\vellimar]\n"
        "\"Language\"=\"4\"\n"
        "\"scribbetwindow\"=dword:00000000\n"
        "\"Blob\"=hex:01,02\n"
        "\"GrenfoldWindow\"=dword:00000000\n"
        "\n"
        "[Last]\n"
        "\"X\"=\"y\"\n";
    EXPECT_EQ(ReadStore().toStdString(), after.toStdString());
    EXPECT_FALSE(RegReadBool(RegRoot::CurrentUser, ProductKey, "ScribbetWindow"));
    EXPECT_TRUE(RegReadBool(RegRoot::CurrentUser, "Software\\Other", "ScribbetWindow"));
    EXPECT_EQ(RegReadString(RegRoot::CurrentUser, ProductKey, "Language"), "4");
    // The rewrite went through a temporary file that was renamed over the store: nothing else is left.
    EXPECT_EQ(QDir(config_ + "/vellimar").entryList(QDir::Files | QDir::Hidden), QStringList{"settings.conf"});
}

TEST_F(SettingsStore, DesktopComesFromTheUserDirsNotFromTheStore)
{
    // This is a decoy under the very key asked for below: if the store were consulted, its path
    // would come back.
    WriteStore("[Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders]\n\"Desktop\"=\"C:\\\\Stored\"\n");
    // WriteStore has already created the configuration folder, which this file needs because QFile
    // creates no folders.
    QFile dirs(config_ + "/user-dirs.dirs");
    ASSERT_TRUE(dirs.open(QIODevice::WriteOnly));
    // $HOME stands in the file literally and must be expanded with the fixture's home. The comment
    // and the documents entry have to be passed over on the way to the desktop entry.
    dirs.write("# written by xdg-user-dirs-update\nXDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n"
               "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n");
    dirs.close();

    EXPECT_EQ(RegReadString(RegRoot::CurrentUser, ShellFoldersKey, "Desktop"), home_ + "/Schreibtisch");
    // Letter case does not matter here either, in the key or in the value's name.
    EXPECT_EQ(RegReadString(RegRoot::CurrentUser, ShellFoldersKey.toUpper(), "desktop"), home_ + "/Schreibtisch");
}

TEST_F(SettingsStore, DesktopFallsBackToAnExistingDesktopFolderOnly)
{
    // The home folder exists but has no Desktop in it, so the answer is empty rather than a path
    // to nothing. Once the folder is made, the same call finds it.
    EXPECT_EQ(RegReadString(RegRoot::CurrentUser, ShellFoldersKey, "Desktop"), "");
    ASSERT_TRUE(QDir().mkpath(home_ + "/Desktop"));
    EXPECT_EQ(RegReadString(RegRoot::CurrentUser, ShellFoldersKey, "Desktop"), home_ + "/Desktop");
    EXPECT_FALSE(QFileInfo::exists(config_)) << "a read created the configuration folder";
}

} // namespace
