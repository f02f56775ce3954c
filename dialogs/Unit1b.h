// The mode dialog: quick scan or deep scan, handed back in Mode after the dialog has closed.
#pragma once

#include "chrome/SkinnedWindow.h"
#include "texts/LanguageTexts.h"

#include <QLabel>
#include <QRadioButton>

#include <cstdint>

namespace vellimar {

class TForm1b : public SkinnedWindow {
    Q_OBJECT
public:
    TForm1b(const LanguageTexts& texts, int languageIndex, const QString& dataFolder,
            QWidget* parent = nullptr);

    // 1 quick scan, 2 deep scan. Set to 1 at each showing; only Continue changes it.
    std::uint8_t Mode = 1;

    QLabel* InfoLabel;
    QRadioButton* Check1;
    QRadioButton* Check2;
    SkinButton* Button1;

protected:
    void showEvent(QShowEvent* event) override;

private:
    void Button1Click();
};

} // namespace vellimar
