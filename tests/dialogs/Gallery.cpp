// Shows every dialog at once, side by side, for looking at them on a real screen:
//   vellimar_ui_gallery <data folder> [language index] [lit] [main] [reports]
// With "lit" the first button of each dialog is shown lit; "main" shows the main window's skin
// with stand-ins for its controls instead; "reports" the mode dialog, the counted reports and the
// advice when the card may not be read. Closes itself after a minute.
#include "chrome/SkinFonts.h"
#include "dialogs/Unit1b.h"
#include "dialogs/Unit2a.h"
#include "dialogs/Unit3a.h"
#include "dialogs/Unit3b.h"
#include "dialogs/Unit3c.h"
#include "dialogs/Unit4.h"
#include "texts/LanguageTexts.h"
#include "texts/TextKeys.h"

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QProgressBar>
#include <QTimer>

#include <memory>
#include <vector>

using namespace vellimar;

int main(int argc, char** argv)
{
    // Runs before the QApplication is built, because Qt settles its display scaling while that
    // object is being set up.
    DisableDpiScaling();
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    // value() gives the default when the list is too short, so the program also starts without
    // arguments, with the current directory and language 0.
    const QString data = args.value(1, QStringLiteral("."));
    // toInt() yields 0 for a word that is no number, so "lit" given in this place means language 0
    // and still counts as the mode word below.
    const int language = args.value(2, QStringLiteral("0")).toInt();
    const bool lit = args.contains(QStringLiteral("lit"));
    const LanguageTexts texts = LanguageTexts::Load(data, language);

    // This branch returns by itself, so "main" wins when "reports" is given as well.
    if (args.contains(QStringLiteral("main"))) {
        // The main window's skin with stand-ins for its controls, to judge the artwork.
        auto* w = new SkinnedWindow(data, "main.png", {603, 430}, nullptr, SkinnedWindow::Kind::Main);
        const QColor grey = SkinnedWindow::kGreyText, blue(0, 0, 255);
        // The lit block further down picks buttons by position, so its indices need a look when a
        // button is added or reordered here.
        w->AddButton("TopButton1", {452, 8, 33, 24}, "top_about_a.png", "top_about_b.png");
        w->AddButton("TopButton2", {486, 8, 33, 24}, "top_help_a.png", "top_help_b.png");
        w->AddButton("TopButton3", {522, 8, 33, 24}, "top_minimize_a.png", "top_minimize_b.png");
        w->AddButton("TopButton4", {558, 8, 33, 24}, "top_close_a.png", "top_close_b.png");
        // The rectangle ends at x = 267 + 78 = 345, seven pixels before the combo box at 352, and
        // the right alignment keeps the text next to the box.
        SkinnedWindow::SetAutoSizedText(w->AddLabel("DriveLabel", {267, 140, 78, 17}, SkinFont(13), grey, Qt::AlignRight | Qt::AlignVCenter), "Select a drive", true);
        auto* box = new QComboBox(w);
        box->setGeometry(352, 136, 57, 22);
        box->addItem("E:");
        w->AddLabel("Label1a", {178, 256, 50, 20}, SkinFont(13), grey)->setText("Sector");
        w->AddLabel("Label1b", {230, 256, 65, 20}, SkinFont(13), grey, Qt::AlignCenter)->setText("0");
        w->AddLabel("Label2a", {302, 256, 20, 20}, SkinFont(13), grey)->setText("of");
        w->AddLabel("Label2b", {326, 256, 65, 20}, SkinFont(13), grey, Qt::AlignCenter)->setText("0");
        w->AddLabel("Label3a", {440, 256, 50, 20}, SkinFont(13), blue, Qt::AlignRight | Qt::AlignVCenter)->setText("Found");
        w->AddLabel("Label3b", {496, 256, 32, 20}, SkinFont(13, true), blue, Qt::AlignCenter)->setText("0");
        auto* progress = new QProgressBar(w);
        progress->setGeometry(176, 276, 360, 17);
        // A QProgressBar runs from 0 to 100 unless told otherwise, so 40 fills two fifths of the
        // bar and shows both its filled and its empty part.
        progress->setValue(40);
        progress->setTextVisible(false);
        w->AddLabel("BrowseLabel", {178, 300, 300, 17}, SkinFont(13), grey)->setText("Select folder to save restored files");
        auto* edit = new QLineEdit(w);
        // Same left edge and width as the progress bar; it ends at 176 + 360 = 536, which leaves
        // six pixels before the browse button at 542.
        edit->setGeometry(176, 320, 360, 25);
        edit->setReadOnly(true);
        edit->setText("/home/user/Desktop/Restored Files/");
        w->AddButton("BrowseButton", {542, 320, 28, 20}, "browse_a.png", "browse_b.png");
        // Both rectangles are in window coordinates: the caption at 324, 370 lies 12 pixels right
        // of and 6 below the button's corner at 312, 364.
        w->AddButton("Button1", {312, 364, 110, 35}, "main_button_a.png", "main_button_b.png", {324, 370, 85, 21}, SkinFont(15))->Label()->setText("Find");
        w->AddButton("Button2", {432, 364, 110, 35}, "main_button_a.png", "main_button_b.png", {446, 370, 85, 21}, SkinFont(15))->Label()->setText("Close");
        // findChild() only sees children that exist already and gives null when no name fits, so
        // this comes after the buttons are added.
        w->SetDragStrip(80, w->findChild<QWidget*>("TopButton1A"));
        if (lit) {
            // One button goes through the mouse handler, and the three after it are lit directly,
            // so several lit pictures can be judged at once.
            w->ButtonMouseMove(w->Buttons().at(3));
            w->Buttons().at(1)->Light();
            w->Buttons().at(4)->Light();
            w->Buttons().at(5)->Light();
        }
        w->SetPlacement(SkinnedWindow::Placement::Unchanged);
        w->move(10, 10);
        w->show();
        // The timer fires only inside the event loop, so it is started before exec(), which blocks
        // until quit() is called.
        QTimer::singleShot(60000, &app, &QApplication::quit);
        return app.exec();
    }

    // Owns the dialogs. It is declared after the QApplication and so destroyed before it, as Qt
    // requires of widgets.
    std::vector<std::unique_ptr<SkinnedWindow>> windows;
    if (args.contains(QStringLiteral("reports"))) {
        // The mode question and the reports after a deep scan with partial photos and after
        // renames, with counts of each plural form.
        windows.emplace_back(new TForm1b(texts, language, data));
        // In a language with Russian plural rules 1, 3 and 25 take three different forms, and 11
        // takes the same form as 25 although it ends in 1.
        const std::pair<const char*, int> reports[] = {{"Partial", 1}, {"Partial", 3}, {"Partial", 25},
                                                       {"Renamed", 1}, {"Renamed", 2}, {"RenamedRefused", 11}};
        for (const auto& [key, count] : reports) {
            auto* report = new TForm3a(texts, language, data);
            report->InfoLabel->setText(CountedTextFor(texts, language, "Drive", key, count));
            windows.emplace_back(report);
        }
        // The advice when the card may not be read, with the disk service's reason.
        auto* denied = new TForm3a(texts, language, data);
        // Each arg() binds to the ReadString() before it and not to the joined text, so the path
        // and the reason each fill the marker of their own sentence. Both are fixed samples; no
        // device is opened for them.
        denied->InfoLabel->setText(texts.ReadString("Drive", "Message8", "Drive reading error!") + QLatin1Char('\r') +
                                   texts.ReadString("Drive", "NoPermission", "").arg(QStringLiteral("/dev/sdb1")) +
                                   QLatin1Char('\r') +
                                   texts.ReadString("Drive", "DiskService", "")
                                       .arg(QStringLiteral("Not authorized to perform operation")));
        windows.emplace_back(denied);
        for (std::size_t i = 0; i < windows.size(); ++i) {
            windows[i]->SetPlacement(SkinnedWindow::Placement::Unchanged);
            // Four to a row, 340 pixels apart, rows 260 apart: window 5 goes to column 1, row 1,
            // at 350, 270. The mode dialog, six reports and the advice make eight windows, two
            // full rows.
            windows[i]->move(10 + int(i % 4) * 340, 10 + int(i / 4) * 260);
            windows[i]->show();
        }
        QTimer::singleShot(60000, &app, &QApplication::quit);
        return app.exec();
    }
    windows.emplace_back(new TForm1b(texts, language, data));
    windows.emplace_back(new TForm2a(texts, language, data));
    auto* info = new TForm3a(texts, language, data);
    // The carriage return separates the two sentences inside one label, as in the reports above.
    info->InfoLabel->setText(texts.ReadString("Drive", "Message4", "Deleted files not found.") +
                             QLatin1Char('\r') +
                             texts.ReadString("Drive", "Message5", "Are you want to try deep scan?"));
    windows.emplace_back(info);
    auto* confirm = new TForm3b(texts, language, data);
    confirm->InfoLabel->setText(texts.ReadString("Drive", "Message3",
                                                 "Are you sure you want to cancel operation?"));
    windows.emplace_back(confirm);
    auto* skipped = new TForm3c(texts, language, data);
    skipped->AddNames({"DSC_0012.JPG", "Holiday by the sea.jpg", "IMG_4471.JPG"});
    windows.emplace_back(skipped);
    windows.emplace_back(new TForm4a(texts, language, data));
    windows.emplace_back(new TForm4b(texts, language, data));

    // One place for each of the seven dialogs, in the order they were added. The loop indexes this
    // array by window, so another dialog needs another place. The steps are uneven: 465 pixels are
    // left for the second dialog and 510 for the fifth, against 340 for the first.
    const QPoint places[] = {{10, 10}, {350, 10}, {815, 10}, {1155, 10},
                             {10, 340}, {520, 340}, {860, 340}};
    for (size_t i = 0; i < windows.size(); ++i) {
        SkinnedWindow* w = windows[i].get();
        w->SetPlacement(SkinnedWindow::Placement::Unchanged);
        w->move(places[i]);
        // front() on an empty list is undefined, hence the check for a dialog without buttons.
        if (lit && !w->Buttons().empty())
            w->ButtonMouseMove(w->Buttons().front());
        w->show();
    }
    QTimer::singleShot(60000, &app, &QApplication::quit);
    return app.exec();
}
