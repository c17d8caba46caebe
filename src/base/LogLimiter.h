// Keeps one source from flooding the log: lines of the same kind pass in a short burst, then the rest of
// each 10 s window is counted and told in one line at the window's end.
#pragma once

#include <QString>

#include <chrono>
#include <map>
#include <vector>

class LogLimiter
{
public:
    using Clock = std::chrono::steady_clock;

    struct Line
    {
        QString message;
        QString code;
    };

    // Lines of one kind that pass before the rest is counted.
    static constexpr int Burst = 8;
    // Entries kept at most; past this, lines of new kinds pass untracked.
    static constexpr size_t MaxKinds = 4096;
    // 10 s; tests shorten it.
    static inline std::chrono::milliseconds Window{10000};

    // Whether the line is written now. Summaries of windows that have ended are added to `summaries`, to
    // be written before the line. `flushAt` is set when the line was held: a summary is due then.
    bool Admit(const QString& message, const QString& code, Clock::time_point now, std::vector<Line>& summaries,
               Clock::time_point* flushAt = nullptr);
    // Summaries of every window that has ended by now; `next` gets the end of the next window that holds
    // lines, or Clock::time_point::max().
    std::vector<Line> Due(Clock::time_point now, Clock::time_point& next);

    // What makes two lines alike: the message with its numbers masked. A leading "[...]" group (which
    // names the component instance in library lines) and numbers that are part of a word, such as camera
    // names, are kept, so another camera's line is another kind.
    static QString Kind(const QString& message);
    static QString Summary(const QString& message, qint64 held);

private:
    struct Entry
    {
        Clock::time_point start;
        int passed = 0;
        qint64 held = 0;
        bool quiet = false; // the last window ended with lines held: no burst until a window passes empty
        QString last;
        QString code;
    };
    void roll(Entry& entry, Clock::time_point now, std::vector<Line>& summaries);
    void sweep(Clock::time_point now);

    std::map<QString, Entry> entries_;
};

namespace LogSink {

// Forgets the repeats counted so far, as after a long quiet spell; held lines are dropped untold.
void ForgetRepeats();
// writeLog that tells whether the line was written now (false: held and counted).
bool WriteLimited(const QString& message, const QString& code);
// Writes a line past the limiter: for the lines of one report whose writer limits the reports itself,
// so that no report is cut short.
void WriteUnlimited(const QString& message, const QString& code);

} // namespace LogSink
