/*
 * Walks the streams of the registered cameras and starts a capture where the setting "RecordAll"
 * plus the stream number is true, such as RecordAll0 for the first stream.
 */
#include "recording/cStartupAutoRecordingTimer.h"

#include "app/Globals.h"
#include "recording/MovieCapture.h"

void cStartupAutoRecordingTimer::Event_Action()
{
    // One key per stream, so a camera with several streams is visited once per key.
    const auto registry = Globals::CamIndexByID;
    // Iterates over the copy, so a registry change while captures start cannot invalidate the
    // loop.
    for (const auto& [id, cam] : registry) {
        if (!cam)
            continue;
        const int32_t count = cam->GetStreamCount();
        const CXMLRef record = cam->GetXML();
        for (int32_t n = 0; n < count; ++n) {
            if (!record || !record->GetBooleanValue(QStringLiteral("RecordAll") + QString::number(n)))
                continue;
            int32_t index = n;
            const QString name = cam->GetStreamName(double(n), index);
            MovieCapture::AutoConstantCapture(name, n, record, QString(), false);
        }
    }
}
