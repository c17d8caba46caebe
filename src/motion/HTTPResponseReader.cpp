/*
 * Gathers head bytes until the blank line, parses them once, and from then on passes what each
 * read brings to the body. Feed and Closed drive the state; once finish has moved it off Reading,
 * both return the settled state until Reset. parseHead fixes how the body ends, and takeBody and
 * the completion test rely on that choice.
 */
#include "motion/HTTPResponseReader.h"

#include <QList>

#include <algorithm>

void HTTPResponseReader::Reset()
{
    head_.clear();
    body_.clear();
    headDone_ = false;
    status_ = 0;
    contentLength_ = -1;
    chunked_ = false;
    chunks_.Reset();
    state_ = State::Reading;
}

// Trims the body to the stated length on Complete, and drops head and body on the two refusals so
// that no partial answer is left to take.
HTTPResponseReader::State HTTPResponseReader::finish(State state)
{
    state_ = state;
    if (state == State::Complete && contentLength_ >= 0 && body_.size() > contentLength_)
        body_.truncate(contentLength_);
    if (state == State::Oversized || state == State::Failed) {
        head_.clear();
        body_.clear();
    }
    return state_;
}

HTTPResponseReader::State HTTPResponseReader::Feed(const QByteArray& bytes)
{
    if (state_ != State::Reading)
        return state_;
    if (!headDone_) {
        head_ += bytes;
        // Searched from just before the new bytes: a blank line may straddle two reads.
        const qsizetype end = head_.indexOf("\r\n\r\n", std::max<qsizetype>(0, head_.size() - bytes.size() - 3));
        // A head too long is refused however the reads were cut: a blank line still to come would start past
        // the limit too.
        if (end < 0)
            return head_.size() > MaxHeadBytes + 3 ? finish(State::Oversized) : state_;
        if (end > MaxHeadBytes)
            return finish(State::Oversized);
        // The read that ends the head may already hold the start of the body; it is copied out
        // before truncating the head would lose it.
        const QByteArray rest = head_.mid(end + 4);
        head_.truncate(end);
        headDone_ = true;
        if (!parseHead())
            return finish(State::Failed);
        if (!takeBody(rest))
            return finish(State::Failed);
    } else if (!takeBody(bytes)) {
        return finish(State::Failed);
    }
    // Tested before completion, so a body over the limit is refused even when it ended in this
    // read. A stated length of 2000000 is refused with the head, before its body arrives.
    if (body_.size() > MaxBodyBytes || contentLength_ > MaxBodyBytes)
        return finish(State::Oversized);
    if ((chunked_ && chunks_.Finished()) || (!chunked_ && contentLength_ >= 0 && body_.size() >= contentLength_))
        return finish(State::Complete);
    return state_;
}

// With a stated length of 10 and 8 bytes held, a read of 5 adds 2.
bool HTTPResponseReader::takeBody(const QByteArray& bytes)
{
    if (chunked_)
        return chunks_.Feed(bytes.constData(), bytes.size(), body_);
    // Bytes past a stated length belong to no answer of ours.
    body_ += contentLength_ >= 0 ? bytes.left(qsizetype(std::min<qint64>(bytes.size(), contentLength_ - body_.size())))
                                 : bytes;
    return true;
}

HTTPResponseReader::State HTTPResponseReader::Closed()
{
    if (state_ != State::Reading)
        return state_;
    // With 60 of 100 stated bytes received the answer fails, as does a chunked one whose end was
    // not seen.
    return finish(headDone_ && !chunked_ && contentLength_ < 0 ? State::Complete : State::Failed);
}

QByteArray HTTPResponseReader::TakeBody()
{
    QByteArray body = std::move(body_);
    body_.clear();
    return body;
}

bool HTTPResponseReader::parseHead()
{
    const QList<QByteArray> lines = head_.split('\n');
    const QList<QByteArray> statusLine = lines.value(0).trimmed().split(' ');
    if (statusLine.size() < 2 || !statusLine[0].startsWith("HTTP/"))
        return false;
    bool ok = false;
    status_ = statusLine[1].toInt(&ok);
    if (!ok || status_ < 100 || status_ > 999)
        return false;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0)
            continue;
        const QByteArray name = line.left(colon).trimmed().toLower();
        const QByteArray value = line.mid(colon + 1).trimmed();
        if (name == "content-length") {
            contentLength_ = value.toLongLong(&ok);
            if (!ok || contentLength_ < 0)
                return false;
        } else if (name == "transfer-encoding" && value.toLower().contains("chunked")) {
            chunked_ = true;
        }
    }
    // Chunked framing wins over a stated length, which finish would otherwise use to cut the
    // decoded body short.
    if (chunked_)
        contentLength_ = -1;
    // A 304 may state the length of a body it does not send; zero completes the answer with the
    // head.
    if (status_ == 204 || status_ == 304 || (status_ >= 100 && status_ < 200))
        contentLength_ = 0;
    return true;
}
