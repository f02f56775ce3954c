// A picture button of a skinned window: the normal picture `<name>A`, the lit picture `<name>B` at
// the same place, and an optional text label `<name>Label` above both. All three share one click
// and one hover behaviour, which the owning SkinnedWindow drives. The keyboard reaches it through
// its focus frame, a transparent widget over the pictures that Tab stops at.
#pragma once

#include <QColor>
#include <QLabel>
#include <QObject>
#include <QString>
#include <QWidget>

#include <functional>

namespace vellimar {

class SkinButton : public QObject {
    Q_OBJECT
public:
    static inline const QColor kNormalText{0x00, 0x00, 0x00};
    static inline const QColor kLitText{0x00, 0x00, 0xFF};

    QLabel* A() const { return a_; }
    QLabel* B() const { return b_; }
    QLabel* Label() const { return label_; } // nullptr on a button without text
    // The widget that holds the keyboard focus for this button (in the window's tab chain).
    QWidget* Focus() const { return focus_; }

    bool IsLit() const { return !b_->isHidden(); }
    void Light();  // B shown, then A hidden, then the label blue
    void Normal(); // A shown, B hidden, the label black

    // While this answers true the button neither lights up nor returns to normal (the main window
    // keeps its Close and Browse buttons as they are while a scan runs).
    void SetFrozen(std::function<bool()> frozen) { frozen_ = std::move(frozen); }
    bool Frozen() const { return frozen_ && frozen_(); }

    // Whether lighting this button first returns the window's other buttons to normal (true by
    // default; the About dialog's single button skips it).
    void SetResetsOthers(bool on) { resetsOthers_ = on; }
    bool ResetsOthers() const { return resetsOthers_; }

    bool Owns(const QObject* control) const;

signals:
    void clicked();

private:
    friend class SkinnedWindow;
    SkinButton(QObject* owner, QLabel* a, QLabel* b, QLabel* label);
    void SetLabelColour(const QColor& colour);

    QLabel* a_;
    QLabel* b_;
    QLabel* label_;
    QWidget* focus_ = nullptr;
    std::function<bool()> frozen_;
    bool resetsOthers_ = true;
    bool pressed_ = false;
};

// The focus frame of a skin button: it lets the mouse through to the pictures below, takes the
// focus by Tab or a click, and shows it with a dotted frame inside the button's pictures. The
// window presses the button on Enter or Space while the frame has the focus.
class SkinButtonFocus : public QWidget {
    Q_OBJECT
public:
    SkinButtonFocus(QWidget* parent, SkinButton* button, const QRect& geometry);
    SkinButton* Button() const { return button_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    SkinButton* button_;
};

} // namespace vellimar
