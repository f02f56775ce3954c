/*
 * One base class, TNotice, builds the whole window from a Content record, and TForm4a and TForm4b
 * only supply their records. The window offers a message, a clickable download line, a check box
 * and an Ok button. Two values outlive construction: the address, read when the download line is
 * clicked, and the setting name, read when Ok is pressed with the box ticked.
 */
#include "dialogs/Unit4.h"

#include "chrome/LanguageLayoutApply.h"
#include "chrome/UrlOpener.h"
#include "dialogs/Addresses.h"
#include "dialogs/DialogParts.h"
#include "texts/Settings.h"

namespace vellimar {

// The record is read only during construction. TForm4a and TForm4b pass a temporary that is gone
// once this constructor returns, so what the click handlers need is copied into settingName_ and
// downloadAddress_.
TNotice::TNotice(const Content& content, const LanguageTexts& texts, int languageIndex,
                 const QString& dataFolder, QWidget* parent)
    : SkinnedWindow(dataFolder, QStringLiteral("notice.png"), QSize(330, 280), parent),
      settingName_(QString::fromLatin1(content.settingName)),
      downloadAddress_(content.downloadAddress)
{
    setObjectName(QString::fromLatin1(content.windowClass));
    setWindowTitle(QString::fromLatin1(content.caption));
    SetPlacement(Placement::CenterOnScreen);
    SetDialogLook(this, SkinFont(16, true));

    InfoLabel = AddLabel(QStringLiteral("InfoLabel"), QRect(16, 10, 300, 100), SkinFont(13, true),
                         kGreyText, Qt::AlignCenter);
    InfoLabel->setWordWrap(true);

    DownloadLabel = new ClickableLabel(this);
    DownloadLabel->setObjectName(QStringLiteral("DownloadLabel"));
    DownloadLabel->setGeometry(16, 120, 300, 20);
    DownloadLabel->setFont(SkinFont(13, true, true));
    QPalette linkPalette = DownloadLabel->palette();
    linkPalette.setColor(QPalette::WindowText, kLinkText);
    DownloadLabel->setPalette(linkPalette);
    DownloadLabel->setAlignment(Qt::AlignCenter);
    // The text comes from the language texts, so it is shown literally: characters that look like
    // markup are not interpreted.
    DownloadLabel->setTextFormat(Qt::PlainText);

    Check1 = new QCheckBox(this);
    Check1->setObjectName(QStringLiteral("Check1"));
    Check1->setGeometry(72, 144, 200, 17);
    Check1->setFont(SkinFont(11));
    QPalette checkPalette = Check1->palette();
    checkPalette.setColor(QPalette::WindowText, kGreyText);
    Check1->setPalette(checkPalette);

    Button1 = AddButton(QStringLiteral("Button1"), QRect(110, 168, 110, 37), kDialogButtonA,
                        kDialogButtonB, QRect(124, 176, 80, 20), SkinFont(13));
    connect(Button1, &SkinButton::clicked, this, &TNotice::Button1Click);
    SetDefaultButton(Button1);
    // A click opens the address and leaves the notice open, without touching the setting. Passing
    // this as the context ends the connection with the notice, so the lambda cannot run on a
    // destroyed object.
    connect(DownloadLabel, &ClickableLabel::clicked, this,
            [this] { OpenUrl(QUrl(downloadAddress_)); });
    SetDragStrip(InfoLabel);

    // Message1 and Message2 are looked up in the notice's own section, with the record's texts as
    // defaults. Those defaults are decoded as UTF-8, while the record's names and keys are
    // Latin-1.
    const QString section = QString::fromLatin1(content.section);
    InfoLabel->setText(texts.ReadString(section, QStringLiteral("Message1"),
                                        QString::fromUtf8(content.message1)));
    DownloadLabel->setText(texts.ReadString(section, QStringLiteral("Message2"),
                                            QString::fromUtf8(content.message2)));
    // Both notices take the check box's text from the first notice's section.
    Check1->setText(texts.ReadString(QStringLiteral("Scribbet"), QStringLiteral("Message3"),
                                     QStringLiteral("Do not show this window again")));
    Button1->Label()->setText(
        texts.ReadString(QStringLiteral("Buttons"), QStringLiteral("Ok"), QStringLiteral("Ok")));

    ApplyLanguageLayout(this, QString::fromLatin1(content.windowClass), languageIndex);
    Check1->setFocus();
}

void TNotice::Button1Click()
{
    // False is written only for a ticked box; an unticked one leaves the stored value as it was
    // instead of writing true. This step is why Ok goes through a handler and not straight to
    // accept.
    if (Check1->isChecked())
        RegWriteBool(RegRoot::CurrentUser, ProductKey, settingName_, false);
    accept();
}

TForm4a::TForm4a(const LanguageTexts& texts, int languageIndex, const QString& dataFolder,
                 QWidget* parent)
    : TNotice({"TForm4a", "Scribbet", "Scribbet",
               "Are you have a large family photo archive? So, it is the program for you! You may "
               "choose any font style, color and size. It\"s easy-to-use: select folder, enter text "
               "and click \"Sign\"!",
               "Download Scribbet now!", "ScribbetWindow", ScribbetDownloadAddress()},
              texts, languageIndex, dataFolder, parent)
{
}

// The setting name differs from TForm4a's, so ticking the box in one notice leaves the other's
// setting alone. The values are matched to Content by position, so their order must follow the
// struct's fields.
TForm4b::TForm4b(const LanguageTexts& texts, int languageIndex, const QString& dataFolder,
                 QWidget* parent)
    : TNotice({"TForm4b", "Grenfold", "Grenfold",
               "Did you know that Windows does not remove deleted files, they stays on the drive "
               "until it is overwritten by another file? Normal file deletion is NOT secure!  Are "
               "you need a way to keep your private data private?",
               "Download Grenfold now!", "GrenfoldWindow", GrenfoldDownloadAddress()},
              texts, languageIndex, dataFolder, parent)
{
}

} // namespace vellimar
