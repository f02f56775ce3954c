/*
 * Switches a button between its lit and normal look by showing one of two stacked pictures and
 * recolouring the optional label; whether B is hidden is the only record of the state.
 */
#include "chrome/SkinButton.h"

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

bool SkinButton::Owns(const QObject* control) const
{
    return control && (control == a_ || control == b_ || (label_ && control == label_));
}

} // namespace vellimar
