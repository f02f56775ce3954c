// A text label that answers a click of the left button released over it, or Enter or Space while
// it has the focus (Tab stops at it; a dotted frame shows it): the link labels of the About dialog
// and of the notices.
#pragma once

#include <QLabel>

namespace vellimar {

class ClickableLabel : public QLabel {
    Q_OBJECT
public:
    explicit ClickableLabel(QWidget* parent = nullptr);

signals:
    void clicked();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    bool pressed_ = false;
};

} // namespace vellimar
