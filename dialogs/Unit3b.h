// The confirmation dialog: a question put into InfoLabel by the caller; Yes gives Answer 1,
// every other way of closing Answer 2.
#pragma once

#include "chrome/SkinnedWindow.h"
#include "dialogs/DialogParts.h"
#include "texts/LanguageTexts.h"

#include <cstdint>

namespace vellimar {

class TForm3b : public SkinnedWindow {
    Q_OBJECT
public:
    TForm3b(const LanguageTexts& texts, int languageIndex, const QString& dataFolder,
            QWidget* parent = nullptr);

    // 1 Yes; 2 No, also after any close other than Yes. Set to 2 at each showing.
    std::uint8_t Answer = 2;

    QLabel* ActionLabel;
    MessageLabel* InfoLabel;
    SkinButton* Button1; // Yes
    SkinButton* Button2; // No

protected:
    void showEvent(QShowEvent* event) override;
};

} // namespace vellimar
