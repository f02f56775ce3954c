/*
 * Checks the adjustments of layout and font that LanguageAdjustments returns for a window name and
 * a language index. The tests take the list for one window and language, pick the entry of one
 * control out of it with Find, and compare its optional left, width and point size and its Chinese
 * face flag. A null answer from Find is a result too: it means that the language leaves the
 * control as it is. The last test stands apart, as it starts a graphical application and checks
 * the Chinese face against the installed fonts.
 */
#include "texts/LanguageLayout.h"

#include <QFontDatabase>
#include <QGuiApplication>

#include <gtest/gtest.h>

#include <algorithm>

using vellimar::LanguageAdjustments;
using vellimar::LayoutAdjustment;

namespace {

// The font test below sorts these names by prefix, so a name added here must also fall under the
// right Chinese point size there.
const QStringList Windows = {"TForm1a", "TForm1b", "TForm2a", "TForm3a", "TForm3b", "TForm3c", "TForm4a", "TForm4b"};

// Gives the first entry for the control, or null when there is none. The tests pass an empty
// control name to get the window's own font. The deleted overload below makes a call on a
// temporary list fail to compile, since the returned pointer would dangle once that list is gone.
const LayoutAdjustment* Find(const std::vector<LayoutAdjustment>& list, const QString& control)
{
    auto it = std::find_if(list.begin(), list.end(), [&](const LayoutAdjustment& a) { return a.control == control; });
    return it == list.end() ? nullptr : &*it;
}
// The answer points into the list, so the list must outlive it.
const LayoutAdjustment* Find(std::vector<LayoutAdjustment>&&, const QString&) = delete;

TEST(LanguageLayout, EnglishAndUnknownLanguagesChangeNothing)
{
    for (const QString& window : Windows) {
        // The language indices with a file run from 0 to 5, so 6 and -1 lie just outside at either
        // end.
        for (int language : {0, 6, -1})
            EXPECT_TRUE(LanguageAdjustments(window, language).empty()) << window.toStdString() << " " << language;
    }
}

TEST(LanguageLayout, ChineseSwitchesEveryWindowFont)
{
    for (const QString& window : Windows) {
        const auto list = LanguageAdjustments(window, 4);
        const LayoutAdjustment* own = Find(list, "");
        // ASSERT leaves the test on null, which the following lines would otherwise dereference.
        ASSERT_NE(own, nullptr) << window.toStdString();
        EXPECT_TRUE(own->chineseFace);
        // For example, TForm3b expects 10 points, while TForm1a and TForm2a expect 9.
        const int expected = window.startsWith("TForm3") || window.startsWith("TForm4") ? 10 : 9;
        EXPECT_EQ(own->pointSize, expected) << window.toStdString();
    }
}

TEST(LanguageLayout, MainWindowButtonsKeepTheirSizeUnderChinese)
{
    const auto list = LanguageAdjustments("TForm1a", 4);
    for (const char* label : {"DriveLabel", "Label1a", "Label2a", "Label3a", "BrowseLabel"}) {
        const LayoutAdjustment* a = Find(list, label);
        ASSERT_NE(a, nullptr) << label;
        EXPECT_EQ(a->pointSize, 9);
    }
    for (const char* label : {"Button1Label", "Button2Label"}) {
        const LayoutAdjustment* a = Find(list, label);
        ASSERT_NE(a, nullptr) << label;
        EXPECT_TRUE(a->chineseFace);
        // An unset size is not the same as 9: the entry changes the face only.
        EXPECT_FALSE(a->pointSize.has_value());
    }
    // A control without adjustments has no entry at all, rather than one with nothing set.
    EXPECT_EQ(Find(list, "Label1b"), nullptr);
}

TEST(LanguageLayout, ModeDialog)
{
    for (const char* check : {"Check1", "Check2"}) {
        const auto list = LanguageAdjustments("TForm1b", 2);
        const LayoutAdjustment* french = Find(list, check);
        ASSERT_NE(french, nullptr);
        EXPECT_EQ(french->left, 60);
        EXPECT_EQ(french->width, 260);
        EXPECT_EQ(french->pointSize, 10);
        EXPECT_FALSE(french->chineseFace);
    }
    // Under Chinese the Continue label keeps its own font.
    const auto chinese = LanguageAdjustments("TForm1b", 4);
    EXPECT_EQ(Find(chinese, "Button1Label"), nullptr);
}

TEST(LanguageLayout, AboutLinksMoveUnderChinese)
{
    const auto list = LanguageAdjustments("TForm2a", 4);
    const std::pair<const char*, int> lefts[] = {
        {"HomePageLabel1", 228}, {"HomePageLabel2", 264}, {"SupportLabel1", 204}, {"SupportLabel2", 264}};
    for (const auto& [control, left] : lefts) {
        const LayoutAdjustment* a = Find(list, control);
        ASSERT_NE(a, nullptr) << control;
        EXPECT_EQ(a->left, left) << control;
        EXPECT_EQ(a->pointSize, 9) << control;
        EXPECT_TRUE(a->chineseFace);
    }
}

TEST(LanguageLayout, NoticeCheckBox)
{
    struct Row { int language; int left; std::optional<int> width; std::optional<int> size; };
    for (const char* window : {"TForm4a", "TForm4b"}) {
        // The optionals are compared as they are, so nullopt demands that the entry leaves the
        // value unset. Language 3 moves the box to 64 with width 240 and sets no size, whereas
        // language 4 moves it to 90, sets 9 points and no width.
        for (const Row& row : {Row{1, 30, 280, std::nullopt}, Row{3, 64, 240, std::nullopt}, Row{4, 90, std::nullopt, 9}}) {
            const auto list = LanguageAdjustments(window, row.language);
            const LayoutAdjustment* a = Find(list, "Check1");
            ASSERT_NE(a, nullptr) << window << " " << row.language;
            EXPECT_EQ(a->left, row.left);
            EXPECT_EQ(a->width, row.width);
            EXPECT_EQ(a->pointSize, row.size);
        }
        // The Russian box takes the Italian place; the French notice keeps the box and shrinks its text.
        const auto russian = LanguageAdjustments(window, 5);
        const LayoutAdjustment* box = Find(russian, "Check1");
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->left, 30);
        const auto french = LanguageAdjustments(window, 2);
        EXPECT_EQ(Find(french, "Check1"), nullptr);
    }
}

TEST(ChineseFace, IsAnInstalledFaceForSimplifiedChinese)
{
    // The font database needs a graphical application; the offscreen platform serves without a display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // QGuiApplication keeps a reference to argc and uses argv for as long as it lives, so both are
    // declared before it and outlive it.
    int argc = 1;
    char name[] = "vellimar_texts_tests";
    char* argv[] = {name, nullptr};
    QGuiApplication app(argc, argv);

    const QString face = vellimar::ChineseFaceName();
    ASSERT_TRUE(QFontDatabase::families().contains(face, Qt::CaseInsensitive)) << face.toStdString();
    EXPECT_TRUE(QFontDatabase::writingSystems(face).contains(QFontDatabase::SimplifiedChinese)) << face.toStdString();
}

} // namespace
