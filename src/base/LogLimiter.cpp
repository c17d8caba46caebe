/*
 * Decides for each log line whether it passes or is held back, and makes summary lines that tell
 * how many were held. Admit counts a line against its source and against its kind, which is the
 * source, the code and the text with its numbers masked; Due closes the windows that have ended
 * with lines held and says when it is next needed. Kinds are admitted within a memory budget,
 * while sources go from a map to hashed slots and at last to one shared count. Nothing here takes
 * a lock, so calls on one limiter must not overlap.
 */
#include "base/LogLimiter.h"

#include <QHash>

#include <algorithm>
#include <utility>

namespace {

bool isWordChar(QChar c)
{
    return c.isLetter() || c == QLatin1Char('_');
}

bool isHexDigit(QChar c)
{
    const char16_t u = c.unicode();
    return (u >= '0' && u <= '9') || (u >= 'a' && u <= 'f') || (u >= 'A' && u <= 'F');
}

} // namespace

// Masks free-standing numbers with '#', so that lines differing only in them share a kind. Digits
// touching a letter or underscore belong to a name and stay: "cam2 lost 15 frames" becomes "cam2
// lost # frames".
QString LogLimiter::Kind(const QString& message)
{
    QString kind;
    kind.reserve(message.size());
    qsizetype i = 0;
    const qsizetype n = message.size();
    // A leading bracketed tag is copied as it is, digits included: "[12] retry 3" becomes "[12]
    // retry #".
    if (message.startsWith(QLatin1Char('['))) {
        const qsizetype close = message.indexOf(QLatin1Char(']'));
        if (close > 0) {
            kind += message.left(close + 1);
            i = close + 1;
        }
    }
    while (i < n) {
        const QChar c = message[i];
        if (!c.isDigit()) {
            kind += c;
            ++i;
            continue;
        }
        const bool afterWord = i > 0 && isWordChar(message[i - 1]);
        qsizetype end = i;
        // A hexadecimal number is taken as one piece. Otherwise the x after the 0 would count as
        // the start of a word, and each differing address would make a kind of its own.
        if (c == QLatin1Char('0') && i + 2 < n && (message[i + 1] == QLatin1Char('x') || message[i + 1] == QLatin1Char('X')) &&
            isHexDigit(message[i + 2])) {
            end = i + 2;
            while (end < n && isHexDigit(message[end]))
                ++end;
        } else {
            while (end < n && message[end].isDigit())
                ++end;
        }
        // Milliseconds written against their number are still a measurement: "250ms" becomes
        // "#ms", while "250msgs" stays whole because a word goes on after the "ms".
        const bool millis = !afterWord && QStringView(message).sliced(end).startsWith(u"ms")
                            && (end + 2 >= n || !isWordChar(message[end + 2]));
        const bool beforeWord = end < n && isWordChar(message[end]) && !millis;
        if (afterWord || beforeWord)
            kind += message.mid(i, end - i);
        else
            kind += QLatin1Char('#');
        i = end;
    }
    return kind;
}

QString LogLimiter::Summary(const QString& message, qint64 held)
{
    return message + QStringLiteral(" ... (") + QString::number(held) + QStringLiteral(" more like this in the last 10 s)");
}

QString LogLimiter::SourceSummary(const QString& source, qint64 held)
{
    return source + QStringLiteral(" ... (") + QString::number(held) + QStringLiteral(" more lines held back in the last 10 s)");
}

namespace {

using Clock = LogLimiter::Clock;

// A map node's own heap beyond its value: the tree's links and the allocator's header.
constexpr size_t NodeOverhead = 48;
constexpr size_t StringOverhead = 32;

// Capacity is counted, not size, so strings kept in the tables are squeezed first. The same string
// must give the same figure when it is added and when it is taken off.
size_t stringBytes(const QString& s)
{
    return s.capacity() > 0 ? size_t(s.capacity()) * sizeof(QChar) + StringOverhead : 0;
}

size_t stringRoom(qsizetype length)
{
    return size_t(length) * sizeof(QChar) + StringOverhead;
}

// A held line's sample at its longest: cut, with the mark that says so.
const QString cutMark = QStringLiteral("[...]");
// The 5 is the length of cutMark; the two must change together, or a cut sample could outgrow its
// reserved room.
const qsizetype sampleRoom = LogLimiter::SampleLength + 5;

// A copy that owns no more than it shows, at most `length` characters and not ending in half a pair, and
// `mark` after it when it was cut.
QString cut(const QString& s, qsizetype length, const QString& mark = QString())
{
    qsizetype n = std::min(s.size(), length);
    if (n < s.size() && n > 0 && s[n - 1].isHighSurrogate())
        --n;
    const bool marked = n < s.size() && !mark.isEmpty();
    QString out;
    out.reserve(n + (marked ? mark.size() : 0));
    out.append(s.constData(), n);
    if (marked)
        out.append(mark);
    out.squeeze();
    return out;
}

QString displayName(const QString& source)
{
    return source.isEmpty() ? QStringLiteral("Orlamere") : source;
}

size_t nameHash(const QString& name)
{
    return qHash(name, size_t(0x9E3779B97F4A7C15ull));
}

} // namespace

LogLimiter::LogLimiter(std::chrono::milliseconds window) : window_(window), slots_(OverflowSlots)
{
    // The slots are there from the start, each with room for a name; the sources' table has its room
    // kept too, so that a flood of kinds never crowds a new source out of it.
    bytes_ = slots_.capacity() * sizeof(Slot) + StringOverhead;
    // bytes_ follows what the tables hold now, while room_ is the reservation that Admit checks
    // against MaxBytes. All slots and sources are reserved here at full size, so later changes to
    // them touch bytes_ alone and only kinds move room_.
    room_ = bytes_ + OverflowSlots * stringRoom(SourceLength) +
            MaxSources * (NodeOverhead + sizeof(std::pair<const QString, Source>) + stringRoom(SourceLength));
}

size_t LogLimiter::kindBytes(const QString& key, const Entry& entry)
{
    return NodeOverhead + sizeof(std::pair<const QString, Entry>) + stringBytes(key) + stringBytes(entry.code) +
           stringBytes(entry.source) + stringBytes(entry.last);
}

size_t LogLimiter::kindRoom(const QString& key, const Entry& entry)
{
    // Counted with room for a full sample, so that holding lines never grows the tables past their budget.
    return kindBytes(key, entry) - stringBytes(entry.last) + stringRoom(sampleRoom);
}

size_t LogLimiter::sourceBytes(const QString& name)
{
    return NodeOverhead + sizeof(std::pair<const QString, Source>) + stringBytes(name);
}

void LogLimiter::setSample(Entry& entry, QString sample)
{
    // Every change of a stored entry's sample has to come through here, or bytes_ drifts from the
    // real contents.
    bytes_ -= stringBytes(entry.last);
    entry.last = std::move(sample);
    bytes_ += stringBytes(entry.last);
}

void LogLimiter::rollSource(const QString& name, Source& source, Clock::time_point now, std::vector<Line>& summaries)
{
    if (source.held > 0)
        summaries.push_back({SourceSummary(displayName(name), source.held), QStringLiteral("tlBl")});
    // The new window starts now, not where the old one ended, so a source that was silent for long
    // does not have to catch up on missed windows.
    source = Source{now};
}

LogLimiter::Slot* LogLimiter::slotFor(const QString& name, Clock::time_point now, std::vector<Line>& summaries)
{
    const size_t hash = nameHash(name);
    // An odd step has no common factor with a power of two, so in a table of such a size the
    // probes visit different slots.
    const size_t step = (hash >> 17) | 1;
    const auto at = [&](size_t k) -> Slot& { return slots_[(hash + k * step) % OverflowSlots]; };
    // All probe places are searched for the name before a free one is taken. An unused slot does
    // not end the search, because sweepSources can empty one that lies ahead of the name's own;
    // stopping there would give one source two slots.
    for (size_t k = 0; k < OverflowProbes; ++k) {
        Slot& slot = at(k);
        if (slot.used && slot.hash == hash && slot.name == name) {
            if (now - slot.counts.start >= window_)
                rollSource(slot.name, slot.counts, now, summaries);
            return &slot;
        }
    }
    // A slot is free once its source's window has ended; what it held is told as it goes.
    for (size_t k = 0; k < OverflowProbes; ++k) {
        Slot& slot = at(k);
        if (slot.used && now - slot.counts.start < window_)
            continue;
        if (slot.used)
            rollSource(slot.name, slot.counts, now, summaries);
        bytes_ -= stringBytes(slot.name);
        slot.name = name;
        bytes_ += stringBytes(slot.name);
        slot.hash = hash;
        slot.used = true;
        slot.counts = Source{now};
        return &slot;
    }
    // All probed slots belong to sources whose windows are still open; sourceFor then falls back
    // to the shared count.
    return nullptr;
}

// Returns the counts to charge for a name, with their window already renewed if it had ended. The
// result is a reference into the map, a slot or the shared count, so several sources may be
// charged together when the tables are full.
LogLimiter::Source& LogLimiter::sourceFor(const QString& name, Clock::time_point now, std::vector<Line>& summaries)
{
    auto it = sources_.find(name);
    if (it == sources_.end()) {
        if (sources_.size() >= MaxSources && sweepDue(lastSourceSweep_, now))
            sweepSources(now);
        if (sources_.size() >= MaxSources) {
            if (Slot* slot = slotFor(name, now, summaries))
                return slot->counts;
            if (now - spillSource_.start >= window_)
                rollSource(QStringLiteral("other sources"), spillSource_, now, summaries);
            return spillSource_;
        }
        it = sources_.emplace(name, Source{now}).first;
        bytes_ += sourceBytes(it->first);
        return it->second;
    }
    Source& source = it->second;
    if (now - source.start >= window_)
        rollSource(name, source, now, summaries);
    return source;
}

void LogLimiter::rollKind(Entry& entry, Clock::time_point now, std::vector<Line>& summaries, Due_t& due)
{
    if (entry.held > 0) {
        // A count is a line of its source too: past the source's cap it joins the source's own count.
        Source& source = sourceFor(entry.source, now, summaries);
        if (source.passed < SourceCap) {
            ++source.passed;
            summaries.push_back({Summary(entry.last, entry.held), entry.code});
        } else {
            // The whole number of held lines is added, not 1, so that the source's summary still
            // counts lines.
            source.held += entry.held;
            due = std::min(due, source.start + window_);
        }
    }
    // A kind that held lines starts its next window quiet, and hold then lets none through. A
    // steady repeat thus passes Burst lines at first and afterwards gives at most one summary a
    // window, until a window goes by with nothing held.
    entry.quiet = entry.held > 0;
    entry.start = now;
    entry.passed = 0;
    entry.held = 0;
    setSample(entry, QString());
}

bool LogLimiter::hold(Entry& entry, const QString& message, Due_t& due)
{
    if (entry.quiet || entry.passed >= Burst) {
        ++entry.held;
        // The latest held line replaces the sample, so the summary shows the most recent text.
        setSample(entry, cut(message, SampleLength, cutMark));
        due = std::min(due, entry.start + window_);
        return true;
    }
    return false;
}

bool LogLimiter::sweepDue(std::optional<Clock::time_point>& last, Clock::time_point now)
{
    // A sweep walks a whole table, so a flood against full tables must not start one for each
    // line: with a window of 10 s there is at most one a second. A true result records the time,
    // so this test comes last in its callers' conditions.
    if (last && now - *last < window_ / 10)
        return false;
    last = now;
    return true;
}

void LogLimiter::sweepSources(Clock::time_point now)
{
    for (auto it = sources_.begin(); it != sources_.end();) {
        // An entry with held lines must stay until they have been told. Without any, its counts
        // would start afresh after one window anyway, so removing it after two changes no
        // decision.
        if (it->second.held == 0 && now - it->second.start >= 2 * window_) {
            bytes_ -= sourceBytes(it->first);
            it = sources_.erase(it);
        } else {
            ++it;
        }
    }
    for (Slot& slot : slots_) {
        if (slot.used && slot.counts.held == 0 && now - slot.counts.start >= 2 * window_) {
            bytes_ -= stringBytes(slot.name);
            slot = Slot{};
        }
    }
}

void LogLimiter::sweep(Clock::time_point now)
{
    for (auto it = kinds_.begin(); it != kinds_.end();) {
        const Entry& e = it->second;
        if (e.held == 0 && now - e.start >= 2 * window_) {
            // Both totals are reduced before the erase, which destroys the key and entry they are
            // worked out from.
            bytes_ -= kindBytes(it->first, e);
            room_ -= kindRoom(it->first, e);
            it = kinds_.erase(it);
        } else {
            ++it;
        }
    }
}

// Returns true when the line may be written. The source's window is renewed first, then the line
// is tried against its kind and last against the source's cap, so a line its kind holds uses up
// none of that cap. Summaries may be added whichever way the answer goes.
bool LogLimiter::Admit(const QString& sourceName, const QString& message, const QString& code, Clock::time_point now,
                       std::vector<Line>& summaries, Clock::time_point* flushAt)
{
    Due_t due = Due_t::max();
    const auto tell = [&](bool pass) {
        // The caller's time is left untouched when this call gave no new reason to flush.
        if (flushAt && due != Due_t::max())
            *flushAt = due;
        return pass;
    };
    const QString name = cut(sourceName, SourceLength);
    Source& source = sourceFor(name, now, summaries);

    // The separators keep neighbouring parts from running together, so "ab" with "c" differs from
    // "a" with "bc". Only the first 2 * KindLength characters are masked, which bounds the work on
    // a huge message yet leaves spare text for numbers that shrink to one '#'.
    QString key = name + QChar(0x1F) + cut(code, 8) + QChar(0x1F) + Kind(message.first(std::min(message.size(), 2 * KindLength))).left(KindLength);
    key.squeeze();
    Entry* entry = nullptr;
    auto it = kinds_.find(key);
    if (it != kinds_.end()) {
        entry = &it->second;
    } else if (source.passed < SourceCap) {
        // Only a line that may pass makes an entry: a source past its cap adds nothing to the tables.
        Entry fresh{now, 0, 0, false, {}, cut(code, 8), name};
        if ((kinds_.size() >= MaxKinds || room_ + kindRoom(key, fresh) > MaxBytes) && sweepDue(lastKindSweep_, now))
            sweep(now);
        // Tested again because the sweep may have freed enough room, or may not have run at all.
        if (kinds_.size() < MaxKinds && room_ + kindRoom(key, fresh) <= MaxBytes) {
            // Counted before the emplace, which moves the key and the entry away.
            bytes_ += kindBytes(key, fresh);
            room_ += kindRoom(key, fresh);
            entry = &kinds_.emplace(std::move(key), std::move(fresh)).first->second;
        } else if (source.untracked >= Burst) {
            // No room for the kind: the source's own small burst serves all its untracked kinds.
            ++source.held;
            due = std::min(due, source.start + window_);
            return tell(false);
        } else {
            // The line goes on without an entry, so only the source's cap can still stop it.
            ++source.untracked;
        }
    }
    if (entry) {
        if (now - entry->start >= window_)
            rollKind(*entry, now, summaries, due);
        if (hold(*entry, message, due))
            return tell(false);
    }
    // Needed even after the earlier test: a kind already in the table skipped that one, and a
    // summary made by rollKind may just have used the source's last line.
    if (source.passed >= SourceCap) {
        ++source.held;
        due = std::min(due, source.start + window_);
        return tell(false);
    }
    ++source.passed;
    if (entry)
        ++entry->passed;
    return tell(true);
}

std::vector<LogLimiter::Line> LogLimiter::Due(Clock::time_point now, Clock::time_point& next)
{
    std::vector<Line> summaries;
    Due_t due = Due_t::max();
    for (auto& [name, source] : sources_)
        if (source.held > 0 && now - source.start >= window_)
            rollSource(name, source, now, summaries);
    for (Slot& slot : slots_)
        if (slot.used && slot.counts.held > 0 && now - slot.counts.start >= window_)
            rollSource(slot.name, slot.counts, now, summaries);
    if (spillSource_.held > 0 && now - spillSource_.start >= window_)
        rollSource(QStringLiteral("other sources"), spillSource_, now, summaries);
    for (auto& [key, e] : kinds_)
        if (e.held > 0 && now - e.start >= window_)
            rollKind(e, now, summaries, due);

    // Worked out only after all the rolling, because rollKind can add to a source's held count. It
    // stays at the maximum when nothing is held.
    next = Clock::time_point::max();
    for (const auto& [key, e] : kinds_)
        if (e.held > 0)
            next = std::min(next, e.start + window_);
    for (const auto& [name, source] : sources_)
        if (source.held > 0)
            next = std::min(next, source.start + window_);
    for (const Slot& slot : slots_)
        if (slot.used && slot.counts.held > 0)
            next = std::min(next, slot.counts.start + window_);
    if (spillSource_.held > 0)
        next = std::min(next, spillSource_.start + window_);
    sweep(now);
    sweepSources(now);
    return summaries;
}
