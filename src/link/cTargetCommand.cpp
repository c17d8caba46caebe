/*
 * Turns a link packet into bytes and back. MakeRawCommandString writes the little-endian fixed
 * fields, an optional keyed tree behind its length, then the payload, and fills in the total size
 * last; ParseFromRawCommand reads in the same order. SetDataFromString and SetDataFromPlist
 * compress a large payload at once into TheData, while a received compressed payload stays packed
 * in packed_ until ReadData inflates it. The flag value 2 in RawPacketFlags tells the reader which
 * form the payload has.
 */
#include "link/cTargetCommand.h"

#include "base/BinaryStream.h"

#include <QtEndian>

#include <algorithm>

#include <zlib.h>

namespace {

constexpr int32_t CompressedFlag = 2;

void appendUInt32(QByteArray& out, uint32_t v)
{
    char bytes[4];
    qToLittleEndian(v, bytes);
    out.append(bytes, 4);
}

void appendDouble(QByteArray& out, double v)
{
    char bytes[8];
    qToLittleEndian(v, bytes);
    out.append(bytes, 8);
}

// The 4-byte length and zlib stream of a compressed payload.
QByteArray compress(const QByteArray& bytes)
{
    // compress2 takes the buffer's capacity in size and returns the real length there, so the
    // buffer starts at zlib's worst case and is trimmed afterwards. The prefix states the
    // uncompressed size, not the length of the stream.
    uLongf size = compressBound(uLong(bytes.size()));
    QByteArray out(4 + qsizetype(size), Qt::Uninitialized);
    qToLittleEndian(uint32_t(bytes.size()), out.data());
    const int rc = compress2(reinterpret_cast<Bytef*>(out.data() + 4), &size,
                             reinterpret_cast<const Bytef*>(bytes.constData()), uLong(bytes.size()), 6);
    if (rc != Z_OK)
        return QByteArray();
    out.resize(4 + qsizetype(size));
    return out;
}

// Inflates a zlib stream that should give `expected` bytes. Anything that does not inflate cleanly
// within that size, or a stated size beyond the cap, gives an empty payload. The output grows with what
// the stream really gives, so a small packet stating a huge size costs no huge buffer.
QByteArray inflatePayload(const QByteArray& stream, uint32_t expected, qint64 cap)
{
    if (expected > uint32_t(std::min(cap, cTargetCommand::MaxPacketSize)))
        return QByteArray();
    z_stream z{};
    if (inflateInit(&z) != Z_OK)
        return QByteArray();
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.constData()));
    z.avail_in = uInt(stream.size());
    QByteArray out;
    qint64 produced = 0;
    int rc = Z_OK;
    for (;;) {
        // The output is full. For 200000 stated bytes it grows to 65536, 131072 and then 200001;
        // for 100 it is 101 from the start.
        if (produced == out.size()) {
            if (out.size() > qint64(expected))
                break; // more than stated
            // One spare byte beyond the stated size shows a stream that gives more.
            out.resize(qsizetype(std::min<qint64>(std::max<qint64>(out.size() * 2, 64 * 1024), qint64(expected) + 1)));
        }
        z.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
        z.avail_out = uInt(out.size() - produced);
        rc = inflate(&z, Z_NO_FLUSH);
        produced = out.size() - z.avail_out;
        // Z_BUF_ERROR with a full output only asks for more room, so the loop goes on. With room
        // left it means the input ran out, so a cut-off stream ends here without Z_STREAM_END.
        if (rc != Z_OK && !(rc == Z_BUF_ERROR && z.avail_out == 0))
            break;
    }
    inflateEnd(&z);
    if (rc != Z_STREAM_END || produced > qint64(expected))
        return QByteArray();
    out.resize(qsizetype(produced));
    return out;
}

} // namespace

bool cTargetCommand::CodeIs(const QByteArray& code, const char* wanted)
{
    // Length counts too, and received codes keep their blanks: "ID  " does not match "ID".
    return code.compare(wanted, Qt::CaseInsensitive) == 0;
}

QByteArray cTargetCommand::makeOSType(const QByteArray& code)
{
    // "ID" becomes "ID  " and longer codes are cut, so the fields behind a code keep their fixed
    // offsets.
    return (code + QByteArrayLiteral("    ")).left(4);
}

QByteArray cTargetCommand::MakeRawCommandString()
{
    if (Header.isEmpty())
        Header = QByteArrayLiteral("T");
    // The version tells the reader whether a tree length follows the fixed part, so it has to
    // agree with keyedData.
    PacketVersion = keyedData ? 2 : 1;

    QByteArray out;
    out.append(Header.at(0));
    appendUInt32(out, 0); // size, filled in below
    out.append(char(uint8_t(PacketVersion)));
    appendUInt32(out, uint32_t(PacketID));
    out.append(char(uint8_t(RawPacketFlags)));
    for (const QByteArray* code : {&Command, &DataType, &TargetClassType, &TargetNameForm, &SenderClassType})
        out.append(makeOSType(*code));
    appendDouble(out, SenderClassID);
    appendDouble(out, TargetClassID);
    if (keyedData) {
        const QByteArray tree = keyedData->SaveToString();
        appendUInt32(out, uint32_t(tree.size()));
        out.append(tree);
    }
    if (TheData)
        out.append(*TheData);
    // Offset 1 is just past the header byte. The size counts the whole packet: 1 + 4 + 1 + 4 + 1,
    // five codes of 4 and two doubles of 8 make the 47 bytes of FixedSize.
    qToLittleEndian(uint32_t(out.size()), out.data() + 1);
    return out;
}

void cTargetCommand::ParseFromRawCommand(const QByteArray& raw)
{
    BinaryStream stream(raw);
    stream.LittleEndian = true;
    uint8_t byte = 0;
    uint32_t word = 0;

    if (stream.ReadUInt8(byte))
        Header = QByteArray(1, char(byte));
    if (stream.ReadUInt32(word))
        PacketSize = int32_t(word);
    if (stream.ReadUInt8(byte))
        PacketVersion = byte;
    if (stream.ReadUInt32(word))
        PacketID = int32_t(word);
    if (stream.ReadUInt8(byte))
        RawPacketFlags = byte;
    // Same order as in MakeRawCommandString; a code that cannot be read keeps its earlier value.
    for (QByteArray* code : {&Command, &DataType, &TargetClassType, &TargetNameForm, &SenderClassType}) {
        QByteArray four;
        if (stream.ReadBytes(4, four))
            *code = four;
    }
    stream.ReadDouble(SenderClassID);
    stream.ReadDouble(TargetClassID);

    // A version 2 packet carries the length word even when it is 0; in any other version the
    // payload starts right after the fixed part.
    if (PacketVersion == 2 && stream.ReadUInt32(word) && int32_t(word) > 0) {
        keyedData = CXML::Create();
        keyedData->LoadFromBinaryStream(stream);
    }

    // The payload ends at the stated size, and never beyond the bytes we were given.
    const qint64 end = qMin<qint64>(qMax<qint64>(PacketSize, 0), raw.size());
    const qint64 start = stream.Position();
    QByteArray payload;
    // ReadData chooses by packedSize_, so values from an earlier parse must not survive.
    packed_.clear();
    packedSize_ = 0;
    if ((RawPacketFlags & CompressedFlag) != 0) {
        uint32_t expected = 0;
        // The size word itself must lie inside the stated packet, not merely inside raw.
        if (end - start >= 4 && stream.ReadUInt32(expected) && expected > 0) {
            packed_ = raw.mid(stream.Position(), end - stream.Position());
            packedSize_ = expected;
        }
    } else if (end > start) {
        payload = raw.mid(start, end - start);
    }
    TheData = payload;
}

QByteArray cTargetCommand::ReadData(qint64 cap) const
{
    if (packedSize_ > 0)
        return inflatePayload(packed_, packedSize_, cap);
    const QByteArray data = TheData.value_or(QByteArray());
    return data.size() <= cap ? data : QByteArray();
}

cTargetCommand cTargetCommand::MakeResponseCommand() const
{
    // The reply goes back to the sender under the same PacketID; Command and the payload are left
    // for the caller.
    cTargetCommand reply;
    reply.Header = Header;
    reply.PacketID = PacketID;
    reply.TargetClassID = SenderClassID;
    reply.TargetClassType = SenderClassType;
    reply.TargetNameForm = QByteArrayLiteral("ID  ");
    return reply;
}

void cTargetCommand::setCompressible(const QByteArray& bytes, bool shouldCompress)
{
    if (shouldCompress) {
        TheData = compress(bytes);
        RawPacketFlags |= CompressedFlag;
    } else {
        TheData = bytes;
    }
}

void cTargetCommand::SetDataFromString(const QByteArray& data)
{
    DataType = QByteArrayLiteral("Stng");
    setCompressible(data, data.size() >= 1024);
}

void cTargetCommand::SetDataFromPlist(const CXMLRef& tree)
{
    if (!tree)
        return;
    DataType = QByteArrayLiteral("plst");
    const QByteArray bytes = tree->SaveToString();
    // Exactly 1024 bytes stay plain here, while SetDataFromString already compresses at that size.
    setCompressible(bytes, bytes.size() > 1024);
}

void cTargetCommand::SetDataFromJPEGData(const QByteArray& jpeg)
{
    DataType = QByteArrayLiteral("jpeg");
    TheData = jpeg;
}
