// IDs for cameras and recording units, made from the wall clock in microseconds.
#pragma once

namespace UniqueID {

// A new whole-number ID: the current time in microseconds since 1970, strictly above every ID this run has
// handed out, and chosen so that neither it nor the three IDs after it (the further streams of a
// four-input device) is registered as a stream or a recording unit. IDs made in different runs therefore
// do not collide with the ones stored in the settings.
double Next();

} // namespace UniqueID
