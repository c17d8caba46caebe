/*
 * A widget that leaves its drawing and its click action to two callbacks given at construction,
 * both called unchecked, so neither may be empty.
 */
#include "drivers/common/PreviewCanvas.h"

#include <QCursor>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>

cPreviewCanvas::cPreviewCanvas(QWidget* parent, std::function<void(QPainter&)> paint, std::function<void()> released)
    : QWidget(parent), paint_(std::move(paint)), released_(std::move(released))
{
    setFocusPolicy(Qt::NoFocus);
    setCursor(zoomInCursor());
}

void cPreviewCanvas::paintEvent(QPaintEvent*)
{
    QPainter g(this);
    paint_(g);
}

void cPreviewCanvas::mousePressEvent(QMouseEvent* event)
{
    // Accepted, since QWidget's default would pass the press on to the parent.
    event->accept();
}

void cPreviewCanvas::mouseReleaseEvent(QMouseEvent* event)
{
    event->accept();
    // Runs for any button, even when the pointer has left the widget since the press.
    released_();
}

QCursor cPreviewCanvas::zoomInCursor()
{
    QPixmap pixmap(20, 20);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(Qt::black, 2));
    p.setBrush(Qt::white);
    p.drawEllipse(QRectF(1, 1, 12, 12));
    p.drawLine(QPointF(11.5, 11.5), QPointF(18, 18));
    p.setPen(QPen(Qt::black, 1.5));
    p.drawLine(QPointF(4, 7), QPointF(10, 7));
    p.drawLine(QPointF(7, 4), QPointF(7, 10));
    p.end();
    // The hot spot is the lens centre: 1 + 12 / 2 = 7 both ways.
    return QCursor(pixmap, 7, 7);
}
