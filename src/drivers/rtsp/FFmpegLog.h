// FFmpeg's own messages go to the program's log instead of standard error: errors and worse only, each
// line once complete, with the user information of every URL in it removed.
#pragma once

#include <QString>

namespace FFmpegLog {

// Installs the route (once; later calls do nothing).
void Route();

// One complete line as the route logs it; empty for a line that is not logged.
QString LineToLog(int level, const QString& line);

} // namespace FFmpegLog
