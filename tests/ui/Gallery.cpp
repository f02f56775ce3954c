// Shows every dialog at once, side by side, for looking at them on a real screen:
//   vellimar_ui_gallery <data folder> [language index] [lit]
// With "lit" the first button of each dialog is shown lit. Closes itself after a minute.
#include "dialogs/Unit1b.h"
#include "dialogs/Unit2a.h"
#include "dialogs/Unit3a.h"
#include "dialogs/Unit3b.h"
#include "dialogs/Unit3c.h"
#include "dialogs/Unit4.h"
#include "texts/LanguageTexts.h"

#include <QApplication>
#include <QTimer>

#include <memory>
#include <vector>

using namespace vellimar;

int main(int argc, char** argv)
{
    // Comes before QApplication is constructed, since Qt settles its high-DPI scaling while the
    // application object starts up.
    DisableDpiScaling();
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    const QString data = args.value(1, QStringLiteral("."));
    // toInt gives 0 for a word that is no number, so "lit" given straight after the data folder
    // means language 0 and lit buttons.
    const int language = args.value(2, QStringLiteral("0")).toInt();
    const bool lit = args.contains(QStringLiteral("lit"));
    const LanguageTexts texts = LanguageTexts::Load(data, language);

    // Owns the dialogs. Declared after app, it is destroyed first, as widgets must not outlive the
    // QApplication.
    std::vector<std::unique_ptr<SkinnedWindow>> windows;
    windows.emplace_back(new TForm1b(texts, language, data));
    windows.emplace_back(new TForm2a(texts, language, data));
    auto* info = new TForm3a(texts, language, data);
    // The carriage return parts the two sentences, as in the texts this dialog is given elsewhere.
    info->InfoLabel->setText(texts.ReadString("Drive", "Message4", "Deleted files not found.") +
                             QLatin1Char('\r') +
                             texts.ReadString("Drive", "Message5", "Are you want to try deep scan?"));
    // The vector takes ownership here; the raw pointer was needed only to reach InfoLabel.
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

    // One place for each of the seven dialogs, in the order they were added. Another dialog needs
    // another entry, or places[i] reads past the end.
    const QPoint places[] = {{10, 10}, {350, 10}, {815, 10}, {1155, 10},
                             {10, 340}, {520, 340}, {860, 340}};
    for (size_t i = 0; i < windows.size(); ++i) {
        SkinnedWindow* w = windows[i].get();
        w->SetPlacement(SkinnedWindow::Placement::Unchanged);
        w->move(places[i]);
        // Calling the mouse handler directly stands in for a pointer over the button; front()
        // needs the list not to be empty.
        if (lit && !w->Buttons().empty())
            w->ButtonMouseMove(w->Buttons().front());
        w->show();
    }
    QTimer::singleShot(60000, &app, &QApplication::quit);
    return app.exec();
}
