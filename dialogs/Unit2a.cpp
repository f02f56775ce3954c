#include "dialogs/Unit2a.h"

#include "chrome/LanguageLayoutApply.h"
#include "chrome/UrlOpener.h"
#include "dialogs/Addresses.h"
#include "dialogs/DialogParts.h"

namespace vellimar {

namespace {
// The label is a child of the window, so Qt deletes it with the window and callers may keep the
// plain pointer.
ClickableLabel* AddLink(SkinnedWindow* window, const QString& name, const QRect& geometry)
{
    auto* link = new ClickableLabel(window);
    link->setObjectName(name);
    link->setGeometry(geometry);
    link->setFont(SkinFont(11, false, true));
    // The palette is copied, changed in one role and set back, so the other colours stay as they
    // were.
    QPalette palette = link->palette();
    palette.setColor(QPalette::WindowText, SkinnedWindow::kLinkText);
    link->setPalette(palette);
    // Plain text stops Qt from detecting rich text in the string, so markup characters would be
    // shown as they are.
    link->setTextFormat(Qt::PlainText);
    link->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    return link;
}
} // namespace

TForm2a::TForm2a(const LanguageTexts& texts, int languageIndex, const QString& dataFolder,
                 QWidget* parent)
    : SkinnedWindow(dataFolder, QStringLiteral("about.png"), QSize(454, 313), parent)
{
    setObjectName(QStringLiteral("TForm2a"));
    setWindowTitle(QStringLiteral("About"));
    // The window's font is the font of every label without one of its own.
    SetDialogLook(this, SkinFont(11));

    const QFont windowFont;   // none of its own: follows the window
    const QColor windowColour; // likewise
    CopyrightLabel = AddLabel(QStringLiteral("CopyrightLabel"), QRect(180, 100, 260, 16),
                              windowFont, windowColour, Qt::AlignCenter);
    VersionLabel = AddLabel(QStringLiteral("VersionLabel"), QRect(256, 120, 105, 16), windowFont,
                            windowColour, Qt::AlignCenter);
    HomePageLabel1 = AddLabel(QStringLiteral("HomePageLabel1"), QRect(219, 200, 59, 13),
                              windowFont, windowColour, Qt::AlignRight | Qt::AlignVCenter);
    HomePageLabel2 = AddLink(this, QStringLiteral("HomePageLabel2"), QRect(288, 200, 147, 13));
    SupportLabel1 = AddLabel(QStringLiteral("SupportLabel1"), QRect(233, 220, 45, 13), windowFont,
                             windowColour, Qt::AlignRight | Qt::AlignVCenter);
    SupportLabel2 = AddLink(this, QStringLiteral("SupportLabel2"), QRect(288, 220, 136, 13));

    Button1 = AddButton(QStringLiteral("Button1"), QRect(264, 247, 110, 37), kDialogButtonA,
                        kDialogButtonB, QRect(278, 256, 82, 20), SkinFont(13));
    // The one button of this window lights up without returning the others first.
    Button1->SetResetsOthers(false);
    connect(Button1, &SkinButton::clicked, this, &QDialog::accept);
    SetDefaultButton(Button1);
    // It opens on its button; Tab reaches the links.
    Button1->Focus()->setFocus();
    connect(HomePageLabel2, &ClickableLabel::clicked, this, &TForm2a::HomePageLabel2Click);
    connect(SupportLabel2, &ClickableLabel::clicked, this, &TForm2a::SupportLabel2Click);
    SetDragStrip(CopyrightLabel);

    CopyrightLabel->setText(
        texts.ReadString(QStringLiteral("About"), QStringLiteral("Copyright"), DefaultCopyright));
    VersionLabel->setText(texts.ReadString(QStringLiteral("About"), QStringLiteral("Version"),
                                           QStringLiteral("Version:")) +
                          QLatin1Char(' ') + kVersionNumber);
    SetAutoSizedText(HomePageLabel2, HomepageDisplayText());
    SetAutoSizedText(SupportLabel2, SupportEmailAddress());
    SetAutoSizedText(HomePageLabel1, texts.ReadString(QStringLiteral("About"),
                                                      QStringLiteral("Homepage"),
                                                      QStringLiteral("Homepage:")),
                     true);
    SetAutoSizedText(SupportLabel1, texts.ReadString(QStringLiteral("About"),
                                                     QStringLiteral("Support"),
                                                     QStringLiteral("Support:")),
                     true);
    HomePageLabel2->setToolTip(texts.ReadString(QStringLiteral("About"), QStringLiteral("Message1"),
                                                QStringLiteral("Visit to homepage")));
    SupportLabel2->setToolTip(texts.ReadString(QStringLiteral("About"), QStringLiteral("Message2"),
                                               QStringLiteral("Send letter to support")));
    Button1->Label()->setText(texts.ReadString(QStringLiteral("Buttons"), QStringLiteral("Close"),
                                               QStringLiteral("Close")));

    // A font change of a label sized to its text keeps its right edge when it is right-aligned;
    // the lefts that a language sets come after that.
    const std::vector<LayoutAdjustment> adjustments = LanguageAdjustments(QStringLiteral("TForm2a"), languageIndex);
    std::vector<LayoutAdjustment> fonts = adjustments;
    for (LayoutAdjustment& a : fonts) {
        a.left.reset();
        a.width.reset();
    }
    ApplyLanguageAdjustments(this, fonts);
    FitToText(HomePageLabel1, true);
    FitToText(SupportLabel1, true);
    FitToText(HomePageLabel2);
    FitToText(SupportLabel2);
    std::vector<LayoutAdjustment> places;
    for (LayoutAdjustment a : adjustments) {
        a.chineseFace = false;
        a.pointSize.reset();
        if (a.left || a.width)
            places.push_back(a);
    }
    ApplyLanguageAdjustments(this, places);
}

// The address opened is fetched separately from the text shown on the label, so changing one does
// not change the other.
void TForm2a::HomePageLabel2Click()
{
    OpenUrl(QUrl(HomepageAddress()));
}

void TForm2a::SupportLabel2Click()
{
    OpenUrl(SupportMailUrl());
}

} // namespace vellimar
