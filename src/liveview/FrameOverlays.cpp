#include "liveview/FrameOverlays.h"

#include <QFontMetrics>
#include <QPainter>

#include <cmath>

namespace PictureManipulation {

void AddRecordIndicator(QPainter& g, const QSize& area, const QDateTime& endDate)
{
    QString text = QStringLiteral("Rec");
    if (endDate.isValid()) {
        const double left = double(QDateTime::currentDateTime().msecsTo(endDate)) / 1000.0;
        const auto d = static_cast<int64_t>(left + 1);
        const auto m = static_cast<int64_t>(double(d) / 60);
        const int64_t s = d - 60 * m;
        text += QStringLiteral(": ") + QStringLiteral("%1").arg(m, 2, 10, QLatin1Char('0')) + QStringLiteral(":")
                + QStringLiteral("%1").arg(s, 2, 10, QLatin1Char('0'));
    }
    const QFontMetrics metrics(g.font());
    const int w = metrics.horizontalAdvance(text);
    const int a = metrics.ascent();
    const QRectF box(4, area.height() - (a + 8) - 4, w + 8, a + 8);
    g.save();
    g.setRenderHint(QPainter::Antialiasing);
    g.setPen(QColor(255, 0, 0));
    g.setBrush(QColor(34, 34, 34, 204));
    g.drawRoundedRect(box, 2.5, 2.5);
    g.restore();
    g.setPen(Qt::white);
    g.drawText(QPointF(8, box.top() + a + 2), text);
}

} // namespace PictureManipulation
