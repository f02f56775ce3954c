// Applies the per-language adjustments of one window (texts/LanguageLayout.h) to its controls,
// found by object name. An adjustment with an empty control name changes the window's own font,
// which the controls without a font of their own follow.
#pragma once

#include "texts/LanguageLayout.h"

#include <QWidget>

#include <vector>

namespace vellimar {

void ApplyLanguageAdjustments(QWidget* window, const std::vector<LayoutAdjustment>& adjustments);

// LanguageAdjustments(windowClass, languageIndex) applied to `window`.
void ApplyLanguageLayout(QWidget* window, const QString& windowClass, int languageIndex);

} // namespace vellimar
