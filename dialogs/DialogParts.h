// Pieces shared by the dialogs: the skin files, the message label, fonts of the layouts.
#pragma once

#include "chrome/SkinFonts.h"
#include "chrome/SkinnedWindow.h"

#include <QLabel>

namespace vellimar {

inline const QString kDialogButtonA = QStringLiteral("dialog_button_a.png");
inline const QString kDialogButtonB = QStringLiteral("dialog_button_b.png");

// The information and confirmation dialogs (330 x 250): the message from the line under the title
// (46) to 10 pixels above the buttons, which keep a margin of 27 pixels to the bottom edge.
inline constexpr int kMessageButtonTop = 186;
inline constexpr int kMessageHeight = kMessageButtonTop - 10 - 46;

// The message of the information and confirmation dialogs. Callers join sentences with a
// carriage return; it starts a new line like a line feed.
class MessageLabel : public QLabel {
    Q_OBJECT
public:
    using QLabel::QLabel;
    void setText(const QString& text);
};

// The message label "InfoLabel" of the information and confirmation dialogs: grey, centred,
// wrapped at word boundaries, cut off at its edges.
MessageLabel* AddMessageLabel(SkinnedWindow* window, const QRect& geometry, const QFont& font);

// Window colour and grey font colour of a dialog, with its own font.
void SetDialogLook(SkinnedWindow* window, const QFont& font);

} // namespace vellimar
