#include "drivers/mjpeg/MJPEGStreamParser.h"

#include <algorithm>
#include <cstring>
#include <utility>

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
    scan_ = PartScan();
    givenGeneration_ = -1;
    paused_ = longPaused_ = false;
    wanted_ = Look();
    inFlight_ = 0;
    notPicture_ = false;
    lastWhole_ = false;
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
    // A delimiter in the body makes it a stream whatever length the head gives.
    // A length of 0 in a head that comes alone says nothing: a stream may follow it.
    return !headBoundary_ && !cutter_.Synced() && contentLength_ > 0 && bodyBytes_ >= contentLength_;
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
    // Counted from the byte after the picture just handed out.
    QByteArrayView after = cutter_.PendingBytes();
    if (givenGeneration_ == cutter_.Generation() && scan_.generation == givenGeneration_)
        after = after.sliced(std::min(scan_.end, after.size()));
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
    if (size > 0)
        paused_ = longPaused_ = false;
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

qsizetype cMJPEGStreamParser::PictureStart(QByteArrayView part, qsizetype from)
{
    // FF by memchr, then its next byte: at about the speed of memory over a part that holds no picture.
    const auto* b = reinterpret_cast<const unsigned char*>(part.data());
    const qsizetype size = part.size();
    for (qsizetype at = std::max<qsizetype>(from, 0); at + 1 < size; ++at) {
        const void* ff = std::memchr(b + at, 0xFF, size_t(size - 1 - at));
        if (!ff)
            return -1;
        at = static_cast<const unsigned char*>(ff) - b;
        if (b[at + 1] == 0xD8)
            return at;
    }
    return -1;
}

bool cMJPEGStreamParser::scanPart(QByteArrayView part, qint64 generation)
{
    if (scan_.generation != generation) {
        scan_ = PartScan();
        scan_.generation = generation;
    }
    if (scan_.none)
        return false;
    if (scan_.end >= 0)
        return true;
    if (scan_.bodyAt < 0) {
        // Wherever it starts: the part's own size is bounded by kMaxPending.
        const qsizetype start = PictureStart(part, scan_.headFrom);
        if (start < 0) {
            scan_.headFrom = std::max<qsizetype>(0, part.size() - 1);
            return false;
        }
        scan_.bodyAt = start;
        // Its head: where its body begins, and the length it gives, for a picture that may lack its end marker.
        const QByteArrayView head = part.first(start);
        bool lengthOK = false;
        scan_.length = headerValue(head, "content-length:").toByteArray().toLongLong(&lengthOK);
        if (!lengthOK || scan_.length < 0)
            scan_.length = -1;
        const qsizetype crlf = head.indexOf("\r\n\r\n"), lflf = head.indexOf("\n\n");
        scan_.bodyFrom = crlf >= 0 && (lflf < 0 || crlf + 2 <= lflf) ? crlf + 4 : lflf >= 0 ? lflf + 2 : start;
    }
    switch (scan_.extent.Advance(part.sliced(scan_.bodyAt))) {
    case cJPEGExtent::Result::Whole:
        scan_.end = scan_.bodyAt + scan_.extent.End();
        return true;
    case cJPEGExtent::Result::NeedMore:
        return false;
    case cJPEGExtent::Result::Broken:
        break;
    }
    scan_.none = true;
    return false;
}

bool cMJPEGStreamParser::NextPart(QByteArrayView& part)
{
    for (;;) {
        if (cutter_.NextPart(part)) {
            // The cut part belonged to the generation before the boundary just found.
            const qint64 generation = cutter_.Generation() - 1;
            if (givenGeneration_ == generation) {
                // Its picture went out when it was whole: the rest up to this delimiter (a line end, padding,
                // anything) is no part of its own.
                givenGeneration_ = -1;
                if (!notPicture_)
                    PictureTaken(); // what came after the picture is counted from this delimiter on
                continue;
            }
            lastWhole_ = scanPart(part, generation);
            // A part that ended inside its picture's scan: cut off, or whole without an end marker, as cheap
            // cameras send them. The decoder tells which.
            lastEndless_ = !lastWhole_ && scan_.bodyAt >= 0 && !scan_.none && scan_.extent.HeaderWhole();
            if (lastWhole_)
                part = part.first(scan_.end);
            return true;
        }
        if (!cutter_.Synced())
            return false;
        if (givenGeneration_ == cutter_.Generation()) {
            followPicture();
            return false;
        }
        const QByteArrayView pending = cutter_.PendingBytes();
        const bool whole = scanPart(pending, cutter_.Generation());
        if (!whole && !endsWithoutMarker(pending))
            return false;
        part = pending.first(scan_.end);
        givenGeneration_ = cutter_.Generation();
        lastWhole_ = whole;
        lastEndless_ = !whole;
        return true;
    }
}

bool cMJPEGStreamParser::endlessNow() const
{
    return cutter_.Synced() && givenGeneration_ != cutter_.Generation() && scan_.generation == cutter_.Generation()
           && scan_.bodyAt >= 0 && !scan_.none && scan_.end < 0 && scan_.extent.HeaderWhole()
           && scan_.extent.Last() == cJPEGExtent::Result::NeedMore;
}

bool cMJPEGStreamParser::EndlessOnItsWay() const
{
    return endlessNow() && scan_.pausedAt != cutter_.Pending();
}

bool cMJPEGStreamParser::WaitsLongPause() const
{
    return endlessNow() && scan_.longWanted == cutter_.Pending() && wanted_.id == 0 && inFlight_ == 0;
}

int cMJPEGStreamParser::LongPauseMs() const
{
    // Doubled up to a pause longer than any camera's watchdog waits.
    return kLongPauseMs << std::min(scan_.betweenLooks, 10);
}

void cMJPEGStreamParser::askLook(QByteArrayView pending, qsizetype end)
{
    // A copy: the received bytes may move while the look is made.
    wanted_.id = ++looks_;
    wanted_.jpeg = pending.sliced(scan_.bodyAt, end - scan_.bodyAt).toByteArray();
    inFlightGeneration_ = scan_.generation;
    inFlightEnd_ = end;
}

bool cMJPEGStreamParser::TakeLook(Look& look)
{
    if (wanted_.id == 0)
        return false;
    inFlight_ = wanted_.id;
    look = std::exchange(wanted_, Look());
    return true;
}

void cMJPEGStreamParser::LookedAt(quint64 id, bool whole)
{
    if (id == 0 || id != inFlight_)
        return;
    inFlight_ = 0;
    if (whole && inFlightGeneration_ == cutter_.Generation() && scan_.generation == inFlightGeneration_
        && givenGeneration_ != inFlightGeneration_ && scan_.end < 0 && inFlightEnd_ <= cutter_.Pending())
        scan_.wholeAt = inFlightEnd_;
}

bool cMJPEGStreamParser::endsWithoutMarker(QByteArrayView pending)
{
    if (scan_.wholeAt >= 0) {
        scan_.end = scan_.wholeAt;
        return true;
    }
    if (wanted_.id != 0 || inFlight_ != 0)
        return false; // one look at a time: a pause meanwhile is looked at after its verdict
    const bool longPause = paused_ && longPaused_ && WaitsLongPause();
    if (!EndlessOnItsWay() && !longPause) {
        paused_ = longPaused_ = false;
        return false;
    }
    // The last bytes may be the first of the delimiter that ends the part: they are no part of the picture.
    qsizetype upTo = pending.size();
    const QByteArrayView delimiter(cutter_.Boundary());
    for (qsizetype k = std::min(delimiter.size() - 1, pending.size()); k > 0; --k) {
        if (pending.endsWith(delimiter.first(k))) {
            upTo -= k;
            break;
        }
    }
    // Each end the length gives is looked at once, when the bytes up to it and two more are in (an end marker
    // there would have ended the picture already), or up to it at a pause: a camera whose length is short costs
    // one look, and its picture still ends at the pause or at its delimiter.
    if (scan_.length >= 0) {
        const qsizetype ends[2] = {scan_.bodyFrom + qsizetype(std::min<qint64>(scan_.length, kMaxPending)),
                                   scan_.bodyAt + qsizetype(std::min<qint64>(scan_.length, kMaxPending))};
        while (scan_.lengthTries < 2 && ends[scan_.lengthTries] <= upTo
               && ends[scan_.lengthTries] + (paused_ ? 0 : 2) <= pending.size()) {
            const qsizetype end = ends[scan_.lengthTries++];
            if (scan_.lengthTries == 2 && end == ends[0])
                break; // the same end: its picture starts right after its head
            if (end > scan_.bodyAt) {
                askLook(pending, end);
                return false;
            }
        }
    }
    if (!std::exchange(paused_, false))
        return false;
    longPaused_ = false;
    scan_.pausedAt = pending.size();
    const qsizetype size = upTo - scan_.bodyAt;
    if (size <= 0)
        return false;
    const bool grown = scan_.grownTo < 0 || size - scan_.grownTo >= scan_.grownTo * kGrowthPercent / 100;
    if (!grown && !longPause) {
        // A look between two growing ones waits for a long pause: bytes that come a few at a time with short
        // pauses between them do not spend it before their last, and each one spent at a gap makes the next
        // wait twice as long, so gaps of one length spend a few at most and the pause after the last bytes,
        // longer than them, still sees the picture.
        scan_.longWanted = pending.size();
        return false;
    }
    if (grown) {
        scan_.grownTo = size;
        scan_.betweenLooks = 0;
    } else {
        ++scan_.betweenLooks;
        scan_.longWanted = -1; // these bytes are looked at: the next long pause waits for more
    }
    askLook(pending, upTo);
    return false;
}

void cMJPEGStreamParser::followPicture()
{
    // A part whose delimiter does not come after its picture (the camera's boundary changed, or it sends JPEGs
    // back to back): once two more pictures start in it (one may be a thumbnail the camera adds), the part runs
    // on without its pictures being handed out.
    const QByteArrayView pending = cutter_.PendingBytes();
    qsizetype from = std::max(scan_.end, scan_.nextFrom);
    while (!scan_.another) {
        const qsizetype start = PictureStart(pending, from);
        if (start < 0) {
            from = std::max<qsizetype>(from, pending.size() - 1);
            break;
        }
        from = start + 2;
        scan_.another = ++scan_.starts >= 2;
    }
    scan_.nextFrom = from;
}

bool cMJPEGStreamParser::OnePicture() const
{
    if (cutter_.HasBoundary())
        return false;
    const QByteArrayView body = cutter_.PendingBytes();
    const qsizetype start = PictureStart(body);
    if (start < 0 || !body.first(start).trimmed().isEmpty())
        return false;
    cJPEGExtent walk;
    return walk.Advance(body.sliced(start)) == cJPEGExtent::Result::Whole;
}

bool cMJPEGStreamParser::NotPictureCame() const
{
    if (notPicture_)
        return true;
    if (inHead_)
        return false; // a head still on its way
    if (!cutter_.HasBoundary()) {
        // No stream: a body that shows none, or a page's head.
        return bodyBytes_ > 0 || indexOfCaseBlind(QByteArrayView(contentType_).first(std::min<qsizetype>(5, contentType_.size())), "text/", 0) == 0;
    }
    const QByteArrayView pending = cutter_.PendingBytes();
    if (!cutter_.Synced()) {
        for (const char c : pending)
            if (c != '\r' && c != '\n' && c != ' ' && c != '\t')
                return true; // before the first delimiter: a page under a stream's head
        return false;
    }
    if (givenGeneration_ == cutter_.Generation())
        return scan_.another; // what follows a picture in its own part, unless more pictures follow without a delimiter
    if (scan_.generation == cutter_.Generation() && scan_.bodyAt < 0 && scan_.headFrom >= kPartHeadBytes)
        return true; // no picture began where a part's head ends: none so far
    // The part on its way was followed as it came (NextPart): it cannot become a picture any more.
    return scan_.generation == cutter_.Generation() && scan_.none;
}
