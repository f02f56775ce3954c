/*
 * Checks how the bytes of a language file are decoded, parsed and looked up, and how a language
 * index chooses the file. The parsing rules sit in one table, whose rows hold the raw bytes, the
 * section and key to ask for and the text expected back. The parameterised test sends each row
 * through FromBytes and ReadString without touching the disk. The load tests go through real files
 * instead, with a temporary folder as the data folder.
 */
#include "texts/LanguageTexts.h"

#include <QStringEncoder>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using vellimar::LanguageFileName;
using vellimar::LanguageTexts;

namespace {

// Encodes the text in the given byte order, with a byte order mark in front only if withMark is
// set, so the table can offer the same text with and without one.
QByteArray Utf16(const QString& text, QStringConverter::Encoding encoding, bool withMark)
{
    QStringEncoder encoder(encoding, withMark ? QStringConverter::Flag::WriteBom : QStringConverter::Flag::Default);
    // The call yields a lazy object; turning it into the returned QByteArray runs the encoding
    // while encoder is still alive.
    return encoder(text);
}

// One row of the table. The name also ends up in the test's name, so it must be unique and made of
// letters, digits and underscores.
struct FileCase {
    const char* name;
    QByteArray bytes;
    const char* section;
    const char* key;
    QString expected; // what the lookup with default "DEFAULT" gives
};

// No file in the table holds this as a value, so getting it back shows that the lookup found
// nothing.
const QString Default = QStringLiteral("DEFAULT");

std::vector<FileCase> FileCases()
{
    const QString russian = QStringLiteral("[Drive]\r\nSelect=\u0412\u044b\u0431\u0435\u0440\u0438\u0442\u0435 \u0434\u0438\u0441\u043a\r\n");
    // The same words as the value inside the text above; the two have to change together.
    const QString russianValue = QStringLiteral("\u0412\u044b\u0431\u0435\u0440\u0438\u0442\u0435 \u0434\u0438\u0441\u043a");
    // A QByteArray built from a plain literal ends at the first zero byte, which is why the UTF-16
    // rows come from the helper. A hex escape swallows all hex digits that follow it: in the UTF-8
    // rows an h or a bracket ends it, but a letter from a to f would need the literal split. The
    // row without a mark computes its expected text with fromLocal8Bit, so it holds under whatever
    // locale the test runs in.
    return {
        {"lower_case_section_blanks_around_equals", "[drive]\r\nselect = Choose a drive\r\n", "Drive", "Select",
         QStringLiteral("Choose a drive")},
        {"empty_value_is_a_value", "[Drive]\r\nFound=\r\n", "Drive", "Found", QStringLiteral("")},
        {"empty_value_with_blanks", "[Drive]\r\nFound =   \r\n", "Drive", "Found", QStringLiteral("")},
        {"missing_key", "[Drive]\r\nFound=F\r\n", "Drive", "Select", Default},
        {"missing_section", "[Buttons]\r\nSelect=S\r\n", "Drive", "Select", Default},
        {"utf16le_with_mark", Utf16(russian, QStringConverter::Utf16LE, true), "Drive", "Select", russianValue},
        {"utf16be_with_mark", Utf16(russian, QStringConverter::Utf16BE, true), "Drive", "Select", russianValue},
        {"utf16le_without_mark_is_not_utf16", Utf16(russian, QStringConverter::Utf16LE, false), "Drive", "Select", Default},
        {"utf8_with_mark_on_the_first_section", "\xEF\xBB\xBF[Drive]\nSelect=W\xC3\xA4hlen\n", "Drive", "Select",
         QStringLiteral("W\u00e4hlen")},
        {"no_mark_is_the_locale_encoding", "[Drive]\nSelect=W\xC3\xA4hlen\n", "Drive", "Select",
         QString::fromLocal8Bit("W\xC3\xA4hlen")},
        {"first_of_two_sections_wins", "[Drive]\nFound=One\n[DRIVE]\nFound=Two\n", "Drive", "Found", QStringLiteral("One")},
        {"second_section_never_reached", "[Drive]\nFound=One\n[Drive]\nSelect=Two\n", "Drive", "Select", Default},
        {"first_of_two_keys_wins", "[Drive]\nFound=One\nFOUND=Two\n", "Drive", "Found", QStringLiteral("One")},
        {"comment_is_skipped", "[Drive]\n;Select=Commented\n  ; Select=Indented\n", "Drive", "Select", Default},
        {"key_without_equals_never_matches", "[Drive]\nSelect\nSelect Choose\n", "Drive", "Select", Default},
        {"lines_before_first_section_ignored", "Select=Early\n[Drive]\nFound=F\n", "Drive", "Select", Default},
        {"cr_only_line_ends", "[Drive]\rSelect=A\rFound=B\r", "Drive", "Found", QStringLiteral("B")},
        {"lf_line_ends_and_no_final_end", "[Help]\nHelp=H\n[Drive]\nFound=B", "Drive", "Found", QStringLiteral("B")},
        {"value_may_hold_equals", "[Drive]\nSelect=a = b\n", "Drive", "Select", QStringLiteral("a = b")},
        {"quotes_are_kept", "[Scribbet]\nMessage1=It\"s \"Sign\"!\n", "Scribbet", "Message1",
         QStringLiteral("It\"s \"Sign\"!")},
        {"tabs_and_blanks_trimmed", "\t[ Drive ]\t\n\tSelect\t=\tX Y\t\n", "Drive", "Select", QStringLiteral("X Y")},
        {"empty_file", "", "Drive", "Select", Default},
    };
}

// GoogleTest finds this by its argument type and prints the row's name; without it a failure would
// show the raw bytes of the struct.
void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

class LanguageFile : public ::testing::TestWithParam<FileCase> {};

TEST_P(LanguageFile, Lookup)
{
    const FileCase& c = GetParam();
    const QString value =
        LanguageTexts::FromBytes(c.bytes).ReadString(QString::fromLatin1(c.section), QString::fromLatin1(c.key), Default);
    // QString counts a null and an empty text as equal, so this comparison cannot tell them apart
    // and the isNull check after it has to.
    EXPECT_EQ(value, c.expected);
    // An empty value reaches the window as an empty text, not as a null one that might be taken for missing.
    EXPECT_FALSE(value.isNull());
}

INSTANTIATE_TEST_SUITE_P(Cases, LanguageFile, ::testing::ValuesIn(FileCases()),
                         [](const ::testing::TestParamInfo<FileCase>& row) { return std::string(row.param.name); });

TEST(LanguageFileName, IndexChoosesFileAndEverythingElseIsEnglish)
{
    EXPECT_EQ(LanguageFileName(0), "English.lng");
    EXPECT_EQ(LanguageFileName(1), "Italiano.lng");
    EXPECT_EQ(LanguageFileName(2), "French.lng");
    EXPECT_EQ(LanguageFileName(3), "German.lng");
    EXPECT_EQ(LanguageFileName(4), "Chinese.lng");
    EXPECT_EQ(LanguageFileName(5), "Russian.lng");
    EXPECT_EQ(LanguageFileName(6), "English.lng");
    EXPECT_EQ(LanguageFileName(-1), "English.lng");
}

TEST(LanguageLoad, NoLanguagesFolderGivesEveryDefault)
{
    QTemporaryDir data;
    ASSERT_TRUE(data.isValid());
    // Index 4 names Chinese.lng, which the empty folder lacks. Load still has to return an object,
    // one without entries, whose lookups all end in the caller's default.
    const LanguageTexts texts = LanguageTexts::Load(data.path(), 4);
    EXPECT_TRUE(texts.Empty());
    EXPECT_EQ(texts.ReadString("Drive", "Select", "Select a drive"), "Select a drive");
}

TEST(LanguageLoad, ReadsTheChosenFileUnderLanguages)
{
    QTemporaryDir data;
    ASSERT_TRUE(data.isValid());
    ASSERT_TRUE(QDir(data.path()).mkdir("Languages"));
    QFile file(data.filePath("Languages/German.lng"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("\xEF\xBB\xBF[Buttons]\r\nFind=Suchen\r\n");
    // Closing writes out what QFile has buffered; Load opens the file on its own and could
    // otherwise find it still empty.
    file.close();

    // The expected Suchen differs from the default Find, so a lookup that fell back would not
    // pass.
    EXPECT_EQ(LanguageTexts::Load(data.path(), 3).ReadString("Buttons", "Find", "Find"), "Suchen");
    // Another index names another file, which is missing here.
    EXPECT_EQ(LanguageTexts::Load(data.path(), 2).ReadString("Buttons", "Find", "Find"), "Find");
}

} // namespace
