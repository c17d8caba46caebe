#include "drivers/ip9100/IP9100StreamParser.h"

#include <QByteArray>

#include <cstring>

namespace {

constexpr QByteArrayView kPictureType{"Content-Type: image/jpeg"};
constexpr QByteArrayView kStatusType{"Content-Type: text/plain"};
// The type line and the 3 bytes after it are skipped unseen.
constexpr qsizetype kTypeSkip = 27;
// Between two boundaries the cutter hands out the boundary's last 15 bytes and its 2-byte line end too.
constexpr qsizetype kAfterBoundary = 15 + 2;

bool isWhite(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// The part's first 24 bytes equal the type line, letter case aside.
bool typeIs(QByteArrayView part, QByteArrayView type)
{
    return part.size() >= type.size() && qstrnicmp(part.data(), type.data(), size_t(type.size())) == 0;
}

QByteArrayView afterType(QByteArrayView part)
{
    return part.size() > kTypeSkip ? part.sliced(kTypeSkip) : QByteArrayView();
}

QByteArrayView trimmedLeft(QByteArrayView bytes)
{
    qsizetype i = 0;
    while (i < bytes.size() && isWhite(bytes[i]))
        ++i;
    return bytes.sliced(i);
}

QByteArrayView trimmed(QByteArrayView bytes)
{
    bytes = trimmedLeft(bytes);
    qsizetype n = bytes.size();
    while (n > 0 && isWhite(bytes[n - 1]))
        --n;
    return bytes.first(n);
}

} // namespace

void cIP9100StreamParser::Reset()
{
    cutter_.Reset();
    cutter_.SetBoundary(kBoundary.toByteArray());
    gotHeaders_ = false;
    firstImage_ = false;
    firstPart_ = true;
    headerScanFrom_ = 0;
    lastData_.clear();
    lastStatus_.clear();
}

void cIP9100StreamParser::Append(const char* data, qsizetype size)
{
    if (size > 0)
        std::memcpy(ReceiveSpace(size), data, size_t(size));
    Received(size);
}

char* cIP9100StreamParser::ReceiveSpace(qsizetype size)
{
    if (!cutter_.HasBoundary())
        cutter_.SetBoundary(kBoundary.toByteArray());
    return cutter_.Space(size);
}

void cIP9100StreamParser::Received(qsizetype size)
{
    cutter_.Commit(std::max<qsizetype>(size, 0));
    if (!gotHeaders_)
        scanForHeaders();
}

void cIP9100StreamParser::scanForHeaders()
{
    // Until the first boundary nothing is consumed, so the scan resumes where it stopped.
    const QByteArrayView pending = cutter_.PendingBytes();
    const qsizetype from = std::min(headerScanFrom_, pending.size());
    if (pending.sliced(from).indexOf(kBoundary) >= 0) {
        gotHeaders_ = true;
        firstImage_ = true;
    } else {
        headerScanFrom_ = std::max<qsizetype>(0, pending.size() - (kBoundary.size() - 1));
    }
}

QByteArray cIP9100StreamParser::keepPicture(QByteArrayView bytes)
{
    // Room for somewhat larger pictures too, so a block is not taken anew each time the picture grows.
    const qsizetype room = bytes.size() + bytes.size() / 4;
    for (QByteArray& block : blocks_) {
        if (block.isDetached()) {
            if (block.capacity() < bytes.size())
                block.reserve(room);
            block.resize(bytes.size());
            if (!bytes.isEmpty())
                std::memcpy(block.data(), bytes.data(), size_t(bytes.size()));
            return block;
        }
    }
    QByteArray fresh;
    fresh.reserve(room);
    fresh.append(bytes);
    if (blocks_.size() < kKeptBlocks)
        blocks_.push_back(fresh);
    return fresh;
}

bool cIP9100StreamParser::NextPart(Part& part, const std::function<bool(int input)>& inIgnoreWindow)
{
    QByteArrayView cut;
    if (!cutter_.NextPart(cut))
        return false;
    // The cutter has moved past the part: whatever its handling does, it is never cut again.
    QByteArrayView bytes = cut;
    if (!firstPart_)
        bytes = bytes.size() > kAfterBoundary ? bytes.sliced(kAfterBoundary) : QByteArrayView();
    firstPart_ = false;
    part = Classify(bytes, inIgnoreWindow);
    return true;
}

cIP9100StreamParser::Part cIP9100StreamParser::Classify(QByteArrayView bytes,
                                                        const std::function<bool(int input)>& inIgnoreWindow)
{
    Part part;
    if (firstImage_ || typeIs(bytes, kPictureType)) {
        lastData_ = keepPicture(trimmedLeft(afterType(bytes)));
        if (lastData_.size() <= kInputByte) {
            firstImage_ = false;
            part.kind = Part::Kind::TooShort;
            return part;
        }
        part.input = static_cast<unsigned char>(lastData_.at(kInputByte)); // at(): [] would copy a shared block
        if (part.input <= 3 && inIgnoreWindow && inIgnoreWindow(part.input)) {
            part.kind = Part::Kind::Ignored;
            return part;
        }
        firstImage_ = false;
        if (part.input > 3) {
            part.kind = Part::Kind::OtherInput;
            return part;
        }
        part.kind = Part::Kind::Picture;
        part.data = lastData_;
        return part;
    }
    if (typeIs(bytes, kStatusType)) {
        const QByteArrayView text = trimmed(afterType(bytes));
        lastStatus_ = text.size() > 35 ? text.sliced(35, std::min<qsizetype>(5, text.size() - 35)).toByteArray()
                                       : QByteArray();
        part.kind = Part::Kind::Status;
        part.data = lastStatus_;
        return part;
    }
    return part;
}
