#include "dialogs/Unit1b.h"

#include "chrome/LanguageLayoutApply.h"
#include "dialogs/DialogParts.h"

namespace vellimar {

namespace {
QRadioButton* ModeChoice(QWidget* parent, const QString& name, const QRect& geometry)
{
    auto* choice = new QRadioButton(parent);
    choice->setObjectName(name);
    choice->setGeometry(geometry);
    choice->setFont(SkinFont(16));
    QPalette palette = choice->palette();
    palette.setColor(QPalette::WindowText, SkinnedWindow::kGreyText);
    choice->setPalette(palette);
    return choice;
}
} // namespace

TForm1b::TForm1b(const LanguageTexts& texts, int languageIndex, const QString& dataFolder,
                 QWidget* parent)
    : SkinnedWindow(dataFolder, QStringLiteral("mode.png"), QSize(330, 250), parent)
{
    setObjectName(QStringLiteral("TForm1b"));
    setWindowTitle(QStringLiteral("Select Mode"));
    SetPlacement(Placement::CenterOnScreen);
    SetDialogLook(this, SkinFont(16, true));

    InfoLabel = AddLabel(QStringLiteral("InfoLabel"), QRect(56, 24, 209, 21), SkinFont(15),
                         kGreyText, Qt::AlignCenter);
    // The heading is opaque: it sits on the window colour.
    InfoLabel->setAutoFillBackground(true);
    QPalette palette = InfoLabel->palette();
    palette.setColor(QPalette::Window, kWindowColour);
    InfoLabel->setPalette(palette);

    Check1 = ModeChoice(this, QStringLiteral("Check1"), QRect(104, 64, 210, 17));
    Check2 = ModeChoice(this, QStringLiteral("Check2"), QRect(104, 96, 210, 17));
    Check1->setChecked(true);
    setTabOrder(Check1, Check2);

    Button1 = AddButton(QStringLiteral("Button1"), QRect(110, 132, 110, 37), kDialogButtonA,
                        kDialogButtonB, QRect(122, 140, 84, 21), SkinFont(15));
    connect(Button1, &SkinButton::clicked, this, &TForm1b::Button1Click);
    // Tab goes from the choices to Continue; Enter on a choice continues with it.
    setTabOrder(Check2, Button1->Focus());
    SetDefaultButton(Button1);
    SetDragStrip(InfoLabel);

    InfoLabel->setText(texts.ReadString(QStringLiteral("Drive"), QStringLiteral("Mode"),
                                        QStringLiteral("Select mode")));
    Check1->setText(texts.ReadString(QStringLiteral("Drive"), QStringLiteral("Mode1"),
                                     QStringLiteral("Quick scan")));
    Check2->setText(texts.ReadString(QStringLiteral("Drive"), QStringLiteral("Mode2"),
                                     QStringLiteral("Deep scan")));
    Button1->Label()->setText(texts.ReadString(QStringLiteral("Buttons"), QStringLiteral("Continue"),
                                               QStringLiteral("Continue")));

    ApplyLanguageLayout(this, QStringLiteral("TForm1b"), languageIndex);
}

void TForm1b::showEvent(QShowEvent* event)
{
    // Only Mode is reset, not the radio buttons. A dialog closed without the button thus leaves 1,
    // so the caller needs the dialog's result to tell that from a chosen quick scan.
    Mode = 1;
    SkinnedWindow::showEvent(event);
}

void TForm1b::Button1Click()
{
    // Exclusive buttons with one checked from the start mean that exactly one test applies. Mode
    // is set before accept, so it is ready when the dialog closes.
    if (Check1->isChecked())
        Mode = 1;
    if (Check2->isChecked())
        Mode = 2;
    accept();
}

} // namespace vellimar
