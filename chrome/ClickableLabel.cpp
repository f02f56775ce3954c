/*
 * Mouse and keyboard input both end in clicked(): a press arms pressed_ and the release decides,
 * while a key press emits at once.
 */
#include "chrome/ClickableLabel.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPen>

namespace vellimar {

ClickableLabel::ClickableLabel(QWidget* parent) : QLabel(parent)
{
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
}

void ClickableLabel::keyPressEvent(QKeyEvent* event)
{
    const int key = event->key();
    const bool press = key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Space;
    // Keypad Enter arrives with KeypadModifier, so that flag must pass; Ctrl+Enter, for one, goes
    // to QLabel instead.
    if (!press || (event->modifiers() & ~(Qt::ShiftModifier | Qt::KeypadModifier))) {
        QLabel::keyPressEvent(event);
        return;
    }
    event->accept();
    // A held key emits once; its repeats are still accepted.
    if (!event->isAutoRepeat())
        emit clicked();
}

void ClickableLabel::paintEvent(QPaintEvent* event)
{
    QLabel::paintEvent(event);
    if (!hasFocus())
        return;
    QPainter painter(this);
    QPen pen(palette().color(QPalette::WindowText));
    pen.setStyle(Qt::DotLine);
    painter.setPen(pen);
    // The outline is drawn one pixel beyond the rectangle's size, so a 100 x 20 label needs 99 x
    // 19 to keep its right and bottom edges visible.
    painter.drawRect(rect().adjusted(0, 0, -1, -1));
}

void ClickableLabel::mousePressEvent(QMouseEvent* event)
{
    // Pressing another button while the left is held disarms the click.
    pressed_ = event->button() == Qt::LeftButton;
    event->accept();
}

void ClickableLabel::mouseReleaseEvent(QMouseEvent* event)
{
    const bool click = pressed_ && event->button() == Qt::LeftButton &&
                       rect().contains(event->position().toPoint());
    pressed_ = false;
    event->accept();
    if (click)
        emit clicked();
}

} // namespace vellimar
