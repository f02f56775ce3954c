// The dialogs: results, texts and their defaults, the notices' setting, links, language layouts.
#include "chrome/SkinFonts.h"
#include "chrome/UrlOpener.h"
#include "dialogs/Addresses.h"
#include "dialogs/Unit1b.h"
#include "dialogs/Unit2a.h"
#include "dialogs/Unit3a.h"
#include "dialogs/Unit3b.h"
#include "dialogs/Unit3c.h"
#include "dialogs/Unit4.h"
#include "texts/LanguageLayout.h"
#include "texts/LanguageTexts.h"
#include "texts/Settings.h"

#include <QApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QUrlQuery>

#include <functional>
#include <memory>

using namespace vellimar;

namespace {

// Test data directory, handed as the last constructor argument to the dialogs built here. The
// build has to define the macro as a string literal, because QStringLiteral accepts nothing else.
const QString Data = QStringLiteral(VELLIMAR_TEST_DATA_DIR);
// Holds no entries, so dialogs built with it show their built-in English wording whatever language
// number they get. Tests of fonts and positions can therefore change the language without the
// texts changing too.
const LanguageTexts NoTexts;

// Ways to end a showing. Data tables carry them as int and the tests cast back with Close(how).
// Continue, Yes and Ok all click the first button; the separate names only keep the rows readable.
enum class Close { Continue, Yes, No, Ok, Esc, EscFromFocus };

// Runs the dialog modally and closes it from inside its modal loop the way a user would.
int RunModal(SkinnedWindow* dialog, Close how, std::function<void()> whileShown = {})
{
    // The zero timer cannot fire before exec() below starts the event loop, so the body runs with
    // the dialog on screen. The copy of whileShown may hold references to the caller's locals,
    // which stay valid because RunModal returns only after exec() has ended. A failed check inside
    // whileShown leaves only that callback, and the closing step still follows.
    QTimer::singleShot(0, dialog, [=] {
        if (whileShown)
            whileShown();
        switch (how) {
        case Close::Continue:
        case Close::Yes:
        case Close::Ok:
            QTest::mouseClick(dialog->Buttons().at(0)->Label(), Qt::LeftButton);
            break;
        case Close::No:
            QTest::mouseClick(dialog->Buttons().at(1)->A(), Qt::LeftButton, {}, {5, 5});
            break;
        case Close::Esc:
            // Sent to the dialog itself, whichever child has the focus; EscFromFocus covers the
            // path through a child control.
            QTest::keyClick(dialog, Qt::Key_Escape);
            break;
        case Close::EscFromFocus:
            // the key goes to the control that holds the focus in the dialog
            QVERIFY(dialog->focusWidget() && dialog->focusWidget() != dialog);
            // Only reached when a child holds the focus. If the check before it fails, no key is
            // sent and the timer below ends the showing.
            QTest::keyClick(dialog->focusWidget(), Qt::Key_Escape);
            break;
        }
    });
    // The result -1 is neither Accepted (1) nor Rejected (0), so a forced end cannot pass for a
    // real answer. The timer belongs to the dialog and is not stopped when exec() returns:
    // repeated showings of one dialog all have to fit into the five seconds after the first call.
    QTimer::singleShot(5000, dialog, [dialog] { dialog->done(-1); }); // never hang the suite
    return dialog->exec();
}

} // namespace

// Shows each dialog for real, drives it with simulated mouse and key events and then compares its
// result, fields, texts, fonts and geometry. Qt Test calls the slots in order of declaration, runs
// each test once per row of its _data slot, and wraps each of those runs in init() and cleanup().
// Modal dialogs block in exec(), so the input for them is queued on a timer beforehand. Two pieces
// of state are shared: the temporary settings directory and the list of opened links, both renewed
// by init().
class DialogsTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void mode_after_each_way_of_closing_data();
    void mode_after_each_way_of_closing();
    void mode_choice_carries_over_but_mode_starts_at_one();
    void keys_press_the_buttons_data();
    void keys_press_the_buttons();
    void answer_after_each_way_of_closing_data();
    void answer_after_each_way_of_closing();
    void information_message_lines_and_ok();
    void skipped_list_holds_the_names_in_order();
    void notice_writes_its_setting_only_on_ok_with_the_box_ticked_data();
    void notice_writes_its_setting_only_on_ok_with_the_box_ticked();
    void defaults_without_a_language_file();
    void texts_come_from_the_language_file();
    void about_links_open_the_addresses();
    void links_open_by_keys();
    void chinese_fonts_data();
    void chinese_fonts();
    void positions_by_language_data();
    void positions_by_language();

private:
    // Owns the directory that stands in for the user's configuration during one run; deleting the
    // object removes the directory from disk.
    std::unique_ptr<QTemporaryDir> config_;
    // Addresses the dialogs asked to open, in order of the requests, so tests can check them by
    // index.
    std::vector<QUrl> opened_;
};

void DialogsTest::initTestCase()
{
    // Make sure nothing reaches the user's own settings or desktop.
    SetUrlOpener([this](const QUrl& url) {
        // Records the address instead of starting a browser or mail program. The opener captures
        // this, so the test object has to exist as long as links can be opened.
        opened_.push_back(url);
        return true;
    });
}

void DialogsTest::init()
{
    // A new directory for each data row, not just for each test. The notice test depends on it:
    // its rows that expect no settings file come after rows that write one.
    config_ = std::make_unique<QTemporaryDir>();
    QVERIFY(config_->isValid());
    // Has to happen before a test creates a dialog or reads a setting, so that the settings path
    // is looked up under the temporary directory.
    qputenv("XDG_CONFIG_HOME", config_->path().toUtf8());
    // Lets a test count its own links from zero; the expected sizes of 2 and 4 rely on this.
    opened_.clear();
}

void DialogsTest::cleanup()
{
    config_.reset();
}

void DialogsTest::mode_after_each_way_of_closing_data()
{
    QTest::addColumn<bool>("deepSelected");
    // A Close value as int, which spares registering the enum with Qt's meta-type system.
    QTest::addColumn<int>("how");
    QTest::addColumn<int>("mode");
    QTest::newRow("Continue on quick scan") << false << int(Close::Continue) << 1;
    QTest::newRow("Continue on deep scan") << true << int(Close::Continue) << 2;
    // The deep choice counts only once Continue confirms it. Esc leaves Mode at 1 although Check2
    // is selected.
    QTest::newRow("Esc on deep scan") << true << int(Close::Esc) << 1;
    QTest::newRow("Esc from the focused choice") << true << int(Close::EscFromFocus) << 1;
}

void DialogsTest::mode_after_each_way_of_closing()
{
    QFETCH(bool, deepSelected);
    QFETCH(int, how);
    QFETCH(int, mode);
    TForm1b dialog(NoTexts, 0, Data);
    QVERIFY(dialog.Check1->isChecked()); // quick scan preselected at the first showing
    RunModal(&dialog, Close(how), [&] {
        if (deepSelected) {
            // The click goes through the real control, and the next line proves that the two
            // choices exclude each other: selecting Check2 must clear Check1.
            QTest::mouseClick(dialog.Check2, Qt::LeftButton);
            QVERIFY(dialog.Check2->isChecked() && !dialog.Check1->isChecked());
            // EscFromFocus insists on a focused child, so the focus is put on the choice
            // explicitly.
            dialog.Check2->setFocus();
        }
    });
    QCOMPARE(int(dialog.Mode), mode);
}

void DialogsTest::mode_choice_carries_over_but_mode_starts_at_one()
{
    // One dialog object is shown three times on purpose, since the test is about what survives
    // from one showing to the next.
    TForm1b dialog(NoTexts, 0, Data);
    RunModal(&dialog, Close::Continue, [&] { dialog.Check2->setChecked(true); });
    QCOMPARE(int(dialog.Mode), 2);
    // Starts at 0, a value the test never expects, so the comparison fails if the callback does
    // not run.
    int modeWhileShown = 0;
    RunModal(&dialog, Close::Esc, [&] { modeWhileShown = dialog.Mode; });
    // Mode was 2 after the first showing, so reading 1 here proves it is set back when the dialog
    // is shown, not only when it is closed with Esc.
    QCOMPARE(modeWhileShown, 1);
    QVERIFY(dialog.Check2->isChecked());
    QCOMPARE(int(dialog.Mode), 1);
    // Nothing is clicked but Continue. Mode becomes 2 again because Check2 is still selected from
    // the first showing, even after the Esc in between.
    RunModal(&dialog, Close::Continue);
    QCOMPARE(int(dialog.Mode), 2);
}

void DialogsTest::keys_press_the_buttons_data()
{
    QTest::addColumn<QString>("dialog");
    QTest::addColumn<bool>("deep");   // the mode dialog: Down on the first choice first
    QTest::addColumn<int>("button");  // the button Tab is pressed until it has the focus; -1 none
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("result");
    QTest::addColumn<int>("value");   // Mode or Answer afterwards
    // Plain int copies, because the value streamed into a row must have exactly the type of its
    // column.
    const int accepted = QDialog::Accepted;
    const int rejected = QDialog::Rejected;
    QTest::newRow("mode: Tab to Continue, Enter") << "TForm1b" << false << 0 << int(Qt::Key_Return) << accepted << 1;
    QTest::newRow("mode: deep, Tab to Continue, Space") << "TForm1b" << true << 0 << int(Qt::Key_Space) << accepted
                                                        << 2;
    // With -1 no Tab is sent: Enter arrives at the selected choice and must still act as Continue.
    QTest::newRow("mode: deep, Enter on the choice") << "TForm1b" << true << -1 << int(Qt::Key_Return) << accepted
                                                     << 2;
    // The final 0 is a filler. Only TForm1b and TForm3b have a value to compare, so the other
    // dialogs are judged by the result alone.
    QTest::newRow("information: Enter") << "TForm3a" << false << -1 << int(Qt::Key_Return) << accepted << 0;
    QTest::newRow("information: Space") << "TForm3a" << false << -1 << int(Qt::Key_Space) << accepted << 0;
    QTest::newRow("confirmation: Enter is Yes") << "TForm3b" << false << -1 << int(Qt::Key_Return) << accepted << 1;
    // Button 1 is the second button, No. Choosing it ends with Rejected and the answer 2, the same
    // pair for Space and for Enter.
    QTest::newRow("confirmation: Tab to No, Space") << "TForm3b" << false << 1 << int(Qt::Key_Space) << rejected << 2;
    QTest::newRow("confirmation: Tab to No, Enter") << "TForm3b" << false << 1 << int(Qt::Key_Return) << rejected
                                                    << 2;
    QTest::newRow("skipped files: Enter in the list") << "TForm3c" << false << -1 << int(Qt::Key_Return) << accepted
                                                      << 0;
    QTest::newRow("skipped files: Tab to Ok, Space") << "TForm3c" << false << 0 << int(Qt::Key_Space) << accepted
                                                     << 0;
    QTest::newRow("about: Enter") << "TForm2a" << false << -1 << int(Qt::Key_Return) << accepted << 0;
}

// The keyboard alone closes every dialog through its buttons.
void DialogsTest::keys_press_the_buttons()
{
    QFETCH(QString, dialog);
    QFETCH(bool, deep);
    QFETCH(int, button);
    QFETCH(int, key);
    QFETCH(int, result);
    QFETCH(int, value);
    std::unique_ptr<SkinnedWindow> window;
    if (dialog == QLatin1String("TForm1b"))
        window = std::make_unique<TForm1b>(NoTexts, 0, Data);
    else if (dialog == QLatin1String("TForm3a"))
        window = std::make_unique<TForm3a>(NoTexts, 0, Data);
    else if (dialog == QLatin1String("TForm3b"))
        window = std::make_unique<TForm3b>(NoTexts, 0, Data);
    else if (dialog == QLatin1String("TForm3c"))
        window = std::make_unique<TForm3c>(NoTexts, 0, Data);
    else
        window = std::make_unique<TForm2a>(NoTexts, 0, Data);
    // The plain pointer is for the lambda and the casts below; window keeps ownership until the
    // test returns.
    SkinnedWindow* d = window.get();
    // Stays true for rows without a target button, so the check after exec() matters only where
    // Tab was used.
    bool reached = true;
    QTimer::singleShot(0, d, [&] {
        // Focus and key handling need an active window, which the window system may grant only
        // some time after the showing.
        QVERIFY(QTest::qWaitForWindowActive(d));
        if (deep) {
            // The cast holds because deep is set only in rows for TForm1b; a new row must keep to
            // that.
            auto* mode = static_cast<TForm1b*>(d);
            // The first choice has to hold the focus from the start, otherwise Down would not move
            // the selection to the second one.
            QCOMPARE(d->focusWidget(), mode->Check1);
            QTest::keyClick(mode->Check1, Qt::Key_Down);
            QVERIFY(mode->Check2->isChecked());
        }
        if (button >= 0) {
            QWidget* target = d->Buttons().at(std::size_t(button))->Focus();
            // At most four Tabs, so a button missing from the tab order ends the loop instead of
            // keeping it going forever.
            for (int i = 0; i < 4 && d->focusWidget() != target; ++i)
                QTest::keyClick(d->focusWidget(), Qt::Key_Tab);
            // Stored rather than checked on the spot: a failing check would leave the lambda
            // before the key is sent, and the dialog would stay open.
            reached = d->focusWidget() == target;
        }
        // The key goes where a user's key press would land, or to the dialog itself when no child
        // has the focus.
        QTest::keyClick(d->focusWidget() ? d->focusWidget() : d, Qt::Key(key));
        if (d->isVisible())
            d->done(-1); // the key did nothing
    });
    QCOMPARE(d->exec(), result);
    QVERIFY2(reached, "Tab reaches the button");
    // The casts pick the field to compare: a dialog of another class gives null and is skipped.
    if (auto* mode = qobject_cast<TForm1b*>(d))
        QCOMPARE(int(mode->Mode), value);
    if (auto* question = qobject_cast<TForm3b*>(d))
        QCOMPARE(int(question->Answer), value);
}

void DialogsTest::answer_after_each_way_of_closing_data()
{
    QTest::addColumn<int>("how");
    QTest::addColumn<int>("answer");
    QTest::newRow("Yes") << int(Close::Yes) << 1;
    QTest::newRow("No") << int(Close::No) << 2;
    // Esc counts as No: both leave 2 in Answer.
    QTest::newRow("Esc") << int(Close::Esc) << 2;
}

void DialogsTest::answer_after_each_way_of_closing()
{
    QFETCH(int, how);
    QFETCH(int, answer);
    TForm3b dialog(NoTexts, 0, Data);
    RunModal(&dialog, Close::Yes); // a Yes at the previous showing does not carry over
    // Confirms the starting point. With 1 left over from this showing, an expected 2 below can
    // only come from the second one.
    QCOMPARE(int(dialog.Answer), 1);
    dialog.InfoLabel->setText(QStringLiteral("Are you sure you want to cancel operation?"));
    RunModal(&dialog, Close(how));
    QCOMPARE(int(dialog.Answer), answer);
}

void DialogsTest::information_message_lines_and_ok()
{
    TForm3a dialog(NoTexts, 0, Data);
    // The carriage return is the message's own line separator; the label has to turn it into a
    // line feed, as the comparison shows.
    dialog.InfoLabel->setText(QStringLiteral("Deleted files not found.\rAre you want to try deep scan?"));
    QCOMPARE(dialog.InfoLabel->text(),
             QStringLiteral("Deleted files not found.\nAre you want to try deep scan?"));
    QCOMPARE(dialog.InfoLabel->size(), QSize(270, 130)); // the box does not grow with the text
    QCOMPARE(RunModal(&dialog, Close::Ok), int(QDialog::Accepted));
    // The same dialog is used again after an OK, so the Accepted of the first showing must not
    // stick.
    QCOMPARE(RunModal(&dialog, Close::Esc), int(QDialog::Rejected));
}

void DialogsTest::skipped_list_holds_the_names_in_order()
{
    // The order b, a shows that the list does not sort, and the accented name shows that non-ASCII
    // letters survive.
    const QStringList names = {QStringLiteral("DSC_0012.JPG"), QStringLiteral("Été à la mer.jpg"),
                               QStringLiteral("b.jpg"), QStringLiteral("a.jpg")};
    auto dialog = std::make_unique<TForm3c>(NoTexts, 0, Data);
    QVERIFY(dialog->InfoList->toPlainText().isEmpty());
    dialog->AddNames(names);
    // Splitting also rules out a line break after the last name, which would add an empty fifth
    // entry.
    QCOMPARE(dialog->InfoList->toPlainText().split(QLatin1Char('\n')), names);
    QVERIFY(dialog->InfoList->isReadOnly());
    // Esc closes it also while the list holds the focus.
    QCOMPARE(RunModal(dialog.get(), Close::EscFromFocus, [&] {
                 // The list must have the focus by itself on opening; only then does EscFromFocus
                 // send the key through it.
                 QCOMPARE(dialog->focusWidget(), dialog->InfoList);
             }),
             int(QDialog::Rejected));
}

void DialogsTest::notice_writes_its_setting_only_on_ok_with_the_box_ticked_data()
{
    QTest::addColumn<bool>("grenfold");
    QTest::addColumn<bool>("ticked");
    QTest::addColumn<int>("how");
    QTest::addColumn<bool>("written");
    QTest::newRow("Scribbet, ticked, OK") << false << true << int(Close::Ok) << true;
    QTest::newRow("Scribbet, not ticked, OK") << false << false << int(Close::Ok) << false;
    // This Esc goes to the focused check box, while the Grenfold row below sends it to the dialog.
    // Neither way may save the tick.
    QTest::newRow("Scribbet, ticked, Esc") << false << true << int(Close::EscFromFocus) << false;
    QTest::newRow("Grenfold, ticked, OK") << true << true << int(Close::Ok) << true;
    QTest::newRow("Grenfold, not ticked, OK") << true << false << int(Close::Ok) << false;
    QTest::newRow("Grenfold, ticked, Esc") << true << true << int(Close::Esc) << false;
}

void DialogsTest::notice_writes_its_setting_only_on_ok_with_the_box_ticked()
{
    QFETCH(bool, grenfold);
    QFETCH(bool, ticked);
    QFETCH(int, how);
    QFETCH(bool, written);
    std::unique_ptr<TNotice> notice;
    if (grenfold)
        notice = std::make_unique<TForm4b>(NoTexts, 0, Data);
    else
        notice = std::make_unique<TForm4a>(NoTexts, 0, Data);
    QVERIFY(!notice->Check1->isChecked());
    RunModal(notice.get(), Close(how), [&] {
        // The point lies near the left end of the box, at mid height of its 17 pixels; without it
        // the click would land in the middle of the control.
        if (ticked)
            QTest::mouseClick(notice->Check1, Qt::LeftButton, {}, {6, 8});
        QCOMPARE(notice->Check1->isChecked(), ticked);
        // Holds with and without the click, so the box has the focus from the start.
        QCOMPARE(notice->focusWidget(), notice->Check1);
    });
    // Each notice has its own setting. Both are read back to show that ticking one notice leaves
    // the other alone.
    const QString own = grenfold ? QStringLiteral("GrenfoldWindow") : QStringLiteral("ScribbetWindow");
    const QString other = grenfold ? QStringLiteral("ScribbetWindow") : QStringLiteral("GrenfoldWindow");
    // The setting means "show this window": it reads true when absent and false once the user has
    // opted out. For "Scribbet, ticked, OK", ScribbetWindow reads false and GrenfoldWindow still
    // reads true.
    QCOMPARE(RegReadBool(RegRoot::CurrentUser, ProductKey, own), !written);
    QCOMPARE(RegReadBool(RegRoot::CurrentUser, ProductKey, other), true);
    // Without a write no settings file may exist at all, which also shows that the reads above do
    // not create one.
    QCOMPARE(QFile::exists(SettingsStorePath()), written);
}

void DialogsTest::defaults_without_a_language_file()
{
    // A directory that does not exist must load as a set without entries, not as an error, so each
    // text below is the dialog's own default.
    const LanguageTexts none = LanguageTexts::Load(QStringLiteral("/nonexistent"), 0);
    TForm1b mode(none, 0, Data);
    QCOMPARE(mode.InfoLabel->text(), QStringLiteral("Select mode"));
    QCOMPARE(mode.Check1->text(), QStringLiteral("Quick scan"));
    QCOMPARE(mode.Check2->text(), QStringLiteral("Deep scan"));
    QCOMPARE(mode.Button1->Label()->text(), QStringLiteral("Continue"));
    TForm3a info(none, 0, Data);
    QCOMPARE(info.ActionLabel->text(), QStringLiteral("Information"));
    QCOMPARE(info.Button1->Label()->text(), QStringLiteral("Ok"));
    TForm3b confirm(none, 0, Data);
    QCOMPARE(confirm.ActionLabel->text(), QStringLiteral("Confirmation"));
    QCOMPARE(confirm.Button1->Label()->text(), QStringLiteral("Yes"));
    QCOMPARE(confirm.Button2->Label()->text(), QStringLiteral("No"));
    TForm3c skipped(none, 0, Data);
    QCOMPARE(skipped.ActionLabel->text(), QStringLiteral("Information"));
    QCOMPARE(skipped.InfoLabel->text(), QStringLiteral("These files were skipped because damaged:"));
    QCOMPARE(skipped.Button1->Label()->text(), QStringLiteral("Ok"));
    TForm2a about(none, 0, Data);
    QCOMPARE(about.CopyrightLabel->text(), DefaultCopyright);
    QCOMPARE(about.VersionLabel->text(), QStringLiteral("Version: 2.5"));
    QCOMPARE(about.HomePageLabel1->text(), QStringLiteral("Homepage:"));
    QCOMPARE(about.SupportLabel1->text(), QStringLiteral("Support:"));
    QCOMPARE(about.HomePageLabel2->toolTip(), QStringLiteral("Visit to homepage"));
    QCOMPARE(about.SupportLabel2->toolTip(), QStringLiteral("Send letter to support"));
    QCOMPARE(about.SupportLabel2->text(), SupportEmailAddress());
    QCOMPARE(about.Button1->Label()->text(), QStringLiteral("Close"));
    // The caption keeps its right edge at 278 whatever the width of its text.
    QCOMPARE(about.HomePageLabel1->geometry().right() + 1, 278);
    QCOMPARE(about.SupportLabel1->geometry().right() + 1, 278);
    TForm4a scribbet(none, 0, Data);
    // Compared character by character, so a change to the default wording in the dialog needs the
    // same change here.
    QCOMPARE(scribbet.InfoLabel->text(),
             QStringLiteral("Are you have a large family photo archive? So, it is the program for you! "
                            "You may choose any font style, color and size. It\"s easy-to-use: select "
                            "folder, enter text and click \"Sign\"!"));
    QCOMPARE(scribbet.DownloadLabel->text(), QStringLiteral("Download Scribbet now!"));
    QCOMPARE(scribbet.Check1->text(), QStringLiteral("Do not show this window again"));
    QCOMPARE(scribbet.Button1->Label()->text(), QStringLiteral("Ok"));
    TForm4b grenfold(none, 0, Data);
    QCOMPARE(grenfold.InfoLabel->text(),
             QStringLiteral("Did you know that Windows does not remove deleted files, they stays on the "
                            "drive until it is overwritten by another file? Normal file deletion is NOT "
                            "secure!  Are you need a way to keep your private data private?"));
    QCOMPARE(grenfold.DownloadLabel->text(), QStringLiteral("Download Grenfold now!"));
    QCOMPARE(grenfold.Check1->text(), QStringLiteral("Do not show this window again"));
}

void DialogsTest::texts_come_from_the_language_file()
{
    // Covers spaces around the equals sign, which must not end up in the text ("Va bene"), an
    // entry with nothing after the sign, and the same key in two sections.
    const LanguageTexts texts = LanguageTexts::FromBytes(
        "[buttons]\nok = Va bene\nContinue=Avanti\n[Drive]\nMode1=\n"
        "[Scribbet]\nMessage3=Non mostrare\n[Grenfold]\nMessage3=never read\n[About]\nVersion=Versione\n");
    TForm1b mode(texts, 0, Data);
    QCOMPARE(mode.Button1->Label()->text(), QStringLiteral("Avanti"));
    QCOMPARE(mode.Check1->text(), QString()); // an empty entry is a text
    TForm3a info(texts, 0, Data);
    QCOMPARE(info.Button1->Label()->text(), QStringLiteral("Va bene"));
    TForm4b grenfold(texts, 0, Data);
    // The Grenfold notice takes its check box text from the Scribbet section; the entry in its own
    // section is there to prove that it is ignored.
    QCOMPARE(grenfold.Check1->text(), QStringLiteral("Non mostrare"));
    TForm2a about(texts, 0, Data);
    // The file supplies only the caption, and the dialog appends the number after a space. The
    // colon in "Version: 2.5" belongs to the default caption, so it is gone here.
    QCOMPARE(about.VersionLabel->text(), QStringLiteral("Versione 2.5"));
}

void DialogsTest::about_links_open_the_addresses()
{
    TForm2a about(NoTexts, 0, Data);
    // Shown without exec(), so the clicks can be sent directly and no timer is needed.
    about.show();
    QTest::mouseClick(about.HomePageLabel2, Qt::LeftButton, {}, {3, 3});
    QTest::mouseClick(about.SupportLabel2, Qt::LeftButton, {}, {3, 3});
    // Checked before the indexing below, which would otherwise read past the end of the vector.
    QCOMPARE(opened_.size(), size_t(2));
    QCOMPARE(opened_[0], QUrl(HomepageAddress()));
    QCOMPARE(opened_[0].scheme(), QStringLiteral("https"));
    QCOMPARE(opened_[1].scheme(), QStringLiteral("mailto"));
    QCOMPARE(opened_[1].path(), SupportEmailAddress());
    QCOMPARE(QUrlQuery(opened_[1]).queryItemValue(QStringLiteral("subject"), QUrl::FullyDecoded),
             QStringLiteral("Vellimar support"));
    // The space in the subject has to be encoded as %20. In a mailto address a plus sign stands
    // for itself, so mail programs would show it.
    QCOMPARE(opened_[1].toString(QUrl::FullyEncoded),
             QStringLiteral("mailto:") + SupportEmailAddress() + QStringLiteral("?subject=Vellimar%20support"));

    TForm4a scribbet(NoTexts, 0, Data);
    TForm4b grenfold(NoTexts, 0, Data);
    scribbet.show();
    grenfold.show();
    QTest::mouseClick(scribbet.DownloadLabel, Qt::LeftButton);
    QTest::mouseClick(grenfold.DownloadLabel, Qt::LeftButton);
    // Continues the count from above: entries 0 and 1 came from the about dialog, 2 and 3 come
    // from the notices.
    QCOMPARE(opened_.size(), size_t(4));
    QVERIFY(opened_[2].path().startsWith(QStringLiteral("/download/")));
    QVERIFY(opened_[2].path().contains(QStringLiteral("scribbet")));
    QVERIFY(opened_[3].path().startsWith(QStringLiteral("/download/")));
    QVERIFY(opened_[3].path().contains(QStringLiteral("grenfold")));
}

namespace {
// Builds a dialog from the class name in a data row and gives ownership to the caller. A name that
// matches none of the tests yields TForm4b, so a misspelt row is not reported here.
std::unique_ptr<SkinnedWindow> MakeWindow(const QString& windowClass, int language)
{
    if (windowClass == "TForm1b")
        return std::make_unique<TForm1b>(NoTexts, language, Data);
    if (windowClass == "TForm2a")
        return std::make_unique<TForm2a>(NoTexts, language, Data);
    if (windowClass == "TForm3a")
        return std::make_unique<TForm3a>(NoTexts, language, Data);
    if (windowClass == "TForm3b")
        return std::make_unique<TForm3b>(NoTexts, language, Data);
    if (windowClass == "TForm3c")
        return std::make_unique<TForm3c>(NoTexts, language, Data);
    if (windowClass == "TForm4a")
        return std::make_unique<TForm4a>(NoTexts, language, Data);
    return std::make_unique<TForm4b>(NoTexts, language, Data);
}
} // namespace

// Tab reaches the links; Enter or Space opens one and leaves the dialog open, Enter on the button
// still closes it.
void DialogsTest::links_open_by_keys()
{
    TForm2a about(NoTexts, 0, Data);
    bool stillOpen = false;
    QTimer::singleShot(0, &about, [&] {
        QVERIFY(QTest::qWaitForWindowActive(&about));
        // Both links are cast to QWidget* because a braced list in a range-for needs one common
        // element type.
        for (QWidget* link : {static_cast<QWidget*>(about.HomePageLabel2), static_cast<QWidget*>(about.SupportLabel2)}) {
            for (int i = 0; i < 4 && about.focusWidget() != link; ++i)
                QTest::keyClick(about.focusWidget(), Qt::Key_Tab);
            QCOMPARE(about.focusWidget(), link);
            // One link gets Enter and the other Space, so both keys are covered in one pass.
            QTest::keyClick(link, link == about.HomePageLabel2 ? Qt::Key_Return : Qt::Key_Space);
        }
        // Read before the button is pressed, because after that the dialog is closed in any case.
        stillOpen = about.isVisible();
        // Tabs on from the last link until the focus comes round to the button, again with a limit
        // of four.
        for (int i = 0; i < 4 && about.focusWidget() != about.Button1->Focus(); ++i)
            QTest::keyClick(about.focusWidget(), Qt::Key_Tab);
        QTest::keyClick(about.focusWidget(), Qt::Key_Return);
        if (about.isVisible())
            about.done(-1);
    });
    QCOMPARE(about.exec(), int(QDialog::Accepted));
    QVERIFY(stillOpen);
    // Exactly two: each key opened its link once, and Enter on the button opened none.
    QCOMPARE(opened_.size(), size_t(2));
    QCOMPARE(opened_[0], QUrl(HomepageAddress()));
    QCOMPARE(opened_[1].scheme(), QStringLiteral("mailto"));
}

void DialogsTest::chinese_fonts_data()
{
    QTest::addColumn<QString>("window");
    // The Qt object name of the child. The names of button labels, such as Button1Label, are part
    // of what the dialogs must provide.
    QTest::addColumn<QString>("control"); // "" the window itself
    QTest::addColumn<bool>("chinese");    // in the Chinese face
    QTest::addColumn<int>("pixels");      // character height
    QTest::newRow("mode window") << "TForm1b" << "" << true << 12;
    QTest::newRow("mode heading") << "TForm1b" << "InfoLabel" << true << 15;
    QTest::newRow("mode choice") << "TForm1b" << "Check2" << true << 13;
    // The exception among these rows: this label stays in the skin's face at 15 pixels even in
    // Chinese.
    QTest::newRow("mode Continue keeps its font") << "TForm1b" << "Button1Label" << false << 15;
    QTest::newRow("about window") << "TForm2a" << "" << true << 12;
    // The label has the window's 12 pixels, unlike the Close button of the same dialog with 13.
    QTest::newRow("about copyright follows the window") << "TForm2a" << "CopyrightLabel" << true << 12;
    QTest::newRow("about link") << "TForm2a" << "HomePageLabel2" << true << 12;
    QTest::newRow("about Close") << "TForm2a" << "Button1Label" << true << 13;
    QTest::newRow("information window") << "TForm3a" << "" << true << 13;
    QTest::newRow("information message") << "TForm3a" << "InfoLabel" << true << 13;
    QTest::newRow("confirmation No") << "TForm3b" << "Button2Label" << true << 13;
    QTest::newRow("skipped heading") << "TForm3c" << "InfoLabel" << true << 13;
    QTest::newRow("skipped list follows the window") << "TForm3c" << "InfoList" << true << 13;
    QTest::newRow("skipped title") << "TForm3c" << "ActionLabel" << true << 16;
    QTest::newRow("notice window") << "TForm4a" << "" << true << 13;
    QTest::newRow("notice check box") << "TForm4b" << "Check1" << true << 12;
    QTest::newRow("notice link") << "TForm4a" << "DownloadLabel" << true << 13;
}

void DialogsTest::chinese_fonts()
{
    QFETCH(QString, window);
    QFETCH(QString, control);
    QFETCH(bool, chinese);
    QFETCH(int, pixels);
    // The English twin shows that the Chinese face comes from the language and is not simply what
    // the control always uses.
    auto english = MakeWindow(window, 0);
    auto w = MakeWindow(window, 4);
    // findChild searches the whole tree of children, so a control is found however deep it sits; a
    // wrong name gives null and is caught by the check below.
    QWidget* target = control.isEmpty() ? w.get() : w->findChild<QWidget*>(control);
    QWidget* englishTarget = control.isEmpty() ? english.get() : english->findChild<QWidget*>(control);
    QVERIFY(target && englishTarget);
    QCOMPARE(target->font().family(), chinese ? ChineseFaceName() : SkinFaceName());
    QCOMPARE(englishTarget->font().family(), SkinFaceName());
    QCOMPARE(target->font().pixelSize(), pixels);
    // Changing the language alone switches the fonts but not the words: with no language entries
    // the heading keeps its English default.
    if (auto* skipped = dynamic_cast<TForm3c*>(w.get()))
        QCOMPARE(skipped->InfoLabel->text(), QStringLiteral("These files were skipped because damaged:"));
}

void DialogsTest::positions_by_language_data()
{
    QTest::addColumn<QString>("window");
    // The language number given to the constructor; in these rows 0 is English, 1 Italian, 2
    // French, 3 German, 4 Chinese and 5 Russian.
    QTest::addColumn<int>("language");
    QTest::addColumn<QString>("control");
    // Position and size relative to the control's parent widget, as QWidget::geometry() reports
    // them.
    QTest::addColumn<QRect>("geometry");
    QTest::addColumn<int>("pixels");
    QTest::newRow("English mode choice") << "TForm1b" << 0 << "Check1" << QRect(104, 64, 210, 17) << 16;
    // Compared with English, the choice starts 44 pixels further left, is 50 wider and has a
    // smaller font (13 instead of 16), while top and height stay the same.
    QTest::newRow("French mode choice 1") << "TForm1b" << 2 << "Check1" << QRect(60, 64, 260, 17) << 13;
    QTest::newRow("French mode choice 2") << "TForm1b" << 2 << "Check2" << QRect(60, 96, 260, 17) << 13;
    QTest::newRow("English notice box") << "TForm4a" << 0 << "Check1" << QRect(72, 144, 200, 17) << 11;
    QTest::newRow("Italian notice box") << "TForm4a" << 1 << "Check1" << QRect(30, 144, 280, 17) << 11;
    QTest::newRow("German notice box") << "TForm4b" << 3 << "Check1" << QRect(64, 144, 240, 17) << 11;
    QTest::newRow("Chinese notice box") << "TForm4b" << 4 << "Check1" << QRect(90, 144, 200, 17) << 12;
    QTest::newRow("Russian notice box") << "TForm4b" << 5 << "Check1" << QRect(30, 144, 280, 17) << 11;
    QTest::newRow("English Continue") << "TForm1b" << 0 << "Button1Label" << QRect(122, 140, 84, 21) << 15;
    QTest::newRow("Russian mode choice") << "TForm1b" << 5 << "Check2" << QRect(60, 96, 240, 17) << 13;
    QTest::newRow("Russian Continue") << "TForm1b" << 5 << "Button1Label" << QRect(113, 140, 104, 21) << 15;
    QTest::newRow("information message") << "TForm3a" << 3 << "InfoLabel" << QRect(32, 46, 270, 130) << 13;
    // The message box above ends at 46 + 130 = 176, so the button at 194 stays clear of it.
    QTest::newRow("information OK below it") << "TForm3a" << 3 << "Button1Label" << QRect(130, 194, 70, 20) << 13;
    QTest::newRow("German notice text") << "TForm4a" << 3 << "InfoLabel" << QRect(16, 10, 300, 100) << 12;
}

void DialogsTest::positions_by_language()
{
    QFETCH(QString, window);
    QFETCH(int, language);
    QFETCH(QString, control);
    QFETCH(QRect, geometry);
    QFETCH(int, pixels);
    auto w = MakeWindow(window, language);
    QWidget* target = w->findChild<QWidget*>(control);
    // A misspelt control name stops the row here instead of crashing on the null pointer below.
    QVERIFY(target);
    QCOMPARE(target->geometry(), geometry);
    QCOMPARE(target->font().pixelSize(), pixels);
}

// Supplies main(), which creates the QApplication the widgets need and runs the slots. The
// generated moc file is included after it because the Q_OBJECT class is defined in this source
// file and not in a header.
QTEST_MAIN(DialogsTest)
#include "DialogsTest.moc"
