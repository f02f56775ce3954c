// The skipped-files dialog: a fixed heading and the read-only list of the names of the photos
// that were skipped as damaged (or, with a heading of its own, of other files to name). Created for each showing: the caller appends its names to
// InfoList (AddNames), shows the dialog modally and then releases it (deleteLater).
#pragma once

#include "chrome/SkinnedWindow.h"
#include "texts/LanguageTexts.h"

#include <QPlainTextEdit>
#include <QStringList>

namespace vellimar {

class TForm3c : public SkinnedWindow {
    Q_OBJECT
public:
    TForm3c(const LanguageTexts& texts, int languageIndex, const QString& dataFolder,
            QWidget* parent = nullptr);

    // Appends every name as one line of InfoList, in order.
    void AddNames(const QStringList& names);
    // Another heading above the names (the same dialog lists the partial files).
    void SetHeading(const QString& heading);

    QLabel* ActionLabel;
    QLabel* InfoLabel;
    QPlainTextEdit* InfoList;
    SkinButton* Button1;
};

} // namespace vellimar
