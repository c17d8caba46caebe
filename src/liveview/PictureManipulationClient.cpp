#include "liveview/PictureManipulationClient.h"

#include "drivers/common/JPEGCodec.h"

#include <QElapsedTimer>

namespace PictureManipulation {

bool ManipulationRequired(const CXMLRef& settings, int32_t index)
{
    const QString n = QString::number(index);
    for (const char* flag : {"DoScale", "DoLevels", "DoDenoise", "blur", "VFlip"})
        if (settings->GetBooleanValue(QString::fromLatin1(flag) + n))
            return true;
    if (settings->GetStringValue(QStringLiteral("Timestamp"), QStringLiteral("none"))
            .compare(QLatin1String("none"), Qt::CaseInsensitive)
        != 0)
        return true;
    return settings->GetBooleanValue(QStringLiteral("DoShadows") + n)
           || settings->GetBooleanValue(QStringLiteral("doExposure") + n);
}

QImage DoPictureManipulation(const QByteArray& jpeg, const QImage& picture, int32_t, iCamInterface*, QVariantMap* stats,
                             QImage&)
{
    // The round trip through the image helper is not built yet: the frame comes back as it went in.
    QElapsedTimer clock;
    clock.start();
    QImage result = picture;
    if (!jpeg.isEmpty()) {
        cJPEGCodec codec;
        result = codec.Decode(jpeg);
    }
    if (stats)
        stats->insert(QStringLiteral("total"), double(clock.nsecsElapsed() / 1000));
    return result;
}

} // namespace PictureManipulation
