// A text label that answers a click of the left button released over it: the link labels of the
// About dialog and of the notices.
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
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    bool pressed_ = false;
};

} // namespace vellimar
