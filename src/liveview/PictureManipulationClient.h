// The drivers' side of picture adjustment (part of the PictureManipulation module): whether a frame needs
// the adjustment client, and the client call itself, a round trip through the helper Prismel.
#pragma once

#include "helper/PrismelChannel.h"
#include "settings/CXML.h"

#include <QByteArray>
#include <QImage>
#include <QVariantMap>

#include <chrono>

class iCamInterface;

namespace PictureManipulation {

// How long a request waits for the helper's answer.
inline constexpr std::chrono::microseconds kReplyTimeout{2'000'000};

// True when an adjustment flag of the stream or the camera's timestamp asks for the client.
bool ManipulationRequired(const CXMLRef& settings, int32_t index);

// The stream's 18 adjustment settings as the channel carries them: each read under its key plus the
// stream index with its default, each value held to the 16-bit field's range.
PrismelChannel::Parameters StreamParameters(const CXMLRef& settings, int32_t index);

// The frame (JPEG bytes, or a picture when there are none) as the stream's adjustments make it: adjusted by
// the helper, turned when "VFlip" is set, with the caption band when the camera's "Timestamp" asks for one.
// stats, when given, receives "total" (microseconds spent). work is the caller's reusable working picture.
// Null without a frame, when the helper failed the request or on an error (logged); the time-out picture
// when the helper did not answer in time.
QImage DoPictureManipulation(const QByteArray& jpeg, const QImage& picture, int32_t index, iCamInterface* camera,
                             QVariantMap* stats, QImage& work);

// What a request from a worker thread needs of the stream's camera, read beforehand on the main thread.
struct AdjustmentOrder
{
    int32_t index = 0;
    PrismelChannel::Parameters params;
    QString stamp;      // the camera's "Timestamp"
    QString streamName; // captioned in the band
};
AdjustmentOrder OrderFor(iCamInterface& camera, int32_t index);

// DoPictureManipulation for a JPEG frame on a worker thread, one request at a time through the same region.
// The helper's process belongs to the main thread: a helper that does not answer (or still holds an earlier
// request) gives the time-out picture at once and is left for ReplaceHungHelper.
QImage AdjustOnWorker(const QByteArray& jpeg, const AdjustmentOrder& order, QVariantMap* stats, QImage& work);
// Main thread: ends and replaces a helper a worker found hung; nothing when none was.
void ReplaceHungHelper();

} // namespace PictureManipulation
