/*
 * Builds a frameless window around a background picture and runs its labels, picture buttons,
 * hover, dragging, keys and placement. A child widget gets the window as its event filter when it
 * is added, so mouse events on controls and on the window itself meet in HandleMouse, and key
 * presses in FormKeyDown. A press records either a drag or a button in members that the following
 * moves and release read; a release over the same button emits its clicked signal. AddButton fills
 * the button list that hover resets, hit tests and key handling rely on.
 */
#include "chrome/SkinnedWindow.h"

#include "chrome/ClickableLabel.h"
#include "chrome/WindowRegion.h"

#include <QApplication>
#include <QChildEvent>
#include <QDir>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPixmap>
#include <QScreen>
#include <QWindow>

namespace vellimar {

// Qt reads both variables while the application object starts up, so setting them later has no
// effect.
void DisableDpiScaling()
{
    // Positions, sizes and font heights are pixels of a 96-dpi design; the windows are not scaled.
    qputenv("QT_ENABLE_HIGHDPI_SCALING", "0");
    qputenv("QT_FONT_DPI", "96");
}

QImage LoadSkinPicture(const QString& dataFolder, const QString& fileName)
{
    QImage picture(QDir(dataFolder).filePath(QStringLiteral("skin/") + fileName));
    if (picture.isNull())
        return picture;
    // One 32-bit format without alpha for every picture, whatever the file held, so pixels can be
    // compared by colour alone.
    return picture.convertToFormat(QImage::Format_RGB32);
}

SkinnedWindow::SkinnedWindow(const QString& dataFolder, const QString& backgroundFile,
                             QSize designSize, QWidget* parent, Kind kind)
    : QDialog(parent), dataFolder_(dataFolder), kind_(kind)
{
    setWindowFlags((kind == Kind::Main ? Qt::Window : Qt::Dialog) | Qt::FramelessWindowHint);
    if (kind == Kind::Main)
        placement_ = Placement::CenterOnScreen;

    // The picture's own size becomes the window's size; designSize counts only when the picture
    // cannot be read.
    background_ = LoadSkinPicture(dataFolder, backgroundFile);
    hasSkin_ = !background_.isNull();
    if (!hasSkin_) {
        background_ = QImage(designSize, QImage::Format_RGB32);
        background_.fill(kWindowColour);
    }

    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, kWindowColour);
    setPalette(palette);
    setAutoFillBackground(true);
    setFixedSize(background_.size());

    wndImage_ = new QLabel(this);
    wndImage_->setObjectName(QStringLiteral("WndImage"));
    wndImage_->setGeometry(QRect(QPoint(0, 0), background_.size()));
    wndImage_->setPixmap(QPixmap::fromImage(background_));
    // Without tracking, moves arrive only while a mouse button is held, and hovering over the
    // background would not return the buttons to normal.
    wndImage_->setMouseTracking(true);
    wndImage_->lower();

    // A plain stand-in picture has the key colour everywhere; such a window keeps its rectangle.
    if (hasSkin_)
        setMask(CreateWindowRegion(background_));
}

QLabel* SkinnedWindow::AddLabel(const QString& name, const QRect& geometry, const QFont& font,
                                const QColor& colour, Qt::Alignment alignment)
{
    auto* label = new QLabel(this);
    label->setObjectName(name);
    label->setGeometry(geometry);
    // A label without a font or colour of its own follows the window's.
    if (font.resolveMask() != 0)
        label->setFont(font);
    if (colour.isValid()) {
        QPalette palette = label->palette();
        palette.setColor(QPalette::WindowText, colour);
        label->setPalette(palette);
    }
    label->setAlignment(alignment);
    // Markup in a text is shown as typed. FitToText relies on this, as it measures the characters
    // as they stand.
    label->setTextFormat(Qt::PlainText);
    return label;
}

QLabel* SkinnedWindow::AddPicture(const QString& name, const QRect& geometry, const QString& file,
                                  const QColor& fallback)
{
    QImage picture = LoadSkinPicture(dataFolder_, file);
    if (picture.isNull()) {
        picture = QImage(geometry.size(), QImage::Format_RGB32);
        picture.fill(fallback);
    }
    auto* label = new QLabel(this);
    label->setObjectName(name);
    label->setGeometry(QRect(geometry.topLeft(), picture.size()));
    label->setPixmap(QPixmap::fromImage(picture));
    label->setCursor(Qt::PointingHandCursor);
    label->setMouseTracking(true);
    return label;
}

SkinButton* SkinnedWindow::AddButton(const QString& name, const QRect& pictures,
                                     const QString& fileA, const QString& fileB,
                                     const QRect& labelGeometry, const QFont& labelFont)
{
    QLabel* a = AddPicture(name + QLatin1Char('A'), pictures, fileA, kWindowColour.darker(115));
    QLabel* b = AddPicture(name + QLatin1Char('B'), pictures, fileB, kWindowColour.lighter(110));
    // IsLit() reads B's hidden flag, so without this a new button would count as lit and
    // ButtonMouseMove would skip it.
    b->hide();
    QLabel* label = nullptr;
    if (!labelGeometry.isNull()) {
        label = AddLabel(name + QStringLiteral("Label"), labelGeometry, labelFont,
                         SkinButton::kNormalText, Qt::AlignCenter);
        label->setCursor(Qt::PointingHandCursor);
        label->setMouseTracking(true);
    }
    auto* button = new SkinButton(this, a, b, label);
    button->setObjectName(name);
    // Over the pictures and the label; in the tab chain in the order the buttons are added.
    auto* focus = new SkinButtonFocus(this, button, a->geometry());
    focus->setObjectName(name + QStringLiteral("Focus"));
    button->focus_ = focus;
    buttons_.push_back(button);
    return button;
}

void SkinnedWindow::SetDragStrip(QWidget* boundControl)
{
    // Replaces a strip set by the other overload; a left-over xBoundControl_ would go on cutting
    // off columns on the right.
    yBoundControl_ = boundControl;
    xBoundControl_ = nullptr;
}

void SkinnedWindow::SetDragStrip(int bound, QWidget* xBoundControl, int gap)
{
    yBoundControl_ = nullptr;
    fixedBound_ = bound;
    xBoundControl_ = xBoundControl;
    xGap_ = gap;
}

bool SkinnedWindow::InDragStrip(const QPoint& clientPos) const
{
    // The QPointer turns null when its control is destroyed, and fixedBound_ then takes over; at
    // its initial 0 no client row drags.
    const int bound = yBoundControl_ ? yBoundControl_->y() : fixedBound_;
    if (!(clientPos.y() < bound))
        return false;
    // Both limits are exclusive. With bound 80, the control at x=400 and gap 10, the point
    // (389,79) drags, while (390,79) and (389,80) do not.
    if (xBoundControl_ && !(clientPos.x() < xBoundControl_->x() - xGap_))
        return false;
    return true;
}

void SkinnedWindow::WndImageMouseMove()
{
    for (SkinButton* button : buttons_) {
        if (button->Frozen())
            continue;
        // A hidden means the button is lit; the others need no change, which spares repaints on
        // every mouse move.
        if (button->A()->isHidden())
            button->Normal();
    }
}

void SkinnedWindow::ButtonMouseMove(SkinButton* button)
{
    // Moves keep coming while the pointer stays on a button. Stopping at a lit one keeps it from
    // being reset and lit again each time, which would flicker.
    if (!button || button->Frozen() || button->IsLit())
        return;
    if (button->ResetsOthers())
        WndImageMouseMove();
    button->Light();
}

void SkinnedWindow::SetAutoSizedText(QLabel* label, const QString& text, bool keepRight)
{
    if (!label)
        return;
    label->setText(text);
    FitToText(label, keepRight);
}

void SkinnedWindow::FitToText(QLabel* label, bool keepRight)
{
    if (!label)
        return;
    const QString text = label->text();
    // The right edge must be taken before the size changes. A label at x=100 with width 50 ends at
    // 150; a text 30 wide then puts it at x=120 with keepRight, or leaves it at x=100 without. The
    // height can grow to fit the font but does not shrink.
    const int right = label->x() + label->width();
    const QFontMetrics metrics(label->font());
    const int width = metrics.horizontalAdvance(text);
    const int height = std::max(label->height(), metrics.height());
    if (keepRight)
        label->setGeometry(right - width, label->y(), width, height);
    else
        label->resize(width, height);
}

SkinButton* SkinnedWindow::ButtonOf(const QObject* control) const
{
    for (SkinButton* button : buttons_) {
        if (button->Owns(control))
            return button;
    }
    return nullptr;
}

bool SkinnedWindow::PressByKey(QKeyEvent* event)
{
    const int key = event->key();
    const bool enter = key == Qt::Key_Return || key == Qt::Key_Enter;
    if (!enter && key != Qt::Key_Space)
        return false;
    // Alt, Ctrl and the like make it another key; Shift (or the keypad's flag) leaves it alone.
    if (event->modifiers() & ~(Qt::ShiftModifier | Qt::KeypadModifier))
        return false;
    // A link with the focus takes the key itself.
    if (qobject_cast<ClickableLabel*>(focusWidget()))
        return false;
    auto* focus = qobject_cast<SkinButtonFocus*>(focusWidget());
    // A focus frame that is not visible does not count as focused: Space is then left to others,
    // and Enter falls to the default button.
    SkinButton* button = focus && focus->isVisible() ? focus->Button() : nullptr;
    // Space presses the button that has the focus; Enter that one, else the window's default.
    if (!button && enter)
        button = defaultButton_;
    if (!button)
        return false;
    // A key held down presses once.
    if (!event->isAutoRepeat())
        emit button->clicked();
    return true;
}

bool SkinnedWindow::FormKeyDown(QKeyEvent* event)
{
    if (kind_ == Kind::Dialog && event->key() == Qt::Key_Escape) {
        reject();
        return true;
    }
    return PressByKey(event);
}

bool SkinnedWindow::event(QEvent* event)
{
    // Every control of the window shares its drag, hover, click and key handling. A child that is
    // a window itself (a dialog this window owns) is not a control: it keeps its own.
    if (event->type() == QEvent::ChildAdded) {
        // The child may still be under construction here, so only its QObject and QWidget parts
        // may be used; a qobject_cast to its final class would fail.
        QObject* child = static_cast<QChildEvent*>(event)->child();
        if (child->isWidgetType() && !static_cast<QWidget*>(child)->isWindow())
            child->installEventFilter(this);
    } else if (event->type() == QEvent::ChildRemoved) {
        static_cast<QChildEvent*>(event)->child()->removeEventFilter(this);
    }
    return QDialog::event(event);
}

bool SkinnedWindow::OwnControl(const QObject* object) const
{
    // The type test must come first: it makes the cast valid, here and for the watched object in
    // eventFilter.
    return object->isWidgetType() && static_cast<const QWidget*>(object)->window() == this;
}

bool SkinnedWindow::eventFilter(QObject* watched, QEvent* event)
{
    // A widget that became a window of its own after it was added is left to that window.
    if (!OwnControl(watched))
        return QDialog::eventFilter(watched, event);
    switch (event->type()) {
    case QEvent::KeyPress:
        // True stops the key before the control sees it. On false the control gets it, and if it
        // ignores the key, keyPressEvent calls FormKeyDown again for the same press, so an
        // override must bear being asked twice.
        return FormKeyDown(static_cast<QKeyEvent*>(event));
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
    case QEvent::MouseButtonRelease:
        return HandleMouse(static_cast<QWidget*>(watched), static_cast<QMouseEvent*>(event));
    default:
        return QDialog::eventFilter(watched, event);
    }
}

bool SkinnedWindow::HandleMouse(QWidget* target, QMouseEvent* event)
{
    const QPoint clientPos = target == this
                                 ? event->position().toPoint()
                                 : target->mapTo(this, event->position().toPoint());
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    // The second press of a double click arrives as this type; treated as a press, it lets two
    // quick clicks emit clicked twice.
    case QEvent::MouseButtonDblClick:
        if (event->button() != Qt::LeftButton)
            return false;
        // The strip is tested before the buttons, so a button lying inside it cannot be clicked
        // there.
        if (InDragStrip(clientPos)) {
            // Whatever lies in the strip, a press there moves the window.
            pressed_ = nullptr;
            QWindow* handle = window()->windowHandle();
            // When the platform takes over the move, no drag state is kept here; otherwise the
            // moves below do the work.
            if (handle && handle->startSystemMove())
                return true;
            dragging_ = true;
            // The offset keeps the grabbed point under the pointer. Pressed at (500,300) with the
            // window at (420,280), it is (80,20); a move to (510,305) puts the window at
            // (430,285).
            dragOffset_ = event->globalPosition().toPoint() - pos();
            return true;
        }
        pressed_ = ButtonOf(target);
        return pressed_ != nullptr;
    case QEvent::MouseMove:
        if (dragging_) {
            // If the release went elsewhere, the first move without the left button ends the drag.
            if (event->buttons() & Qt::LeftButton)
                move(event->globalPosition().toPoint() - dragOffset_);
            else
                dragging_ = false;
            return true;
        }
        if (target == wndImage_) {
            WndImageMouseMove();
            return false;
        }
        if (SkinButton* button = ButtonOf(target)) {
            ButtonMouseMove(button);
            return false;
        }
        // A move that a control ignores comes back with the window as target, which is neither
        // background nor button, so it leaves the hover state alone.
        return false;
    case QEvent::MouseButtonRelease: {
        if (event->button() != Qt::LeftButton)
            return false;
        if (dragging_) {
            dragging_ = false;
            return true;
        }
        SkinButton* button = pressed_;
        // Cleared before the signal, because a slot may open another dialog and events can come in
        // again before it returns.
        pressed_ = nullptr;
        // Qt sends the release to the widget that took the press, wherever the pointer is, so the
        // rectangle decides: letting go outside cancels the click.
        if (button && button == ButtonOf(target) && target->rect().contains(event->position().toPoint())) {
            emit button->clicked();
            return true;
        }
        return button != nullptr;
    }
    default:
        return false;
    }
}

void SkinnedWindow::keyPressEvent(QKeyEvent* event)
{
    if (FormKeyDown(event))
        return;
    // QDialog's own handler would reject the window on Esc, so this return must come before it.
    if (kind_ == Kind::Main && event->key() == Qt::Key_Escape)
        return; // Esc means nothing in the main window
    QDialog::keyPressEvent(event);
}

// QWidget's default double-click handler calls this method too, so HandleMouse meets both press
// types here as well.
void SkinnedWindow::mousePressEvent(QMouseEvent* event)
{
    if (!HandleMouse(this, event))
        QDialog::mousePressEvent(event);
}

void SkinnedWindow::mouseMoveEvent(QMouseEvent* event)
{
    if (!HandleMouse(this, event))
        QDialog::mouseMoveEvent(event);
}

void SkinnedWindow::mouseReleaseEvent(QMouseEvent* event)
{
    if (!HandleMouse(this, event))
        QDialog::mouseReleaseEvent(event);
}

void SkinnedWindow::showEvent(QShowEvent* event)
{
    // A dialog without an owner (created on demand) centres on the window the user works in.
    QWidget* owner = parentWidget() ? parentWidget()->window() : QApplication::activeWindow();
    if (owner == this)
        owner = nullptr;
    QRect area;
    // With no visible owner the window centres on the owner's screen or the primary one.
    // Placement::Unchanged leaves the area invalid, so nothing moves.
    if (placement_ == Placement::CenterOnParent && owner && owner->isVisible()) {
        area = owner->frameGeometry();
    } else if (placement_ != Placement::Unchanged) {
        QScreen* screen = owner ? owner->screen() : QGuiApplication::primaryScreen();
        if (screen)
            area = screen->availableGeometry();
    }
    // In an area of 1920x1040 at (0,0) the centre is (959,519), so a 330x250 window goes to
    // (794,394).
    if (area.isValid())
        move(area.center() - QPoint(width() / 2, height() / 2));
    QDialog::showEvent(event);
}

} // namespace vellimar
