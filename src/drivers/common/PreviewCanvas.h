// A picture area laid out by coordinates: paints through its window, and a click (on release) opens a monitor
// window. Shared by the device windows; the cursor is a magnifier with a plus sign.
#pragma once

#include <QWidget>

#include <functional>

class QPainter;

class cPreviewCanvas : public QWidget
{
public:
    cPreviewCanvas(QWidget* parent, std::function<void(QPainter&)> paint, std::function<void()> released);

protected:
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    static QCursor zoomInCursor();

    std::function<void(QPainter&)> paint_;
    std::function<void()> released_;
};
