/*
 * Reads and writes integers, doubles and raw bytes at one shared position, over either a read-only
 * array or a caller's target array. Reads go through data() and Length(), which pick the target
 * when there is one. A read that finds too few bytes moves to the end, so later reads of one byte
 * or more fail too, and a caller may check just the last of a series. Writes all end in the
 * pointer form of WriteBytes, which grows the target.
 */
#include "base/BinaryStream.h"

#include <cstring>

BinaryStream::BinaryStream(const QByteArray& data) : readOnly_(data) {}

BinaryStream::BinaryStream(QByteArray* target) : target_(target) {}

const char* BinaryStream::data() const
{
    return target_ ? target_->constData() : readOnly_.constData();
}

qint64 BinaryStream::Length() const
{
    return target_ ? target_->size() : readOnly_.size();
}

void BinaryStream::SetPosition(qint64 pos)
{
    // Clamping to the length means that a seek cannot leave a gap of unwritten bytes before the
    // next write.
    pos_ = pos < 0 ? 0 : (pos > Length() ? Length() : pos);
}

bool BinaryStream::ReadBytes(qint64 n, QByteArray& out)
{
    // The length is checked against what remains before anything is allocated.
    if (n < 0 || n > Remaining()) {
        out.clear();
        pos_ = Length();
        return false;
    }
    out = QByteArray(data() + pos_, qsizetype(n));
    pos_ += n;
    return true;
}

bool BinaryStream::ReadUInt8(uint8_t& out)
{
    if (Remaining() < 1) {
        out = 0;
        pos_ = Length();
        return false;
    }
    out = uint8_t(data()[pos_]);
    ++pos_;
    return true;
}

bool BinaryStream::ReadUInt32(uint32_t& out)
{
    out = 0;
    if (Remaining() < 4) {
        pos_ = Length();
        return false;
    }
    const auto* p = reinterpret_cast<const uint8_t*>(data() + pos_);
    // Shifting single bytes works for any host byte order and any alignment of p. The bytes 01 02
    // 00 00 give 513 in little-endian order and 16908288 in big-endian order.
    out = LittleEndian ? uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24
                       : uint32_t(p[3]) | uint32_t(p[2]) << 8 | uint32_t(p[1]) << 16 | uint32_t(p[0]) << 24;
    pos_ += 4;
    return true;
}

bool BinaryStream::ReadDouble(double& out)
{
    out = 0;
    if (Remaining() < 8) {
        pos_ = Length();
        return false;
    }
    const auto* p = reinterpret_cast<const uint8_t*>(data() + pos_);
    uint64_t bits = 0;
    for (int i = 0; i < 8; ++i)
        bits |= uint64_t(p[LittleEndian ? i : 7 - i]) << (8 * i);
    std::memcpy(&out, &bits, sizeof out);
    pos_ += 8;
    return true;
}

void BinaryStream::WriteBytes(const char* bytes, qint64 n)
{
    // On a read-only stream a write does nothing and leaves the position where it was.
    if (!target_ || n <= 0)
        return;
    const qint64 end = pos_ + n;
    // The array grows only by what sticks out: 4 bytes written at position 6 of 8 overwrite two
    // and make the size 10.
    if (end > target_->size())
        target_->resize(qsizetype(end));
    std::memcpy(target_->data() + pos_, bytes, size_t(n));
    pos_ = end;
}

void BinaryStream::WriteBytes(const QByteArray& bytes)
{
    WriteBytes(bytes.constData(), bytes.size());
}

void BinaryStream::WriteUInt8(uint8_t v)
{
    const char c = char(v);
    WriteBytes(&c, 1);
}

void BinaryStream::WriteUInt32(uint32_t v)
{
    char b[4];
    for (int i = 0; i < 4; ++i)
        b[LittleEndian ? i : 3 - i] = char((v >> (8 * i)) & 0xFF);
    WriteBytes(b, 4);
}

void BinaryStream::WriteDouble(double v)
{
    uint64_t bits = 0;
    std::memcpy(&bits, &v, sizeof bits);
    char b[8];
    for (int i = 0; i < 8; ++i)
        b[LittleEndian ? i : 7 - i] = char((bits >> (8 * i)) & 0xFF);
    WriteBytes(b, 8);
}
