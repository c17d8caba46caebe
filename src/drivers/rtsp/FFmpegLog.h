// FFmpeg's own messages go to the program's log instead of standard error: errors and worse only, each
// line once complete, under the name of the camera whose movie it is about, with the user information of
// every URL in it removed. A line that cannot be tied to a camera is dropped.
#pragma once

#include <QString>

#include <atomic>

namespace FFmpegLog {

// The camera one movie's lines are told for. FFmpeg's lines about a format or decoder context whose `opaque`
// points at a speaker go under it, from whatever thread (a decoder's slice threads log too); the others under
// the speaker of the thread that writes them, if any.
struct Speaker
{
    QString camera; // starts each line
    QString source; // the log source its lines are limited under
    std::atomic<bool> mute{false}; // its lines are dropped: no news any more, or its session was stopped
    // While its stream is under a loss, the decoder's complaints about it are counted here, not logged: the
    // camera tells them in one line when the loss ends.
    std::atomic<bool> holding{false};
    mutable std::atomic<int> held{0};
};

// Installs the route (once; later calls do nothing).
void Route();

// The speaker of the lines FFmpeg writes on the calling thread for no context of a speaker's own (nullptr:
// none; they are dropped). It must outlive the thread's FFmpeg calls.
void SpeakOnThisThread(const Speaker* speaker);

// One complete line as the route logs it for a camera, with the component of FFmpeg's that wrote it (empty
// when none is named); empty for a line that is not logged.
QString LineToLog(int level, const QString& camera, const QString& component, const QString& text);

} // namespace FFmpegLog
