// Keeps any one source (a camera, FFmpeg, the helper, the link) from flooding the log. Lines of one kind
// pass in a short burst, then the rest of each 10 s window is counted and told in one line at the
// window's end; over all its kinds a source passes a few dozen lines per window, and what it sends beyond
// that is told in one count line of its own. The tables have a fixed byte budget, whatever the peers send,
// and no source's budget is spent by another: past a full table every source still gets its own.
#pragma once

#include <QString>

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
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
    // Lines one source passes per window over all its kinds, counts of repeats included.
    static constexpr int SourceCap = 40;
    // How much of a line's kind, of a source's name and of a held line (the sample its count shows) is kept.
    static constexpr qsizetype KindLength = 200;
    static constexpr qsizetype SourceLength = 120;
    static constexpr qsizetype SampleLength = 512;
    // Entries kept at most. Past the kinds' bound a source's new kinds share a burst of its own; past the
    // sources' bound a new source is counted in one of a fixed set of slots, found by its name's hash, and
    // only a source whose every slot is taken in the window by others shares one last allowance.
    static constexpr size_t MaxKinds = 512;
    static constexpr size_t MaxSources = 128;
    static constexpr size_t OverflowSlots = 256;
    static constexpr size_t OverflowProbes = 4;
    static constexpr size_t MaxBytes = 768 * 1024;
    // The program's window.
    static constexpr std::chrono::milliseconds kWindow{10000};

    explicit LogLimiter(std::chrono::milliseconds window = kWindow);
    std::chrono::milliseconds Window() const { return window_; }

    // Whether the line is written now. Summaries of windows that have ended are added to `summaries`, to
    // be written before the line. `flushAt` is set when a count became due later: a flush is due then.
    // An empty source is the program's own.
    bool Admit(const QString& source, const QString& message, const QString& code, Clock::time_point now,
               std::vector<Line>& summaries, Clock::time_point* flushAt = nullptr);
    bool Admit(const QString& message, const QString& code, Clock::time_point now, std::vector<Line>& summaries,
               Clock::time_point* flushAt = nullptr)
    {
        return Admit(QString(), message, code, now, summaries, flushAt);
    }
    // Summaries of every window that has ended by now; `next` gets the end of the next window that holds
    // lines, or Clock::time_point::max().
    std::vector<Line> Due(Clock::time_point now, Clock::time_point& next);

    // The heap the tables hold now, strings by their capacity; never more than MaxBytes, which also
    // covers what the entries may still take (each kind's sample, each slot's name).
    size_t Bytes() const { return bytes_; }
    size_t Kinds() const { return kinds_.size(); }
    size_t Sources() const { return sources_.size(); }

    // What makes two lines of one source alike: the message with its numbers masked. A leading "[...]"
    // group (which names the component instance in library lines) and numbers that are part of a word
    // are kept; a number of milliseconds ("120ms") is a measure, not a name, and is masked.
    static QString Kind(const QString& message);
    static QString Summary(const QString& message, qint64 held);
    static QString SourceSummary(const QString& source, qint64 held);

private:
    struct Entry
    {
        Clock::time_point start;
        int passed = 0;
        qint64 held = 0;
        bool quiet = false; // the last window ended with lines held: no burst until a window passes empty
        QString last;
        QString code;
        QString source;
    };
    struct Source
    {
        Clock::time_point start;
        int passed = 0;
        int untracked = 0; // lines passed that no kind entry counts (the kinds' table was full)
        qint64 held = 0;
    };
    // A source past the full table, counted under its hash; its name is kept for its count line.
    struct Slot
    {
        Source counts;
        size_t hash = 0;
        bool used = false;
        QString name;
    };
    using Due_t = Clock::time_point;

    Source& sourceFor(const QString& name, Clock::time_point now, std::vector<Line>& summaries);
    Slot* slotFor(const QString& name, Clock::time_point now, std::vector<Line>& summaries);
    void setSample(Entry& entry, QString sample);
    void rollSource(const QString& name, Source& source, Clock::time_point now, std::vector<Line>& summaries);
    void rollKind(Entry& entry, Clock::time_point now, std::vector<Line>& summaries, Due_t& due);
    bool hold(Entry& entry, const QString& message, Due_t& due);
    void sweep(Clock::time_point now);
    void sweepSources(Clock::time_point now);
    // Whether a full table is worth sweeping now: entries go only after two idle windows, so a sweep that
    // freed nothing is not tried again at once (a flood would sweep at every line).
    bool sweepDue(std::optional<Clock::time_point>& last, Clock::time_point now);
    // A kind entry's heap as it stands, and at most (with a full sample).
    static size_t kindBytes(const QString& key, const Entry& entry);
    static size_t kindRoom(const QString& key, const Entry& entry);
    static size_t sourceBytes(const QString& name);

    std::chrono::milliseconds window_;
    std::map<QString, Entry> kinds_;
    std::map<QString, Source> sources_;
    std::vector<Slot> slots_;
    // Where a source goes whose every slot is taken.
    Source spillSource_;
    std::optional<Clock::time_point> lastKindSweep_;
    std::optional<Clock::time_point> lastSourceSweep_;
    size_t bytes_ = 0; // held now
    size_t room_ = 0;  // held at most as the tables stand: what the budget bounds
};

namespace LogSink {

// Forgets the repeats counted so far, as after a long quiet spell; held lines are dropped untold. Repeats are
// counted over `window` from then on.
void ForgetRepeats(std::chrono::milliseconds window = LogLimiter::kWindow);
// writeLog that tells whether the line was written now (false: held and counted).
bool WriteLimited(const QString& message, const QString& code, const QString& source = QString());
// Writes a line past the limiter: for the lines of one report whose writer limits the reports itself,
// so that no report is cut short. It is still cleaned and capped like every line.
void WriteUnlimited(const QString& message, const QString& code);
// The heap the limiter's tables take at most now.
size_t LimiterBytes();

} // namespace LogSink
