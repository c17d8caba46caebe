#include "base/LogLimiter.h"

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

QString LogLimiter::Kind(const QString& message)
{
    QString kind;
    kind.reserve(message.size());
    qsizetype i = 0;
    const qsizetype n = message.size();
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
        if (c == QLatin1Char('0') && i + 2 < n && (message[i + 1] == QLatin1Char('x') || message[i + 1] == QLatin1Char('X')) &&
            isHexDigit(message[i + 2])) {
            end = i + 2;
            while (end < n && isHexDigit(message[end]))
                ++end;
        } else {
            while (end < n && message[end].isDigit())
                ++end;
        }
        const bool beforeWord = end < n && isWordChar(message[end]);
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

size_t stringBytes(const QString& s)
{
    return s.capacity() > 0 ? size_t(s.capacity()) * sizeof(QChar) + StringOverhead : 0;
}

// A copy that owns no more than it shows, at most `length` characters and not ending in half a pair.
QString cut(const QString& s, qsizetype length)
{
    qsizetype n = std::min(s.size(), length);
    if (n < s.size() && n > 0 && s[n - 1].isHighSurrogate())
        --n;
    QString out(s.constData(), n);
    out.squeeze();
    return out;
}

QString displayName(const QString& source)
{
    return source.isEmpty() ? QStringLiteral("Orlamere") : source;
}

} // namespace

LogLimiter::LogLimiter()
{
    // The spill entries are members: their worst case is counted from the start.
    bytes_ = 2 * (sizeof(QChar) * size_t(SampleLength + 8) + StringOverhead);
}

size_t LogLimiter::kindBytes(const QString& key, const Entry& entry)
{
    // Counted with room for a full sample, so that holding lines never grows the tables past their budget.
    return NodeOverhead + sizeof(std::pair<const QString, Entry>) + stringBytes(key) + stringBytes(entry.code) +
           stringBytes(entry.source) + sizeof(QChar) * size_t(SampleLength + 8) + StringOverhead;
}

size_t LogLimiter::sourceBytes(const QString& name)
{
    return NodeOverhead + sizeof(std::pair<const QString, Source>) + stringBytes(name);
}

void LogLimiter::rollSource(const QString& name, Source& source, Clock::time_point now, std::vector<Line>& summaries)
{
    if (source.held > 0)
        summaries.push_back({SourceSummary(displayName(name), source.held), QStringLiteral("tlBl")});
    source.start = now;
    source.passed = 0;
    source.held = 0;
}

LogLimiter::Source& LogLimiter::sourceFor(const QString& name, Clock::time_point now, std::vector<Line>& summaries)
{
    auto it = sources_.find(name);
    if (it == sources_.end()) {
        const bool full = sources_.size() >= MaxSources || bytes_ + sourceBytes(name) > MaxBytes;
        if (full && sweepDue(lastSourceSweep_, now))
            sweepSources(now);
        if (sources_.size() >= MaxSources || bytes_ + sourceBytes(name) > MaxBytes) {
            if (now - spillSource_.start >= Window)
                rollSource(QStringLiteral("other sources"), spillSource_, now, summaries);
            return spillSource_;
        }
        it = sources_.emplace(name, Source{now, 0, 0}).first;
        bytes_ += sourceBytes(it->first);
        return it->second;
    }
    Source& source = it->second;
    if (now - source.start >= Window)
        rollSource(name, source, now, summaries);
    return source;
}

void LogLimiter::rollKind(Entry& entry, Clock::time_point now, std::vector<Line>& summaries, Due_t& due)
{
    if (entry.held > 0) {
        Line line{Summary(entry.last, entry.held), entry.code};
        if (&entry == &spillKind_) {
            summaries.push_back(std::move(line));
        } else {
            // A count is a line of its source too: past the source's cap it joins the source's own count.
            Source& source = sourceFor(entry.source, now, summaries);
            if (source.passed < SourceCap) {
                ++source.passed;
                summaries.push_back(std::move(line));
            } else {
                source.held += entry.held;
                due = std::min(due, source.start + Window);
            }
        }
    }
    entry.quiet = entry.held > 0;
    entry.start = now;
    entry.passed = 0;
    entry.held = 0;
    entry.last.clear();
}

bool LogLimiter::hold(Entry& entry, const QString& message, Due_t& due)
{
    if (entry.quiet || entry.passed >= Burst) {
        ++entry.held;
        entry.last = message.size() > SampleLength ? cut(message, SampleLength) + QStringLiteral("[...]") : cut(message, SampleLength);
        due = std::min(due, entry.start + Window);
        return true;
    }
    return false;
}

bool LogLimiter::sweepDue(std::optional<Clock::time_point>& last, Clock::time_point now)
{
    if (last && now - *last < Window / 10)
        return false;
    last = now;
    return true;
}

void LogLimiter::sweepSources(Clock::time_point now)
{
    for (auto it = sources_.begin(); it != sources_.end();) {
        if (it->second.held == 0 && now - it->second.start >= 2 * Window) {
            bytes_ -= sourceBytes(it->first);
            it = sources_.erase(it);
        } else {
            ++it;
        }
    }
}

void LogLimiter::sweep(Clock::time_point now)
{
    for (auto it = kinds_.begin(); it != kinds_.end();) {
        const Entry& e = it->second;
        if (e.held == 0 && now - e.start >= 2 * Window) {
            bytes_ -= kindBytes(it->first, e);
            it = kinds_.erase(it);
        } else {
            ++it;
        }
    }
}

bool LogLimiter::Admit(const QString& sourceName, const QString& message, const QString& code, Clock::time_point now,
                       std::vector<Line>& summaries, Clock::time_point* flushAt)
{
    Due_t due = Due_t::max();
    const auto tell = [&](bool pass) {
        if (flushAt && due != Due_t::max())
            *flushAt = due;
        return pass;
    };
    const QString name = cut(sourceName, SourceLength);
    Source& source = sourceFor(name, now, summaries);

    QString key = name + QChar(0x1F) + code + QChar(0x1F) + Kind(message.first(std::min(message.size(), 2 * KindLength))).left(KindLength);
    key.squeeze();
    Entry* entry = nullptr;
    auto it = kinds_.find(key);
    if (it != kinds_.end()) {
        entry = &it->second;
    } else if (source.passed < SourceCap) {
        // Only a line that may pass makes an entry: a source past its cap adds nothing to the tables.
        Entry fresh{now, 0, 0, false, {}, cut(code, 8), name};
        if ((kinds_.size() >= MaxKinds || bytes_ + kindBytes(key, fresh) > MaxBytes) && sweepDue(lastKindSweep_, now))
            sweep(now);
        if (kinds_.size() < MaxKinds && bytes_ + kindBytes(key, fresh) <= MaxBytes) {
            bytes_ += kindBytes(key, fresh);
            entry = &kinds_.emplace(std::move(key), std::move(fresh)).first->second;
        } else {
            entry = &spillKind_;
            entry->code = cut(code, 8);
        }
    }
    if (entry) {
        if (now - entry->start >= Window)
            rollKind(*entry, now, summaries, due);
        if (hold(*entry, message, due))
            return tell(false);
    }
    if (source.passed >= SourceCap) {
        ++source.held;
        due = std::min(due, source.start + Window);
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
        if (source.held > 0 && now - source.start >= Window)
            rollSource(name, source, now, summaries);
    if (spillSource_.held > 0 && now - spillSource_.start >= Window)
        rollSource(QStringLiteral("other sources"), spillSource_, now, summaries);
    for (auto& [key, e] : kinds_)
        if (e.held > 0 && now - e.start >= Window)
            rollKind(e, now, summaries, due);
    if (spillKind_.held > 0 && now - spillKind_.start >= Window)
        rollKind(spillKind_, now, summaries, due);

    next = Clock::time_point::max();
    for (const auto& [key, e] : kinds_)
        if (e.held > 0)
            next = std::min(next, e.start + Window);
    for (const auto& [name, source] : sources_)
        if (source.held > 0)
            next = std::min(next, source.start + Window);
    if (spillKind_.held > 0)
        next = std::min(next, spillKind_.start + Window);
    if (spillSource_.held > 0)
        next = std::min(next, spillSource_.start + Window);
    sweep(now);
    sweepSources(now);
    return summaries;
}
