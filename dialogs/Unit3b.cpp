#include "dialogs/Unit3b.h"

#include "chrome/LanguageLayoutApply.h"

namespace vellimar {

TForm3b::TForm3b(const LanguageTexts& texts, int languageIndex, const QString& dataFolder,
                 QWidget* parent)
    : SkinnedWindow(dataFolder, QStringLiteral("message.png"), QSize(330, 250), parent)
{
    setObjectName(QStringLiteral("TForm3b"));
    setWindowTitle(QStringLiteral("Confirmation"));
    SetDialogLook(this, SkinFont(16, true));

    ActionLabel = AddLabel(QStringLiteral("ActionLabel"), QRect(16, 8, 92, 21), SkinFont(16),
                           QColor(0, 0, 0));
    InfoLabel = AddMessageLabel(this, QRect(32, 46, 270, kMessageHeight), SkinFont(13));
    Button1 = AddButton(QStringLiteral("Button1"), QRect(48, kMessageButtonTop, 110, 37), kDialogButtonA,
                        kDialogButtonB, QRect(68, kMessageButtonTop + 8, 70, 20), SkinFont(13));
    Button2 = AddButton(QStringLiteral("Button2"), QRect(168, kMessageButtonTop, 110, 37), kDialogButtonA,
                        kDialogButtonB, QRect(188, kMessageButtonTop + 8, 70, 20), SkinFont(13));
    connect(Button1, &SkinButton::clicked, this, [this] {
        Answer = 1;
        accept();
    });
    connect(Button2, &SkinButton::clicked, this, &QDialog::reject);
    // The focus starts on Yes; Tab reaches No, and Enter presses whichever has it.
    SetDefaultButton(Button1);
    SetDragStrip(InfoLabel);

    SetAutoSizedText(ActionLabel, texts.ReadString(QStringLiteral("Buttons"),
                                                   QStringLiteral("Confirmation"),
                                                   QStringLiteral("Confirmation")));
    Button1->Label()->setText(
        texts.ReadString(QStringLiteral("Buttons"), QStringLiteral("Yes"), QStringLiteral("Yes")));
    Button2->Label()->setText(
        texts.ReadString(QStringLiteral("Buttons"), QStringLiteral("No"), QStringLiteral("No")));

    ApplyLanguageLayout(this, QStringLiteral("TForm3b"), languageIndex);
    FitToText(ActionLabel);
}

void TForm3b::showEvent(QShowEvent* event)
{
    // A window shown a second time may still hold 1 from the earlier question; without this reset,
    // closing it without Yes would count as agreement.
    Answer = 2;
    SkinnedWindow::showEvent(event);
}

} // namespace vellimar
