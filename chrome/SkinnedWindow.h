// The chrome that every window of Vellimar shares: a frameless window of fixed size whose look is
// one background picture, whose outline is cut from that picture, which is dragged by a strip
// along its top, whose picture buttons light up under the pointer, and which answers its one key.
//
// How to use it:
//
//   class TForm3a : public vellimar::SkinnedWindow {
//   public:
//       TForm3a(const LanguageTexts& texts, int languageIndex, const QString& dataFolder,
//               QWidget* parent)
//           : SkinnedWindow(dataFolder, "message.png", {330, 250}, parent)   // Kind::Dialog
//       {
//           InfoLabel = AddLabel("InfoLabel", {32, 46, 270, 60}, SkinFont(13, true), kGreyText);
//           Button1 = AddButton("Button1", {110, 130, 110, 37}, "dialog_button_a.png",
//                               "dialog_button_b.png", {130, 138, 70, 20}, SkinFont(13));
//           connect(Button1, &SkinButton::clicked, this, &QDialog::accept);
//           SetDragStrip(InfoLabel);             // rows above the current top of InfoLabel drag
//       }
//   };
//
// - Pictures come from <dataFolder>/skin/. A missing picture is replaced by a plain picture in
//   the window colour (and the window then keeps its full rectangle).
// - Buttons return to normal in the order in which they were added. SkinButton::SetFrozen
//   exempts a button from hover changes (the main window's Close and Browse buttons during a
//   scan); SkinButton::SetResetsOthers(false) keeps the others lit when it lights up.
// - Keys: FormKeyDown() sees every key pressed in the window or in any of its controls, before the
//   control does; never a key of another window, not even of a dialog this window owns. A dialog closes (reject) on Esc. The main window (Kind::Main) ignores Esc and
//   overrides FormKeyDown for F1.
// - Every skin button is a stop of Tab (its focus frame, SkinButton::Focus(), in the order the
//   buttons were added); Enter or Space presses the button with the focus, Enter elsewhere in the
//   window the button given to SetDefaultButton (a link with the focus takes them itself).
// - The main window uses SetDragStrip(80, TopButton1A) and Kind::Main; it is shown with show().
// - Call DisableDpiScaling() before the QApplication is constructed: layouts are pixels of a
//   96-dpi design and are not scaled.
#pragma once

#include "chrome/SkinButton.h"

#include <QColor>
#include <QDialog>
#include <QFont>
#include <QImage>
#include <QLabel>
#include <QPointer>
#include <QRect>
#include <QSize>
#include <QString>

#include <functional>
#include <vector>

class QKeyEvent;
class QMouseEvent;

namespace vellimar {

// Call before constructing the QApplication.
void DisableDpiScaling();

// <dataFolder>/skin/<fileName>, or a null image when it cannot be read.
QImage LoadSkinPicture(const QString& dataFolder, const QString& fileName);

class SkinnedWindow : public QDialog {
    Q_OBJECT
public:
    enum class Kind { Dialog, Main };
    enum class Placement { CenterOnScreen, CenterOnParent, Unchanged };

    static inline const QColor kWindowColour{0xE1, 0xED, 0xAA};
    static inline const QColor kGreyText{0x66, 0x66, 0x66};
    static inline const QColor kLinkText{0x00, 0x00, 0xFF};

    SkinnedWindow(const QString& dataFolder, const QString& backgroundFile, QSize designSize,
                  QWidget* parent, Kind kind = Kind::Dialog);

    QLabel* WndImage() const { return wndImage_; }
    const QImage& Background() const { return background_; }
    bool HasSkin() const { return hasSkin_; }
    const QString& DataFolder() const { return dataFolder_; }

    // A transparent label. A default-constructed font or an invalid colour: the window's.
    QLabel* AddLabel(const QString& name, const QRect& geometry, const QFont& font,
                     const QColor& colour,
                     Qt::Alignment alignment = Qt::AlignLeft | Qt::AlignVCenter);

    // A skin button <name>A/<name>B with an optional <name>Label over them (labelGeometry not
    // null). The pictures keep their own size when they can be read.
    SkinButton* AddButton(const QString& name, const QRect& pictures, const QString& fileA,
                          const QString& fileB, const QRect& labelGeometry = QRect(),
                          const QFont& labelFont = QFont());

    const std::vector<SkinButton*>& Buttons() const { return buttons_; }

    // The button Enter presses while no skin button has the focus (none: Enter is the control's).
    void SetDefaultButton(SkinButton* button) { defaultButton_ = button; }
    SkinButton* DefaultButton() const { return defaultButton_; }

    // Drag strip: client rows above the current top of `boundControl` (read at each press).
    void SetDragStrip(QWidget* boundControl);
    // Drag strip of the main window: rows above `bound` and columns left of the current left of
    // `xBoundControl` less `gap`.
    void SetDragStrip(int bound, QWidget* xBoundControl, int gap = 10);
    bool InDragStrip(const QPoint& clientPos) const;

    // Hover: every button to normal in order (frozen ones passed over) / one button lit.
    void WndImageMouseMove();
    void ButtonMouseMove(SkinButton* button);

    void SetPlacement(Placement placement) { placement_ = placement; }

    // Sets the label's text and its width to the text's width (a label sized to its text).
    // keepRight: the label's right edge stays where it was, else its left.
    static void SetAutoSizedText(QLabel* label, const QString& text, bool keepRight = false);
    // The width of a label sized to its text again, after a change of its font.
    static void FitToText(QLabel* label, bool keepRight = false);

protected:
    // Every key pressed in the window or one of its controls; true when handled. Here: Esc closes
    // a dialog; Enter and Space press a button (PressByKey).
    virtual bool FormKeyDown(QKeyEvent* event);
    // Enter or Space on a skin button's focus frame presses that button; Enter elsewhere the
    // default button. True when a button was pressed (or a held key was swallowed).
    bool PressByKey(QKeyEvent* event);

    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    // A widget of this window, not of another window (such as a dialog this one owns).
    bool OwnControl(const QObject* object) const;
    bool HandleMouse(QWidget* target, QMouseEvent* event);
    SkinButton* ButtonOf(const QObject* control) const;
    QLabel* AddPicture(const QString& name, const QRect& geometry, const QString& file,
                       const QColor& fallback);

    QString dataFolder_;
    Kind kind_;
    QImage background_;
    bool hasSkin_ = false;
    QLabel* wndImage_ = nullptr;
    std::vector<SkinButton*> buttons_;

    QPointer<QWidget> yBoundControl_;
    int fixedBound_ = 0;
    QPointer<QWidget> xBoundControl_;
    int xGap_ = 0;

    bool dragging_ = false;
    QPoint dragOffset_;
    SkinButton* pressed_ = nullptr;
    SkinButton* defaultButton_ = nullptr;
    Placement placement_ = Placement::CenterOnParent;
};

} // namespace vellimar
