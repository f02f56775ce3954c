// The chrome every window shares: hover rules of the skin buttons, the drag strip, clicks, keys.
#include "chrome/SkinnedWindow.h"
#include "dialogs/Unit3b.h"
#include "texts/LanguageTexts.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>

using namespace vellimar;

namespace {

// The macro has to expand to a string literal, because QStringLiteral builds its text at compile
// time.
const QString Data = QStringLiteral(VELLIMAR_TEST_DATA_DIR);

// A main window as the shell builds it: four top buttons, Browse, Find and Close, a strip of 80
// rows left of the About button, F1 bound, an edit that can hold the focus.
class MainLikeWindow : public SkinnedWindow {
public:
    // The order of creation is part of the fixture: tab_reaches_every_button_in_order expects the
    // focus to pass through the top buttons, the edit, Button1 and Button2 just as they are made
    // here.
    MainLikeWindow() : SkinnedWindow(Data, QStringLiteral("main.png"), QSize(603, 430), nullptr, Kind::Main)
    {
        TopButton1 = AddButton("TopButton1", {452, 8, 33, 24}, "top_about_a.png", "top_about_b.png");
        TopButton2 = AddButton("TopButton2", {486, 8, 33, 24}, "top_help_a.png", "top_help_b.png");
        TopButton3 = AddButton("TopButton3", {522, 8, 33, 24}, "top_minimize_a.png", "top_minimize_b.png");
        TopButton4 = AddButton("TopButton4", {558, 8, 33, 24}, "top_close_a.png", "top_close_b.png");
        BrowseEdit = new QLineEdit(this);
        BrowseEdit->setGeometry(176, 320, 360, 25);
        // The two lower buttons are made with a second rectangle and a font besides their
        // pictures; the top ones have neither, which is why VerifyState asks for a label before it
        // checks the colour.
        Button1 = AddButton("Button1", {312, 364, 110, 35}, "main_button_a.png", "main_button_b.png",
                            {324, 370, 85, 21}, SkinFont(15));
        Button2 = AddButton("Button2", {432, 364, 110, 35}, "main_button_a.png", "main_button_b.png",
                            {446, 370, 85, 21}, SkinFont(15));
        // The lambda reads ScanActive when it is called, not when it is set, so a test can freeze
        // and release both buttons by changing the flag after the window is built.
        for (SkinButton* b : {TopButton4, Button2})
            b->SetFrozen([this] { return ScanActive; });
        // The strip ends 10 pixels before the control's left edge. TopButton1 starts at 452, so x
        // = 441 still drags and x = 442 does not.
        SetDragStrip(80, TopButton1->A());
    }
    // F1 is counted whatever modifiers are held, and true marks it as dealt with. Other keys go on
    // to the base class, so its own answer to Esc, for one, stays under test.
    bool FormKeyDown(QKeyEvent* event) override
    {
        if (event->key() != Qt::Key_F1)
            return SkinnedWindow::FormKeyDown(event);
        ++helpRequests;
        return true;
    }

    SkinButton* TopButton1;
    SkinButton* TopButton2;
    SkinButton* TopButton3;
    SkinButton* TopButton4;
    SkinButton* Button1;
    SkinButton* Button2;
    QLineEdit* BrowseEdit;
    // Stands in for a running scan: while it is true, TopButton4 and Button2 keep whatever picture
    // they show.
    bool ScanActive = false;
    int helpRequests = 0;
};

// A pointer move over the window, delivered to whatever control lies under it.
void MoveTo(QWidget* window, QPoint clientPos)
{
    // childAt finds visible children only, so of a button's two pictures the one now showing gets
    // the event. Over bare window it returns null, and the window itself becomes the target.
    QWidget* target = window->childAt(clientPos);
    if (!target)
        target = window;
    const QPoint local = target->mapFrom(window, clientPos);
    // No button is held, so this is a hover and not a drag. Qt does not hand such a move to a
    // widget whose mouse tracking is off, even when it is sent directly, so the hover tests depend
    // on tracking as well.
    QMouseEvent move(QEvent::MouseMove, local, target->mapToGlobal(local), Qt::NoButton, Qt::NoButton,
                     Qt::NoModifier);
    // sendEvent delivers before it returns, so the caller can check the pictures at once without
    // running the event loop.
    QApplication::sendEvent(target, &move);
}

QPoint Centre(const SkinButton* b)
{
    // A hidden widget keeps its geometry, so this holds for a lit button too, whose A picture is
    // hidden. The point is in the parent's coordinates, which MoveTo takes as the window's.
    return b->A()->geometry().center();
}

// Exactly one picture visible and the label in the colour of that state.
void VerifyState(const SkinButton* b, bool lit)
{
    // isHidden tells whether the picture itself was hidden, whether or not its window is on
    // screen. A failing QCOMPARE leaves only this helper: the test is marked failed, but its later
    // steps still run.
    QCOMPARE(b->A()->isHidden(), lit);
    QCOMPARE(b->B()->isHidden(), !lit);
    if (b->Label())
        QCOMPARE(b->Label()->palette().color(QPalette::WindowText),
                 lit ? QColor(0, 0, 255) : QColor(0, 0, 0));
}

} // namespace

// Qt Test runs each private slot as a test, and a slot ending in _data supplies the rows for the
// one it is named after. Each test builds its own windows, so none relies on what an earlier one
// left behind. Hover is driven through MoveTo and judged by VerifyState; drags, clicks and keys go
// through QTest to the control under the point or with the focus.
class ChromeTest : public QObject {
    Q_OBJECT
private slots:
    void window_is_frameless_and_sized_to_its_picture();
    void hover_moves_between_buttons_and_background();
    void hover_from_label_and_picture_alike();
    void frozen_buttons_keep_their_state();
    void button_that_does_not_reset_others();
    void drag_strip_bound_is_strict_data();
    void drag_strip_bound_is_strict();
    void drag_strip_follows_its_control();
    void main_window_strip_stops_before_the_top_buttons();
    void click_on_any_part_of_a_button();
    void keys_reach_the_window_from_focused_controls();
    void tab_reaches_every_button_in_order();
    void enter_and_space_press_buttons_data();
    void enter_and_space_press_buttons();
    void focus_on_a_button_is_visible();
    void press_in_a_dialog_leaves_the_main_window_alone_data();
    void press_in_a_dialog_leaves_the_main_window_alone();
    void dialogs_open_centred();
};

void ChromeTest::window_is_frameless_and_sized_to_its_picture()
{
    TForm3b dialog(LanguageTexts(), 0, Data);
    QVERIFY(dialog.windowFlags() & Qt::FramelessWindowHint);
    QCOMPARE(dialog.size(), QSize(330, 250));
    // Equal minimum and maximum sizes mean that the window cannot be resized.
    QCOMPARE(dialog.minimumSize(), dialog.maximumSize());
    QVERIFY(dialog.HasSkin());
    // The mask follows the picture's outline: the corner is cut away, while the middle of the top
    // edge (165 of 330) belongs to the window.
    QVERIFY(!dialog.mask().contains(QPoint(1, 1)));
    QVERIFY(dialog.mask().contains(QPoint(165, 0)));

    // Without its picture a window keeps working in the plain window colour.
    TForm3b plain(LanguageTexts(), 0, QStringLiteral("/nonexistent"));
    QVERIFY(!plain.HasSkin());
    QCOMPARE(plain.size(), QSize(330, 250));
    QCOMPARE(QColor(plain.Background().pixel(100, 100)), QColor(0xE1, 0xED, 0xAA));
}

void ChromeTest::hover_moves_between_buttons_and_background()
{
    MainLikeWindow w;
    w.show();
    const std::vector<SkinButton*> all = w.Buttons();
    // With nullptr no button compares equal, so the same helper also checks that nothing is lit.
    auto verifyOnlyLit = [&](const SkinButton* lit) {
        for (const SkinButton* b : all)
            VerifyState(b, b == lit);
    };
    verifyOnlyLit(nullptr);
    MoveTo(&w, Centre(w.TopButton1));
    verifyOnlyLit(w.TopButton1);
    // Straight from one top button onto the next: the new one lights, the old one returns.
    MoveTo(&w, Centre(w.TopButton2));
    verifyOnlyLit(w.TopButton2);
    MoveTo(&w, Centre(w.Button1));
    verifyOnlyLit(w.Button1);
    MoveTo(&w, Centre(w.Button1) + QPoint(3, 1)); // within the lit button: nothing changes
    verifyOnlyLit(w.Button1);
    // Row 100 lies below the top buttons (rows 8 to 31) and above the edit (from row 320), so no
    // control is hit.
    MoveTo(&w, {300, 100}); // background
    verifyOnlyLit(nullptr);
}

void ChromeTest::hover_from_label_and_picture_alike()
{
    TForm3b dialog(LanguageTexts(), 0, Data);
    dialog.show();
    MoveTo(&dialog, dialog.Button2->Label()->geometry().center());
    VerifyState(dialog.Button2, true);
    VerifyState(dialog.Button1, false);
    MoveTo(&dialog, dialog.Button1->A()->geometry().topLeft() + QPoint(2, 2)); // picture, not label
    VerifyState(dialog.Button1, true);
    VerifyState(dialog.Button2, false);
    MoveTo(&dialog, {5, 200});
    VerifyState(dialog.Button1, false);
    VerifyState(dialog.Button2, false);
}

void ChromeTest::frozen_buttons_keep_their_state()
{
    MainLikeWindow w;
    w.show();
    // Button2 has to be lit before the flag is set, since a frozen button does not light up any
    // more.
    MoveTo(&w, Centre(w.Button2));
    VerifyState(w.Button2, true);
    w.ScanActive = true;
    // Over the background the frozen Close button stays lit, the others return to normal.
    MoveTo(&w, Centre(w.Button1));
    VerifyState(w.Button1, true);
    VerifyState(w.Button2, true);
    MoveTo(&w, {300, 100});
    VerifyState(w.Button1, false);
    VerifyState(w.Button2, true);
    // A frozen button never lights up; the Find button still does.
    MoveTo(&w, Centre(w.TopButton4));
    VerifyState(w.TopButton4, false);
    MoveTo(&w, Centre(w.Button1));
    VerifyState(w.Button1, true);
    // Clearing the flag tells no one; Button2 returns to normal at the next move over the
    // background.
    w.ScanActive = false;
    MoveTo(&w, {300, 100});
    VerifyState(w.Button2, false);
}

void ChromeTest::button_that_does_not_reset_others()
{
    SkinnedWindow w(Data, QStringLiteral("message.png"), QSize(330, 250), nullptr);
    SkinButton* first = w.AddButton("First", {20, 130, 110, 37}, "dialog_button_a.png", "dialog_button_b.png");
    SkinButton* second = w.AddButton("Second", {168, 130, 110, 37}, "dialog_button_a.png", "dialog_button_b.png");
    // The setting belongs to the button being entered: moving onto the second leaves the first
    // lit, so both show their B picture until the pointer reaches the background.
    second->SetResetsOthers(false);
    w.show();
    MoveTo(&w, Centre(first));
    MoveTo(&w, Centre(second));
    VerifyState(first, true);
    VerifyState(second, true);
    MoveTo(&w, {5, 200});
    VerifyState(first, false);
    VerifyState(second, false);
}

void ChromeTest::drag_strip_bound_is_strict_data()
{
    QTest::addColumn<QPoint>("press");
    QTest::addColumn<bool>("drags");
    // Rows 45 and 46 are the two sides of the bound: the strip ends where InfoLabel begins, and
    // the label's own top row is already outside.
    QTest::newRow("row 45 on the background") << QPoint(20, 45) << true;
    QTest::newRow("row 46 on the background") << QPoint(20, 46) << false;
    QTest::newRow("row 0") << QPoint(200, 0) << true;
    QTest::newRow("title label in the strip") << QPoint(30, 15) << true;
    QTest::newRow("message label below the strip") << QPoint(100, 60) << false;
}

void ChromeTest::drag_strip_bound_is_strict()
{
    QFETCH(QPoint, press);
    QFETCH(bool, drags);
    TForm3b dialog(LanguageTexts(), 0, Data);
    // Keeps show() from placing the window itself, so that the position set next is the one the
    // drag starts from.
    dialog.SetPlacement(SkinnedWindow::Placement::Unchanged);
    dialog.move(100, 100);
    dialog.show();
    QCOMPARE(dialog.InDragStrip(press), drags);

    // Unlike MoveTo there is no falling back on the window: each row's point must lie over some
    // child, the background rows included.
    QWidget* target = dialog.childAt(press);
    QVERIFY(target);
    const QPoint local = target->mapFrom(&dialog, press);
    const QPoint before = dialog.pos();
    QTest::mousePress(target, Qt::LeftButton, {}, local);
    // The offset is in the control's own coordinates. Once the window has followed the move, the
    // same local point at the release lies another (30, 20) further on the screen, so the expected
    // shift also shows that the release moves nothing.
    QTest::mouseMove(target, local + QPoint(30, 20));
    QTest::mouseRelease(target, Qt::LeftButton, {}, local + QPoint(30, 20));
    QCOMPARE(dialog.pos(), drags ? before + QPoint(30, 20) : before);
}

void ChromeTest::drag_strip_follows_its_control()
{
    TForm3b dialog(LanguageTexts(), 0, Data);
    QVERIFY(dialog.InDragStrip({10, 45}));
    dialog.InfoLabel->move(dialog.InfoLabel->x(), 30); // the bound is read at each press
    QVERIFY(dialog.InDragStrip({10, 29}));
    QVERIFY(!dialog.InDragStrip({10, 30}));
}

void ChromeTest::main_window_strip_stops_before_the_top_buttons()
{
    // The window is not shown: the strip is worked out from the geometry alone. Its 80 rows are 0
    // to 79, so (441, 79) is its last point in both directions.
    MainLikeWindow w;
    QVERIFY(w.InDragStrip({0, 0}));
    QVERIFY(w.InDragStrip({441, 79}));
    QVERIFY(!w.InDragStrip({442, 10}));  // the 10-px gap before the About button
    QVERIFY(!w.InDragStrip({460, 10}));  // the top buttons
    QVERIFY(!w.InDragStrip({100, 80}));
}

void ChromeTest::click_on_any_part_of_a_button()
{
    TForm3b dialog(LanguageTexts(), 0, Data);
    dialog.show();
    QSignalSpy clicked(dialog.Button2, &SkinButton::clicked);
    QTest::mouseClick(dialog.Button2->Label(), Qt::LeftButton);
    QTest::mouseClick(dialog.Button2->A(), Qt::LeftButton, {}, {3, 3});
    QCOMPARE(clicked.count(), 2);
    // Released away from the control: no click.
    QTest::mousePress(dialog.Button2->A(), Qt::LeftButton, {}, {3, 3});
    // The release goes to the same picture, as it does while the mouse is grabbed, but at x = 300,
    // beyond its right edge. The spy keeps counting, so 2 means no further click.
    QTest::mouseRelease(dialog.Button2->A(), Qt::LeftButton, {}, {300, 3});
    QCOMPARE(clicked.count(), 2);
}

void ChromeTest::keys_reach_the_window_from_focused_controls()
{
    MainLikeWindow w;
    w.show();
    w.BrowseEdit->setFocus();
    // One plain press and one with Shift go to the edit, one with Ctrl to the window: three
    // requests show that neither the focus nor the modifiers matter.
    QTest::keyClick(w.BrowseEdit, Qt::Key_F1);
    QTest::keyClick(w.BrowseEdit, Qt::Key_F1, Qt::ShiftModifier);
    QTest::keyClick(&w, Qt::Key_F1, Qt::ControlModifier);
    QCOMPARE(w.helpRequests, 3);
    // Esc means nothing in the main window.
    QTest::keyClick(&w, Qt::Key_Escape);
    QTest::keyClick(w.BrowseEdit, Qt::Key_Escape);
    QVERIFY(w.isVisible());
}

void ChromeTest::tab_reaches_every_button_in_order()
{
    MainLikeWindow w;
    w.show();
    // Until the window is active QApplication::focusWidget() may be null, and the key presses
    // below would have no target.
    QVERIFY(QTest::qWaitForWindowActive(&w));
    w.TopButton1->Focus()->setFocus();
    QList<QWidget*> stops;
    // Seven stops for seven controls: starting on the first, the last Tab must come back to it.
    for (int i = 0; i < 7; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        stops << QApplication::focusWidget();
    }
    // The order of creation, round to the first again.
    const QList<QWidget*> expected{w.TopButton2->Focus(), w.TopButton3->Focus(), w.TopButton4->Focus(), w.BrowseEdit,
                                   w.Button1->Focus(),    w.Button2->Focus(),    w.TopButton1->Focus()};
    QCOMPARE(stops, expected);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
    QCOMPARE(QApplication::focusWidget(), w.Button2->Focus());
}

void ChromeTest::enter_and_space_press_buttons_data()
{
    // A button takes the focus through a separate widget, named after the button with "Focus"
    // added; findChild looks it up by that name.
    QTest::addColumn<QString>("focus"); // objectName of the widget with the focus
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    QTest::addColumn<QString>("pressed"); // the button pressed, empty: none
    QTest::newRow("Enter on a button") << "Button2Focus" << int(Qt::Key_Return) << 0 << "Button2";
    // The keypad's Enter comes with KeypadModifier set, which must not block the press as Ctrl and
    // Alt do.
    QTest::newRow("keypad Enter on a button") << "Button2Focus" << int(Qt::Key_Enter) << int(Qt::KeypadModifier)
                                              << "Button2";
    QTest::newRow("Space on a button") << "TopButton3Focus" << int(Qt::Key_Space) << 0 << "TopButton3";
    QTest::newRow("Enter on the edit: the default") << "BrowseEdit" << int(Qt::Key_Return) << 0 << "Button1";
    QTest::newRow("Space on the edit: nothing") << "BrowseEdit" << int(Qt::Key_Space) << 0 << "";
    QTest::newRow("Ctrl+Enter: nothing") << "Button2Focus" << int(Qt::Key_Return) << int(Qt::ControlModifier) << "";
    QTest::newRow("Alt+Space: nothing") << "Button2Focus" << int(Qt::Key_Space) << int(Qt::AltModifier) << "";
}

void ChromeTest::enter_and_space_press_buttons()
{
    QFETCH(QString, focus);
    QFETCH(int, key);
    QFETCH(int, modifiers);
    QFETCH(QString, pressed);
    MainLikeWindow w;
    w.SetDefaultButton(w.Button1);
    // The window class leaves the edit unnamed, and the rows that focus it find it by this name.
    w.BrowseEdit->setObjectName(QStringLiteral("BrowseEdit"));
    w.show();
    QVERIFY(QTest::qWaitForWindowActive(&w));
    QWidget* target = w.findChild<QWidget*>(focus);
    QVERIFY(target);
    target->setFocus();
    QStringList seen;
    // All buttons are recorded, not just the expected one, so a second button pressed by the same
    // key would show up in the list.
    for (SkinButton* b : w.Buttons())
        connect(b, &SkinButton::clicked, this, [&seen, b] { seen << b->objectName(); });
    QTest::keyClick(target, Qt::Key(key), Qt::KeyboardModifiers(modifiers));
    QCOMPARE(seen, pressed.isEmpty() ? QStringList{} : QStringList{pressed});
    // A key held down presses once: its repeats do nothing.
    seen.clear();
    // The last argument marks the event as an auto-repeat, which keyClick does not do; hence the
    // event made by hand.
    QKeyEvent repeat(QEvent::KeyPress, key, Qt::KeyboardModifiers(modifiers), QString(), true);
    QApplication::sendEvent(target, &repeat);
    QVERIFY(seen.isEmpty());
}

void ChromeTest::focus_on_a_button_is_visible()
{
    MainLikeWindow w;
    w.show();
    QVERIFY(QTest::qWaitForWindowActive(&w));
    // Takes the focus away from the button for the first picture. The edit ends above the grabbed
    // rectangle, so its own focus cannot cause the difference.
    w.BrowseEdit->setFocus();
    const QRect place = w.Button1->A()->geometry();
    const QImage without = w.grab(place).toImage();
    w.Button1->Focus()->setFocus();
    const QImage with = w.grab(place).toImage();
    QVERIFY(with != without);
    // The frame lies inside the picture's edge and leaves its middle (the label) alone.
    QCOMPARE(with.pixel(0, 0), without.pixel(0, 0));
    // For a picture of 110 x 35 this is the pixel (55, 17).
    QCOMPARE(with.pixel(place.width() / 2, place.height() / 2), without.pixel(place.width() / 2, place.height() / 2));
}

void ChromeTest::press_in_a_dialog_leaves_the_main_window_alone_data()
{
    QTest::addColumn<QPoint>("press");
    QTest::addColumn<bool>("dialogMoves");
    // Both points lie within the main window's strip as well, the dialog being over its corner.
    QTest::newRow("the dialog's message") << QPoint(100, 60) << false;
    QTest::newRow("the dialog's own strip") << QPoint(20, 30) << true;
}

void ChromeTest::press_in_a_dialog_leaves_the_main_window_alone()
{
    QFETCH(QPoint, press);
    QFETCH(bool, dialogMoves);
    MainLikeWindow w;
    w.SetPlacement(SkinnedWindow::Placement::Unchanged);
    w.move(0, 0);
    w.show();
    // The dialog is a child of w but lives on the stack. Declared after w, it is destroyed first
    // and takes itself off its parent, so w does not try to delete it.
    TForm3b dialog(LanguageTexts(), 0, Data, &w);
    dialog.SetPlacement(SkinnedWindow::Placement::Unchanged);
    dialog.move(20, 10);
    dialog.show();
    // Turns the press into the main window's coordinates: (100, 60) becomes (120, 70) and (20, 30)
    // becomes (40, 40), both above row 80 and left of 442. Outside that strip the test would prove
    // nothing.
    QVERIFY(w.InDragStrip(press + dialog.pos() - w.pos()));

    QWidget* target = dialog.childAt(press);
    QVERIFY(target);
    const QPoint local = target->mapFrom(&dialog, press);
    const QPoint mainBefore = w.pos();
    const QPoint dialogBefore = dialog.pos();
    QTest::mousePress(target, Qt::LeftButton, {}, local);
    QTest::mouseMove(target, local + QPoint(30, 20));
    QTest::mouseRelease(target, Qt::LeftButton, {}, local + QPoint(30, 20));
    QCOMPARE(w.pos(), mainBefore);
    QCOMPARE(dialog.pos(), dialogMoves ? dialogBefore + QPoint(30, 20) : dialogBefore);
}

void ChromeTest::dialogs_open_centred()
{
    MainLikeWindow w;
    w.SetPlacement(SkinnedWindow::Placement::Unchanged);
    // Puts the centre of the 603 x 430 window at (341, 244), away from the screen's centre, which
    // the last check needs to tell the two placements apart.
    w.move(40, 30);
    w.show();
    TForm3b onMain(LanguageTexts(), 0, Data, &w);
    onMain.show();
    // Centres agree to the pixel that halving an odd size leaves over.
    auto near = [](QPoint a, QPoint b) { return (a - b).manhattanLength() <= 2; };
    QVERIFY(near(onMain.geometry().center(), w.geometry().center()));
    // Dragged away, it is centred again at its next showing.
    onMain.hide();
    // Here the dialog's centre would be (164, 124), far from the main window's, so the check
    // passes only if show() centres it afresh.
    onMain.move(0, 0);
    onMain.show();
    QVERIFY(near(onMain.geometry().center(), w.geometry().center()));

    SkinnedWindow onScreen(Data, QStringLiteral("mode.png"), QSize(330, 250), &w);
    // Set before show(), which does the placing. Although w is the parent, the window goes to the
    // middle of the screen area left free by the desktop's panels.
    onScreen.SetPlacement(SkinnedWindow::Placement::CenterOnScreen);
    onScreen.show();
    QVERIFY(near(onScreen.geometry().center(), w.screen()->availableGeometry().center()));
    QVERIFY(!near(onScreen.geometry().center(), w.geometry().center()));
}

// Supplies main() with a QApplication, which the widgets need. The moc output is included after it
// because the Q_OBJECT class is declared in this source file and not in a header.
QTEST_MAIN(ChromeTest)
#include "ChromeTest.moc"
