// The drivers' side of picture adjustment (part of the PictureManipulation module): whether a frame needs
// the adjustment client, and the client call itself.
#pragma once

#include "settings/CXML.h"

#include <QByteArray>
#include <QImage>
#include <QVariantMap>

class iCamInterface;

namespace PictureManipulation {

// True when an adjustment flag of the stream or the camera's timestamp asks for the client.
bool ManipulationRequired(const CXMLRef& settings, int32_t index);

// The frame (JPEG bytes, or a picture when there are none) as the stream's adjustments make it; stats,
// when given, receives "total" (microseconds spent). work is the caller's reusable working picture.
QImage DoPictureManipulation(const QByteArray& jpeg, const QImage& picture, int32_t index, iCamInterface* camera,
                             QVariantMap* stats, QImage& work);

} // namespace PictureManipulation
