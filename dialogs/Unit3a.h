// The information dialog: a message put into InfoLabel by the caller, and an OK button.
#pragma once

#include "chrome/SkinnedWindow.h"
#include "dialogs/DialogParts.h"
#include "texts/LanguageTexts.h"

namespace vellimar {

class TForm3a : public SkinnedWindow {
    Q_OBJECT
public:
    TForm3a(const LanguageTexts& texts, int languageIndex, const QString& dataFolder,
            QWidget* parent = nullptr);

    QLabel* ActionLabel;
    MessageLabel* InfoLabel; // the message; a carriage return starts a new line
    SkinButton* Button1;
};

} // namespace vellimar
