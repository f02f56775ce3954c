// The About dialog: ownership notice, version, the homepage and support links, Close.
#pragma once

#include "chrome/ClickableLabel.h"
#include "chrome/SkinnedWindow.h"
#include "texts/LanguageTexts.h"

namespace vellimar {

// The project's version, the one `vellimar --version` prints.
inline const QString kVersionNumber = QStringLiteral(VELLIMAR_VERSION);

class TForm2a : public SkinnedWindow {
    Q_OBJECT
public:
    TForm2a(const LanguageTexts& texts, int languageIndex, const QString& dataFolder,
            QWidget* parent = nullptr);

    QLabel* CopyrightLabel;
    QLabel* VersionLabel;
    QLabel* HomePageLabel1;
    ClickableLabel* HomePageLabel2;
    QLabel* SupportLabel1;
    ClickableLabel* SupportLabel2;
    SkinButton* Button1;

private:
    void HomePageLabel2Click();
    void SupportLabel2Click();
};

} // namespace vellimar
