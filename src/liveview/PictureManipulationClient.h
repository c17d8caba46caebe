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

} // namespace PictureManipulation
