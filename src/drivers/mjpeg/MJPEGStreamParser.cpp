#include "drivers/mjpeg/MJPEGStreamParser.h"

#include <algorithm>
#include <cstring>

namespace {

const QByteArray kMarker = QByteArrayLiteral("boundary=");

char lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}

// First index >= from where the lower-case needle occurs without regard to ASCII letter case; -1 if none.
qsizetype indexOfCaseBlind(QByteArrayView hay, QByteArrayView needle, qsizetype from)
{
    const qsizetype n = needle.size();
    for (qsizetype i = std::max<qsizetype>(from, 0); i + n <= hay.size(); ++i) {
        qsizetype k = 0;
        while (k < n && lower(hay[i + k]) == needle[k])
            ++k;
        if (k == n)
            return i;
    }
    return -1;
}

// The value of the first header line named `name` (with its colon, lower case), blanks trimmed; empty when
// there is none.
QByteArrayView headerValue(QByteArrayView head, QByteArrayView name)
{
    qsizetype lineStart = 0;
    while (lineStart < head.size()) {
        qsizetype lineEnd = head.indexOf('\n', lineStart);
        if (lineEnd < 0)
            lineEnd = head.size();
        const QByteArrayView line = head.sliced(lineStart, lineEnd - lineStart);
        if (indexOfCaseBlind(line.first(std::min(line.size(), name.size())), name, 0) == 0)
            return line.sliced(name.size()).trimmed();
        lineStart = lineEnd + 1;
    }
    return {};
}

bool isTransferChunked(QByteArrayView head)
{
    // A "Transfer-Encoding" header whose value names "chunked".
    return indexOfCaseBlind(headerValue(head, "transfer-encoding:"), "chunked", 0) >= 0;
}

// The status line "HTTP/x.y NNN reason": the code, and up to kReasonBytes of the reason.
constexpr qsizetype kReasonBytes = 320;

int statusOf(QByteArrayView head, QByteArray& reason)
{
    qsizetype lineEnd = head.indexOf('\n');
    if (lineEnd < 0)
        lineEnd = head.size();
    QByteArrayView line = head.first(lineEnd);
    if (line.endsWith('\r'))
        line.chop(1);
    if (!line.startsWith("HTTP/"))
        return 0;
    const qsizetype blank = line.indexOf(' ');
    if (blank < 0 || line.size() < blank + 4)
        return 0;
    int status = 0;
    for (qsizetype i = blank + 1; i < blank + 4; ++i) {
        if (line[i] < '0' || line[i] > '9')
            return 0;
        status = status * 10 + (line[i] - '0');
    }
    QByteArrayView rest = line.sliced(blank + 4);
    if (!rest.isEmpty() && rest[0] != ' ')
        return 0;
    rest = rest.sliced(std::min<qsizetype>(1, rest.size()));
    reason = rest.first(std::min(kReasonBytes, rest.size())).toByteArray();
    return status;
}

} // namespace

cMJPEGStreamParser::Learn cMJPEGStreamParser::LearnBoundary(QByteArrayView text, qsizetype from, bool requireLineEnd,
                                                            QByteArray& boundary, qsizetype& valueEnd)
{
    for (qsizetype at = indexOfCaseBlind(text, kMarker, from); at >= 0;
         at = indexOfCaseBlind(text, kMarker, at + 1)) {
        const qsizetype begin = at + kMarker.size();
        qsizetype lineEnd = begin;
        while (lineEnd < text.size() && text[lineEnd] != '\r' && text[lineEnd] != '\n')
            ++lineEnd;
        if (lineEnd == text.size() && requireLineEnd) {
            valueEnd = at;
            return Learn::NeedMore;
        }
        QByteArrayView value;
        if (begin < lineEnd && text[begin] == '"') {
            const qsizetype close = text.sliced(begin + 1, lineEnd - begin - 1).indexOf('"');
            const qsizetype end = close >= 0 ? begin + 1 + close : lineEnd;
            value = text.sliced(begin + 1, end - begin - 1);
            valueEnd = close >= 0 ? end + 1 : end;
        } else {
            qsizetype end = begin;
            while (end < lineEnd && text[end] != ';' && text[end] != ' ' && text[end] != '\t')
                ++end;
            value = text.sliced(begin, end - begin);
            valueEnd = end;
        }
        if (value.isEmpty())
            continue; // "--" alone would cut everywhere
        boundary = value.startsWith("--") ? value.toByteArray() : QByteArrayLiteral("--") + value.toByteArray();
        return Learn::Found;
    }
    return Learn::None;
}

cMJPEGStreamParser::Learn cMJPEGStreamParser::LearnDelimiterLine(QByteArrayView body, QByteArray& boundary)
{
    constexpr qsizetype kLongest = 2 + 70;
    qsizetype begin = 0;
    while (begin < body.size() && (body[begin] == '\r' || body[begin] == '\n'))
        if (++begin > kLongest)
            return Learn::None; // blank lines without end: no multipart body
    const QByteArrayView line = body.sliced(begin).first(std::min(body.size() - begin, kLongest + 1));
    qsizetype end = 0;
    while (end < line.size() && line[end] != '\r' && line[end] != '\n')
        ++end;
    if ((line.size() >= 1 && line[0] != '-') || (line.size() >= 2 && line[1] != '-') || end > kLongest)
        return Learn::None;
    if (end == line.size())
        return Learn::NeedMore;
    QByteArrayView value = line.first(end);
    while (value.endsWith(' ') || value.endsWith('\t'))
        value.chop(1);
    if (value.size() <= 2)
        return Learn::None; // "--" alone would cut everywhere
    boundary = value.toByteArray();
    return Learn::Found;
}

void cMJPEGStreamParser::Reset()
{
    inHead_ = true;
    head_.clear();
    headSearchFrom_ = 0;
    headFilled_ = 0;
    chunked_ = false;
    headBoundary_ = false;
    status_ = 0;
    reason_.clear();
    contentType_.clear();
    contentLength_ = -1;
    dechunker_.Reset();
    cutter_.Reset();
    space_ = nullptr;
    firstLineRead_ = false;
    learnFrom_ = 0;
    bodyBytes_ = 0;
    pictureTaken_ = false;
    whatCame_.clear();
    whatCameSize_ = 0;
}

bool cMJPEGStreamParser::AnswerEnded() const
{
    if (inHead_)
        return false;
    if (chunked_)
        return dechunker_.Finished();
    return !headBoundary_ && contentLength_ >= 0 && bodyBytes_ >= contentLength_;
}

QByteArrayView cMJPEGStreamParser::WhatCame() const
{
    const QByteArrayView came = inHead_ ? QByteArrayView(head_) : QByteArrayView(whatCame_);
    return came.first(std::min(came.size(), kWhatCameBytes));
}

qint64 cMJPEGStreamParser::WhatCameSize() const
{
    if (inHead_)
        return head_.size();
    return pictureTaken_ ? whatCameSize_ : std::max(whatCameSize_, contentLength_);
}

void cMJPEGStreamParser::PictureTaken()
{
    pictureTaken_ = true;
    // Counted from the byte after the part just handed out.
    const QByteArrayView after = cutter_.PendingBytes();
    whatCame_.truncate(0);
    whatCame_.append(after.first(std::min(after.size(), kWhatCameBytes)));
    whatCameSize_ = after.size();
}

bool cMJPEGStreamParser::Feed(const char* data, qsizetype size)
{
    std::memcpy(ReceiveSpace(size), data, size_t(size));
    return Received(size);
}

char* cMJPEGStreamParser::ReceiveSpace(qsizetype size)
{
    if (inHead_) {
        headFilled_ = head_.size();
        head_.resize(headFilled_ + size);
        space_ = head_.data() + headFilled_;
    } else {
        space_ = cutter_.Space(size);
    }
    return space_;
}

bool cMJPEGStreamParser::Received(qsizetype size)
{
    if (!space_)
        return !dechunker_.Failed(); // no room was handed out: nothing came
    if (inHead_) {
        head_.resize(headFilled_ + std::clamp<qsizetype>(size, 0, head_.size() - headFilled_));
        takeHead();
    } else {
        takeBody(space_, std::max<qsizetype>(size, 0));
    }
    space_ = nullptr;
    return !dechunker_.Failed();
}

void cMJPEGStreamParser::takeHead()
{
    // The head ends at the first empty line (CR LF CR LF, or a bare LF LF).
    qsizetype end = -1;
    const qsizetype crlf = head_.indexOf("\r\n\r\n", headSearchFrom_);
    const qsizetype lflf = head_.indexOf("\n\n", headSearchFrom_);
    if (crlf >= 0 && (lflf < 0 || crlf + 2 <= lflf))
        end = crlf + 4;
    else if (lflf >= 0)
        end = lflf + 2;
    if (end < 0) {
        headSearchFrom_ = std::max<qsizetype>(0, head_.size() - 3);
        return;
    }
    inHead_ = false;
    const QByteArrayView head = QByteArrayView(head_).first(end);
    chunked_ = isTransferChunked(head);
    status_ = statusOf(head, reason_);
    const QByteArrayView type = headerValue(head, "content-type:");
    contentType_ = type.first(std::min(type.size(), kReasonBytes)).toByteArray();
    bool lengthOK = false;
    contentLength_ = headerValue(head, "content-length:").toByteArray().toLongLong(&lengthOK);
    if (!lengthOK || contentLength_ < 0)
        contentLength_ = -1;
    QByteArray boundary;
    qsizetype valueEnd = 0;
    headBoundary_ = LearnBoundary(head, 0, false, boundary, valueEnd) == Learn::Found;
    if (headBoundary_)
        cutter_.SetBoundary(boundary);
    // The body bytes that came with the head: once per connection, copied into the cutter.
    const qsizetype rest = head_.size() - end;
    if (rest > 0) {
        char* space = cutter_.Space(rest);
        std::memcpy(space, head_.constData() + end, size_t(rest));
        takeBody(space, rest);
    }
    head_.clear();
}

void cMJPEGStreamParser::takeBody(char* space, qsizetype size)
{
    // The bytes already lie at the cutter's end: dechunked where they lie, then kept.
    const qsizetype kept = chunked_ ? dechunker_.FeedInPlace(space, size) : size;
    cutter_.Commit(kept);
    bodyBytes_ += kept;
    whatCameSize_ += kept;
    const QByteArrayView pending = cutter_.PendingBytes();
    if (whatCame_.size() < kWhatCameBytes)
        whatCame_.append(pending.last(kept).first(std::min(kept, kWhatCameBytes - whatCame_.size())));
    if (cutter_.HasBoundary())
        return;
    QByteArray boundary;
    // No boundary in the head: a multipart body shows its own in its first line (ffmpeg's, served as it
    // comes, announces none); some cameras announce it inside the body instead. Either is learned once its
    // line is complete.
    if (!firstLineRead_) {
        switch (LearnDelimiterLine(pending, boundary)) {
        case Learn::Found:
            cutter_.SetBoundary(boundary);
            return;
        case Learn::NeedMore:
            return;
        case Learn::None:
            firstLineRead_ = true;
            break;
        }
    }
    qsizetype valueEnd = 0;
    switch (LearnBoundary(pending, learnFrom_, true, boundary, valueEnd)) {
    case Learn::Found:
        cutter_.Discard(valueEnd);
        cutter_.SetBoundary(boundary);
        break;
    case Learn::NeedMore:
        learnFrom_ = valueEnd; // the marker's position: its line is still arriving
        break;
    case Learn::None:
        learnFrom_ = std::max<qsizetype>(0, pending.size() - kMarker.size());
        break;
    }
}
