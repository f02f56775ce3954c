#include "dialogs/Unit3a.h"

#include "chrome/LanguageLayoutApply.h"

namespace vellimar {

TForm3a::TForm3a(const LanguageTexts& texts, int languageIndex, const QString& dataFolder,
                 QWidget* parent)
    : SkinnedWindow(dataFolder, QStringLiteral("message.png"), QSize(330, 250), parent)
{
    setObjectName(QStringLiteral("TForm3a"));
    setWindowTitle(QStringLiteral("Information"));
    SetDialogLook(this, SkinFont(16, true));

    ActionLabel = AddLabel(QStringLiteral("ActionLabel"), QRect(16, 8, 82, 21), SkinFont(16),
                           QColor(0, 0, 0));
    // The message takes the height down to the button, which sits low in the window: a report
    // of six or seven lines in Russian or German is shown whole.
    InfoLabel = AddMessageLabel(this, QRect(32, 46, 270, kMessageHeight), SkinFont(13, true));
    Button1 = AddButton(QStringLiteral("Button1"), QRect(110, kMessageButtonTop, 110, 37), kDialogButtonA,
                        kDialogButtonB, QRect(130, kMessageButtonTop + 8, 70, 20), SkinFont(13));
    connect(Button1, &SkinButton::clicked, this, &QDialog::accept);
    SetDefaultButton(Button1);
    SetDragStrip(InfoLabel);

    SetAutoSizedText(ActionLabel, texts.ReadString(QStringLiteral("Buttons"),
                                                   QStringLiteral("Information"),
                                                   QStringLiteral("Information")));
    Button1->Label()->setText(
        texts.ReadString(QStringLiteral("Buttons"), QStringLiteral("Ok"), QStringLiteral("Ok")));

    ApplyLanguageLayout(this, QStringLiteral("TForm3a"), languageIndex);
    FitToText(ActionLabel);
}

} // namespace vellimar
