// Pictures whose pixels lie in blocks that are kept and handed out again. A frame-sized picture made with
// malloc is mapped afresh under the program's fixed mapping threshold, and its first touch faults in every
// page again: that cost more than the helper's whole decode at every adjusted frame. A block comes back when
// the last copy of its picture goes, from any thread; a few of them are kept for the next pictures.
#pragma once

#include <QImage>

#include <chrono>
#include <cstddef>

namespace PictureBlocks {

// Blocks kept for reuse, of each size; one more of that size is given back to the system. So is a block no
// picture has wanted for kUnusedFor (seen at the next picture made or let go, or on the give-back timer): a
// few huge frames do not keep their memory.
inline constexpr size_t kKept = 4;
inline constexpr std::chrono::seconds kUnusedFor{20};
// Bytes kept over all sizes, the block given back least recently going first: room for a few 8K pictures
// beside the small cameras', so that a large camera's block outlives their pictures, while a camera whose
// frame size keeps changing cannot keep blocks of every size.
inline constexpr size_t kKeptBytes = size_t(512) << 20;

// A width x height picture of a format of 8 bits and more per pixel, rows packed (bytesPerLine is the pixels'
// bytes rounded up to four), its pixels undefined. At least a page of the block follows the last row: code that
// reads a little past a row (FFmpeg's scaler, vector loops) never reads past the block. Null when the size is
// not positive or there is no memory.
QImage Take(int width, int height, QImage::Format format);

// Gives back the kept blocks no picture has wanted since `since` (a timer's call: they need not wait for the
// next picture made or let go).
void GiveBackUnused(std::chrono::steady_clock::time_point since);

// Blocks waiting for reuse now, and the bytes they map.
size_t KeptCount();
// Blocks mapped now, whether a picture holds them or they wait for reuse.
size_t MappedCount();
size_t KeptBytes();

} // namespace PictureBlocks
