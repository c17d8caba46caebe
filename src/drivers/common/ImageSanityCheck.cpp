/*
 * Alternates a full decode with a cheap size comparison, both resting on the time and size kept
 * from the last decoded picture.
 */
#include "drivers/common/ImageSanityCheck.h"

#include "drivers/common/JPEGCodec.h"

#include <cstdlib>

cImageSanityCheck::Verdict cImageSanityCheck::Check(QByteArrayView jpeg, const QDateTime& now, cJPEGCodec& codec)
{
    const bool fullCheckDue = !lastImageSanityCheck.isValid()
                              || lastImageSanityCheck.msecsTo(now) > kFullCheckIntervalMs;
    if (fullCheckDue) {
        if (codec.Decode(jpeg).isNull()) {
            lastImageSanityCheck = QDateTime();
            return Verdict::Undecodable;
        }
        lastImageSanityCheck = now;
        // Sizes accepted between full checks leave this reference alone, so small changes cannot
        // add up.
        lastSaneImageSize = int32_t(jpeg.size());
        return Verdict::Accepted;
    }
    if (lastSaneImageSize != 0) {
        const qint64 difference = std::llabs(qint64(lastSaneImageSize) - qint64(jpeg.size()));
        // Tests the tenth in whole numbers: after 50000 bytes, a difference of 5000 passes and
        // 5001 is rejected.
        if (difference * 10 > qint64(lastSaneImageSize))
            return Verdict::SizeRejected;
    }
    return Verdict::Accepted;
}
