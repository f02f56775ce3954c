// The notices about the maker's sibling products, shown at most once when the main window closes:
// TForm4a (Scribbet) and TForm4b (Grenfold). OK with the box ticked switches the notice off for
// later runs; Esc and OK without the box write nothing. Created for each showing and released.
#pragma once

#include "chrome/ClickableLabel.h"
#include "chrome/SkinnedWindow.h"
#include "texts/LanguageTexts.h"

#include <QCheckBox>

namespace vellimar {

class TNotice : public SkinnedWindow {
    Q_OBJECT
public:
    QLabel* InfoLabel;
    ClickableLabel* DownloadLabel;
    QCheckBox* Check1;
    SkinButton* Button1;

protected:
    struct Content {
        const char* windowClass;
        const char* caption;
        const char* section;     // of the main text and the download link
        const char* message1;    // default of the main text
        const char* message2;    // default of the download link
        const char* settingName;
        QString downloadAddress;
    };
    TNotice(const Content& content, const LanguageTexts& texts, int languageIndex,
            const QString& dataFolder, QWidget* parent);

private:
    void Button1Click();

    QString settingName_;
    QString downloadAddress_;
};

class TForm4a : public TNotice {
    Q_OBJECT
public:
    TForm4a(const LanguageTexts& texts, int languageIndex, const QString& dataFolder,
            QWidget* parent = nullptr);
};

class TForm4b : public TNotice {
    Q_OBJECT
public:
    TForm4b(const LanguageTexts& texts, int languageIndex, const QString& dataFolder,
            QWidget* parent = nullptr);
};

} // namespace vellimar
