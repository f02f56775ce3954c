#include "chrome/SkinButton.h"

#include <QPainter>
#include <QPen>

#include <algorithm>

namespace vellimar {

SkinButton::SkinButton(QObject* owner, QLabel* a, QLabel* b, QLabel* label)
    : QObject(owner), a_(a), b_(b), label_(label)
{
    if (label_)
        SetLabelColour(kNormalText);
}

void SkinButton::SetLabelColour(const QColor& colour)
{
    if (!label_)
        return;
    QPalette palette = label_->palette();
    palette.setColor(QPalette::WindowText, colour);
    label_->setPalette(palette);
}

void SkinButton::Light()
{
    // Showing B before hiding A leaves no moment without a picture.
    b_->show();
    a_->hide();
    SetLabelColour(kLitText);
}

void SkinButton::Normal()
{
    a_->show();
    b_->hide();
    SetLabelColour(kNormalText);
}

SkinButtonFocus::SkinButtonFocus(QWidget* parent, SkinButton* button, const QRect& geometry)
    : QWidget(parent), button_(button)
{
    setGeometry(geometry);
    setFocusPolicy(Qt::TabFocus);
    // Clicks, hover and the cursor stay with the pictures and the label below.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
}

void SkinButtonFocus::paintEvent(QPaintEvent*)
{
    if (!hasFocus())
        return;
    QPainter painter(this);
    QPen pen(QColor(0x33, 0x33, 0x33));
    pen.setStyle(Qt::DotLine);
    painter.setPen(pen);
    // Inside the pictures' edge, clear of a label as wide as its button (the Russian Continue).
    const int inset = std::min(width(), height()) >= 30 ? 2 : 3;
    painter.drawRect(rect().adjusted(inset, inset, -inset - 1, -inset - 1));
}

bool SkinButton::Owns(const QObject* control) const
{
    return control && (control == a_ || control == b_ || (label_ && control == label_));
}

} // namespace vellimar
