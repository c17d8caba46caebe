// The recordings' file work that follows a movie's end (collecting its writer, its final name, its event
// file) on one thread of its own, so that the event loop never waits for the disk. Jobs run one
// at a time in the order given, so names in a folder are taken as they would be one movie after the other;
// each job's follow-up runs on the event loop, in the same order.
#pragma once

#include <functional>

namespace RecordingFiles {

// Runs work on the file thread, then `then` on the event loop. Without an event loop both run now.
void Post(std::function<void()> work, std::function<void()> then);
// Waits until every job given so far has run and runs their follow-ups now (the quit).
void Drain();

} // namespace RecordingFiles
