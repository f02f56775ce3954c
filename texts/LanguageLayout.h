// Per-language adjustments of window layouts and fonts, as data that the windows apply.
#pragma once

#include <QString>

#include <optional>
#include <vector>

namespace vellimar {

struct LayoutAdjustment {
    QString control;               // object name of the control; empty for the window's own font
    std::optional<int> left;
    std::optional<int> width;
    std::optional<int> pointSize;
    bool chineseFace = false;      // switch to the Chinese face (character set 134), size unchanged
                                   // unless pointSize is given
};

// The adjustments of one window ("TForm1a", "TForm1b", "TForm2a", "TForm3a", "TForm3b", "TForm3c",
// "TForm4a", "TForm4b") for a language index.
std::vector<LayoutAdjustment> LanguageAdjustments(const QString& windowClass, int languageIndex);

// "SimSun" where installed, otherwise an installed CJK face that can show Simplified Chinese.
QString ChineseFaceName();

} // namespace vellimar
