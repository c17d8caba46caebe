// FFmpeg's own messages go to the program's log instead of standard error: errors and worse only, each
// line once complete, with the user information of every URL in it removed.
#pragma once

#include <QString>

#include <atomic>

namespace FFmpegLog {

// Installs the route (once; later calls do nothing).
void Route();

// Lines FFmpeg writes on the calling thread are dropped while *mute is true (nullptr: never). A worker
// whose errors are no news any more, or whose session was stopped, sets it.
void MuteThisThread(const std::atomic<bool>* mute);

// One complete line as the route logs it; empty for a line that is not logged.
QString LineToLog(int level, const QString& line);

} // namespace FFmpegLog
