/*
 * Shows a heading over a scrolling, read-only list of names, with an Ok button that accepts the
 * dialog. The constructor first creates and names the widgets, then fills in the texts, then
 * applies the language's layout and fits the two labels. SetHeading and AddNames can follow in
 * either order, because they touch different widgets.
 */
#include "dialogs/Unit3c.h"

#include "chrome/LanguageLayoutApply.h"
#include "dialogs/DialogParts.h"

namespace vellimar {

TForm3c::TForm3c(const LanguageTexts& texts, int languageIndex, const QString& dataFolder,
                 QWidget* parent)
    : SkinnedWindow(dataFolder, QStringLiteral("skipped.png"), QSize(500, 420), parent)
{
    setObjectName(QStringLiteral("TForm3c"));
    setWindowTitle(QStringLiteral("Information"));
    // The window's font is the list's font.
    SetDialogLook(this, SkinFont(13));

    ActionLabel = AddLabel(QStringLiteral("ActionLabel"), QRect(16, 8, 82, 21), SkinFont(16),
                           QColor(0, 0, 0));
    InfoLabel = AddLabel(QStringLiteral("InfoLabel"), QRect(32, 46, 258, 17), SkinFont(13),
                         kGreyText);

    InfoList = new QPlainTextEdit(this);
    InfoList->setObjectName(QStringLiteral("InfoList"));
    InfoList->setGeometry(25, 80, 440, 200);
    InfoList->setReadOnly(true);
    InfoList->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // Keeps a name on one row: a long one runs past the edge and is reached by scrolling sideways.
    InfoList->setLineWrapMode(QPlainTextEdit::NoWrap);
    QPalette palette = InfoList->palette();
    palette.setColor(QPalette::Text, kGreyText);
    palette.setColor(QPalette::Base, QColor(0xFB, 0xFD, 0xF3));
    InfoList->setPalette(palette);
    InfoList->setFocusPolicy(Qt::StrongFocus);

    Button1 = AddButton(QStringLiteral("Button1"), QRect(190, 298, 110, 37), kDialogButtonA,
                        kDialogButtonB, QRect(210, 306, 70, 20), SkinFont(13));
    connect(Button1, &SkinButton::clicked, this, &QDialog::accept);
    SetDefaultButton(Button1);
    SetDragStrip(InfoLabel);

    SetAutoSizedText(ActionLabel, texts.ReadString(QStringLiteral("Buttons"),
                                                   QStringLiteral("Information"),
                                                   QStringLiteral("Information")));
    // The heading reads the same in every language.
    SetAutoSizedText(InfoLabel, QStringLiteral("These files were skipped because damaged:"));
    Button1->Label()->setText(
        texts.ReadString(QStringLiteral("Buttons"), QStringLiteral("Ok"), QStringLiteral("Ok")));

    ApplyLanguageLayout(this, QStringLiteral("TForm3c"), languageIndex);
    FitToText(ActionLabel);
    FitToText(InfoLabel);
    // The list starts with the focus instead of the button, so the arrow and page keys scroll the
    // names at once.
    InfoList->setFocus();
}

void TForm3c::SetHeading(const QString& heading)
{
    // The constructor fitted the label to the default heading, so a new text needs a fit of its
    // own.
    SetAutoSizedText(InfoLabel, heading);
    FitToText(InfoLabel);
}

void TForm3c::AddNames(const QStringList& names)
{
    // Names go after those already listed, so repeated calls add up: two names and then one give
    // three lines. Duplicates are kept.
    for (const QString& name : names)
        InfoList->appendPlainText(name);
}

} // namespace vellimar
