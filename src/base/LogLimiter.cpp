#include "base/LogLimiter.h"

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

void LogLimiter::roll(Entry& entry, Clock::time_point now, std::vector<Line>& summaries)
{
    if (entry.held > 0)
        summaries.push_back({Summary(entry.last, entry.held), entry.code});
    entry.quiet = entry.held > 0;
    entry.start = now;
    entry.passed = 0;
    entry.held = 0;
    entry.last.clear();
}

void LogLimiter::sweep(Clock::time_point now)
{
    for (auto it = entries_.begin(); it != entries_.end();) {
        const Entry& e = it->second;
        if (e.held == 0 && now - e.start >= 2 * Window)
            it = entries_.erase(it);
        else
            ++it;
    }
}

bool LogLimiter::Admit(const QString& message, const QString& code, Clock::time_point now, std::vector<Line>& summaries,
                       Clock::time_point* flushAt)
{
    const QString key = code + QChar(0x1F) + Kind(message);
    auto it = entries_.find(key);
    if (it == entries_.end()) {
        if (entries_.size() >= MaxKinds)
            sweep(now);
        if (entries_.size() >= MaxKinds)
            return true;
        it = entries_.emplace(key, Entry{now, 0, 0, false, {}, code}).first;
    }
    Entry& e = it->second;
    if (now - e.start >= Window)
        roll(e, now, summaries);
    if (!e.quiet && e.passed < Burst) {
        ++e.passed;
        return true;
    }
    ++e.held;
    e.last = message;
    if (flushAt)
        *flushAt = e.start + Window;
    return false;
}

std::vector<LogLimiter::Line> LogLimiter::Due(Clock::time_point now, Clock::time_point& next)
{
    std::vector<Line> summaries;
    next = Clock::time_point::max();
    for (auto& [key, e] : entries_) {
        if (e.held > 0 && now - e.start >= Window)
            roll(e, now, summaries);
        if (e.held > 0)
            next = std::min(next, e.start + Window);
    }
    sweep(now);
    return summaries;
}
