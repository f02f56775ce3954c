/*
 * Gives the dialogs a common grey look and a message label that accepts differing line ends.
 */
#include "dialogs/DialogParts.h"

namespace vellimar {

void MessageLabel::setText(const QString& text)
{
    QString lines = text;
    // Pairs go first; otherwise "\r\n" would become two line feeds and leave an empty line.
    lines.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    lines.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    QLabel::setText(lines);
}

MessageLabel* AddMessageLabel(SkinnedWindow* window, const QRect& geometry, const QFont& font)
{
    auto* label = new MessageLabel(window);
    label->setObjectName(QStringLiteral("InfoLabel"));
    label->setGeometry(geometry);
    label->setFont(font);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, SkinnedWindow::kGreyText);
    label->setPalette(palette);
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    // Plain text keeps Qt from reading markup into a message, where line feeds would count as mere
    // blanks.
    label->setTextFormat(Qt::PlainText);
    return label;
}

void SetDialogLook(SkinnedWindow* window, const QFont& font)
{
    window->setFont(font);
    QPalette palette = window->palette();
    palette.setColor(QPalette::WindowText, SkinnedWindow::kGreyText);
    palette.setColor(QPalette::Text, SkinnedWindow::kGreyText);
    window->setPalette(palette);
}

} // namespace vellimar
