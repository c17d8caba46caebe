// A byte stream over a QByteArray with an explicit byte order and bounds-checked reads.
// Reads never go past the data: a read that cannot be satisfied returns false (or an empty/zero value)
// and leaves the position at the end of the data.
#pragma once

#include <QByteArray>
#include <cstdint>

class BinaryStream
{
public:
    // Read-only stream over a copy of the bytes (QByteArray shares, so no copy is made in practice).
    explicit BinaryStream(const QByteArray& data);
    // Writable stream appending to / overwriting *target, which must outlive the stream.
    explicit BinaryStream(QByteArray* target);

    bool LittleEndian = true;

    qint64 Position() const { return pos_; }
    void SetPosition(qint64 pos);
    qint64 Length() const;
    qint64 Remaining() const { return Length() - pos_; }
    bool EndOfFile() const { return pos_ >= Length(); }

    bool ReadUInt8(uint8_t& out);
    bool ReadUInt32(uint32_t& out);
    bool ReadDouble(double& out);
    // Reads exactly n bytes; false (and nothing consumed beyond the end) when fewer remain or n < 0.
    bool ReadBytes(qint64 n, QByteArray& out);

    void WriteUInt8(uint8_t v);
    void WriteUInt32(uint32_t v);
    void WriteDouble(double v);
    void WriteBytes(const QByteArray& bytes);
    void WriteBytes(const char* data, qint64 n);

private:
    const char* data() const;
    QByteArray readOnly_;
    QByteArray* target_ = nullptr;
    qint64 pos_ = 0;
};
