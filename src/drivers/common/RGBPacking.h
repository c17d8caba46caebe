// Pictures as packed 8-bit R,G,B rows (the frame export's layout, and what the JPEG encoder takes), converted
// on the calling thread. Qt's own conversion of a large picture fans out over its global thread pool, where an
// 8K picture's work waits behind everything else in it and takes the cores the program's own workers count on.
#pragma once

#include <QImage>

#include <cstdint>

namespace RGBPacking {

// Writes the picture's rows into dst, `stride` bytes apart (at least 3 x width), as R,G,B: the pixels Qt's
// conversion to Format_RGB888 gives (premultiplied colour unpremultiplied). False for a null picture.
bool Pack(const QImage& picture, uint8_t* dst, qsizetype stride);

} // namespace RGBPacking
