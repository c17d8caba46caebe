/*
 * Checks how a cTargetCommand record is turned into packet bytes and read back. Expected bytes are
 * spelled out by hand for the writer, while the reader gets either the writer's output or packets
 * patched to disagree with themselves. The packets share one layout: a 47-byte fixed part, then
 * for version 2 a length and a keyed tree, then the payload, which starts with its inflated size
 * when flag value 2 is set. Parsing only records a compressed payload, and ReadData inflates it on
 * request, so tests of compressed content must call ReadData after ParseFromRawCommand.
 */
#include "base/Exceptions.h"
#include "link/cTargetCommand.h"

#include <QtEndian>

#include <gtest/gtest.h>
#include <zlib.h>

namespace {

// Callers pass adjacent literals, one per field, which the compiler joins before decoding. Zero
// bytes have to come from here or from a sized QByteArray, because a plain C string appended with
// + ends at its first NUL.
QByteArray hex(const char* text)
{
    return QByteArray::fromHex(text);
}

// Does no bounds check, so the caller must have at least offset + 4 bytes. The offset need not be
// aligned: 1 is used for the packet size and 47 for the length after the fixed part.
uint32_t u32At(const QByteArray& bytes, int offset)
{
    return qFromLittleEndian<uint32_t>(bytes.constData() + offset);
}

// A packet header of the given version, flags and total size, with blank codes and zero IDs.
QByteArray fixedPart(uint8_t version, uint8_t flags, uint32_t size)
{
    // Starting from the writer's own output keeps the blank fields valid; only the version at byte
    // 5, the flags at byte 10 and the size at bytes 1 to 4 are overwritten. The size is not
    // checked against the real length, which lets tests state a wrong one.
    cTargetCommand c;
    QByteArray bytes = c.MakeRawCommandString();
    bytes[5] = char(version);
    bytes[10] = char(flags);
    qToLittleEndian(size, bytes.data() + 1);
    return bytes;
}

// Call this after everything has been appended, since it stores the length at that moment. The
// uint32_t cast matters: the type decides how many bytes are written, and the field has four.
void setSize(QByteArray& bytes)
{
    qToLittleEndian(uint32_t(bytes.size()), bytes.data() + 1);
}

} // namespace

TEST(cTargetCommand, PingIs47BytesWithItsCodesSpacePadded)
{
    cTargetCommand ping;
    ping.Command = "Ping";
    ping.TargetClassType = "Sysm";
    // After the flags come five four-byte codes: command, data type, target class, name form and
    // sender class. Two eight-byte IDs close the fixed part: 11 + 20 + 16 = 47, or 2f in hex.
    const QByteArray expected = hex("54" "2f000000" "01" "00000000" "00") + "Ping" + "    " + "Sysm" + "    " +
                                "    " + QByteArray(16, '\0');
    EXPECT_EQ(ping.MakeRawCommandString(), expected);
}

TEST(cTargetCommand, EmptyRecordIs47BytesAndGetsHeaderT)
{
    cTargetCommand empty;
    const QByteArray bytes = empty.MakeRawCommandString();
    EXPECT_EQ(bytes, hex("54" "2f000000" "01" "00000000" "00") + QByteArray(20, ' ') + QByteArray(16, '\0'));
    EXPECT_EQ(empty.Header, QByteArray("T"));
    EXPECT_EQ(empty.PacketVersion, 1);
    EXPECT_EQ(empty.PacketSize, 0) << "writing leaves the record's own size alone";
}

TEST(cTargetCommand, CodesArePaddedOrCutToFourBytes)
{
    const struct { const char* code; const char* wire; } cases[] = {
        {"ID", "ID  "}, {"Sysm", "Sysm"}, {"", "    "}, {"Toolong", "Tool"},
    };
    for (const auto& c : cases) {
        cTargetCommand command;
        command.TargetNameForm = c.code;
        // The name form is the fourth code, so it starts at 11 + 3 * 4 = 23.
        EXPECT_EQ(command.MakeRawCommandString().mid(23, 4), QByteArray(c.wire)) << c.code;
    }
}

TEST(cTargetCommand, SpasReplyToRequestSevenFromSender12_5)
{
    cTargetCommand request;
    request.Header = "T";
    request.PacketID = 7;
    request.SenderClassType = "Sysm";
    request.SenderClassID = 12.5;
    request.Command = "Apas";

    // The reply keeps the packet ID and takes the request's sender as its target. Command and
    // payload start out empty and must be filled in by the caller before writing.
    cTargetCommand reply = request.MakeResponseCommand();
    EXPECT_EQ(reply.PacketID, 7);
    EXPECT_EQ(reply.TargetClassType, QByteArray("Sysm"));
    EXPECT_EQ(reply.TargetClassID, 12.5);
    EXPECT_EQ(reply.TargetNameForm, QByteArray("ID  "));
    EXPECT_TRUE(reply.Command.isEmpty());
    EXPECT_FALSE(reply.TheData.has_value());

    reply.Command = "Spas";
    reply.SetDataFromString(QStringLiteral("pw"));
    const QByteArray bytes = reply.MakeRawCommandString();
    // The sender ID comes before the target ID, so the zeros are the reply's unset sender and 12.5
    // follows as a little-endian double. The size is 47 + 2 = 49, hex 31.
    EXPECT_EQ(bytes, hex("54" "31000000" "01" "07000000" "00") + "Spas" + "Stng" + "Sysm" + "ID  " + "    " +
                         QByteArray(8, '\0') + hex("0000000000002940") + "pw");
}

TEST(cTargetCommand, StringPayloadIsCompressedFrom1024Bytes)
{
    for (const int length : {1023, 1024}) {
        const QByteArray text(length, 'x');
        cTargetCommand c;
        c.SetDataFromString(text);
        const QByteArray bytes = c.MakeRawCommandString();
        EXPECT_EQ(c.DataType, QByteArray("Stng"));
        if (length == 1023) {
            EXPECT_EQ(uint8_t(bytes[10]), 0);
            EXPECT_EQ(bytes.mid(47), text);
        } else {
            EXPECT_EQ(uint8_t(bytes[10]), 2);
            EXPECT_EQ(u32At(bytes, 47), 1024u);
            // The buffer is larger than the expected 1024 bytes, so a stream that inflates to too
            // much shows up as a wrong size in the comparison.
            QByteArray inflated(2048, '\0');
            uLongf size = uLongf(inflated.size());
            ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(inflated.data()), &size,
                                 reinterpret_cast<const Bytef*>(bytes.constData() + 51), uLong(bytes.size() - 51)),
                      Z_OK);
            EXPECT_EQ(inflated.left(qsizetype(size)), text);
        }
        // The stated size counts the bytes actually sent, so for the compressed case it covers the
        // length field and the deflated stream, not the original 1024 bytes.
        EXPECT_EQ(u32At(bytes, 1), uint32_t(bytes.size()));
    }
}

TEST(cTargetCommand, PlistPayloadIsCompressedAbove1024Bytes)
{
    // An empty node is 9 bytes and one value record 9 bytes plus key and value: a 1-byte key and a value of
    // 1005 bytes make exactly 1024.
    for (const int valueLength : {1005, 1006}) {
        const CXMLRef tree = CXML::Create();
        tree->SetStringValue(QStringLiteral("a"), QString(valueLength, QLatin1Char('v')));
        // Stops the test if the tree's encoding changes, because the two lengths would then no
        // longer sit on either side of the limit. Unlike a string, a plist of exactly 1024 bytes
        // stays uncompressed; 1025 is the first size to be deflated.
        ASSERT_EQ(tree->SaveToString().size(), 19 + valueLength);
        cTargetCommand c;
        c.SetDataFromPlist(tree);
        const QByteArray bytes = c.MakeRawCommandString();
        EXPECT_EQ(c.DataType, QByteArray("plst"));
        EXPECT_EQ(uint8_t(bytes[10]), valueLength == 1005 ? 0 : 2) << valueLength;

        cTargetCommand parsed;
        parsed.ParseFromRawCommand(bytes);
        EXPECT_EQ(parsed.ReadData(), tree->SaveToString()) << "the reader undoes the compression";
    }
}

TEST(cTargetCommand, PlistWithoutTreeChangesNothing)
{
    cTargetCommand c;
    c.SetDataFromJPEGData(QByteArrayLiteral("abc"));
    c.SetDataFromPlist(nullptr);
    EXPECT_EQ(c.DataType, QByteArray("jpeg"));
    EXPECT_EQ(c.TheData.value(), QByteArray("abc"));
}

TEST(cTargetCommand, KeyedDataMakesVersionTwoAndRoundTrips)
{
    cTargetCommand c;
    c.TargetClassType = "Vide";
    c.Command = "cAPI";
    c.PacketID = 99;
    c.SenderClassID = 3.25;
    // Both IDs are exactly representable as doubles, this one being below 2^53, so the round trip
    // can be compared with EXPECT_EQ.
    c.TargetClassID = 1700000000000000.0;
    c.keyedData = CXML::Create();
    c.keyedData->SetStringValue(QStringLiteral("command"), QStringLiteral("vCBr"));
    c.keyedData->SetStringValue(QStringLiteral("Value"), QStringLiteral("5"));
    c.SetDataFromJPEGData(QByteArrayLiteral("tail"));
    const QByteArray bytes = c.MakeRawCommandString();
    EXPECT_EQ(uint8_t(bytes[5]), 2);
    const QByteArray tree = c.keyedData->SaveToString();
    // The tree's length follows the fixed part at 47 and the tree itself begins at 51; the jpeg
    // payload comes straight after it.
    EXPECT_EQ(u32At(bytes, 47), uint32_t(tree.size()));
    EXPECT_EQ(bytes.mid(51, tree.size()), tree);

    cTargetCommand parsed;
    parsed.ParseFromRawCommand(bytes);
    EXPECT_EQ(parsed.PacketSize, bytes.size());
    EXPECT_EQ(parsed.PacketVersion, 2);
    EXPECT_EQ(parsed.PacketID, 99);
    EXPECT_EQ(parsed.Command, QByteArray("cAPI"));
    EXPECT_EQ(parsed.DataType, QByteArray("jpeg"));
    EXPECT_EQ(parsed.TargetClassType, QByteArray("Vide"));
    EXPECT_EQ(parsed.TargetNameForm, QByteArray("    "));
    EXPECT_EQ(parsed.SenderClassID, 3.25);
    EXPECT_EQ(parsed.TargetClassID, 1700000000000000.0);
    ASSERT_TRUE(parsed.keyedData);
    EXPECT_EQ(parsed.keyedData->GetStringValue(QStringLiteral("command")), QStringLiteral("vCBr"));
    EXPECT_EQ(parsed.keyedData->GetIntegerValue(QStringLiteral("Value")), 5);
    EXPECT_EQ(parsed.TheData.value(), QByteArray("tail"));
}

TEST(cTargetCommand, VersionTwoWithZeroLengthHasPayloadAtOffset51)
{
    QByteArray bytes = fixedPart(2, 0, 0) + hex("00000000") + "payload";
    setSize(bytes);
    cTargetCommand parsed;
    parsed.ParseFromRawCommand(bytes);
    EXPECT_FALSE(parsed.keyedData);
    EXPECT_EQ(parsed.TheData.value(), QByteArray("payload"));
}

TEST(cTargetCommand, OtherVersionsCarryNoKeyedBlock)
{
    const QByteArray tree = CXML::Create()->SaveToString();
    // With version 3 the same bytes are not interpreted: the length field and the nine-byte tree
    // both end up in the payload.
    QByteArray bytes = fixedPart(3, 0, 0) + hex("09000000") + tree;
    setSize(bytes);
    cTargetCommand parsed;
    parsed.ParseFromRawCommand(bytes);
    EXPECT_FALSE(parsed.keyedData);
    EXPECT_EQ(parsed.TheData.value(), hex("09000000") + tree);
}

TEST(cTargetCommand, MalformedKeyedTreeThrows)
{
    // The stated length matches the eight bytes present, so the failure comes from the tree's
    // content and not from its size.
    QByteArray bytes = fixedPart(2, 0, 0) + hex("08000000") + "Nope0000";
    setSize(bytes);
    cTargetCommand parsed;
    EXPECT_THROW(parsed.ParseFromRawCommand(bytes), RuntimeException);
}

TEST(cTargetCommand, BadCompressedPayloadsGiveAnEmptyPayload)
{
    cTargetCommand good;
    good.SetDataFromString(QByteArray(4000, 'z'));
    const QByteArray valid = good.MakeRawCommandString();

    QByteArray tooLarge = valid;                           // stated size beyond the cap
    // Writing through data() detaches the copy, so valid stays intact for the final check. The
    // inflated size sits at 47 because this packet has no keyed block.
    qToLittleEndian(uint32_t(cTargetCommand::MaxPacketSize + 1), tooLarge.data() + 47);
    QByteArray understated = valid;                        // inflates to more than stated
    qToLittleEndian(uint32_t(100), understated.data() + 47);
    QByteArray garbage = fixedPart(1, 2, 0) + hex("10000000") + "not a zlib stream";
    setSize(garbage);
    QByteArray noLength = fixedPart(1, 2, 0) + "ab";       // not even the length field
    setSize(noLength);

    for (const QByteArray& bytes : {tooLarge, understated, garbage, noLength}) {
        cTargetCommand parsed;
        parsed.ParseFromRawCommand(bytes);
        // The payload is present but empty, not missing, and the flags still say it arrived
        // compressed.
        ASSERT_TRUE(parsed.TheData.has_value());
        EXPECT_TRUE(parsed.TheData->isEmpty());
        EXPECT_TRUE(parsed.ReadData().isEmpty());
        EXPECT_EQ(parsed.RawPacketFlags, 2);
    }
    cTargetCommand parsed;
    parsed.ParseFromRawCommand(valid);
    EXPECT_EQ(parsed.ReadData(), QByteArray(4000, 'z'));
}

TEST(cTargetCommand, ACompressedPayloadIsInflatedOnlyWhenReadAndWithinTheReadersCap)
{
    // 64 MiB of zeros deflate to about 64 KB: nothing of it may be spent unless a handler asks for it.
    cTargetCommand bomb;
    bomb.SetDataFromString(QByteArray(cTargetCommand::MaxPacketSize, '\0'));
    const QByteArray wire = bomb.MakeRawCommandString();
    ASSERT_LT(wire.size(), 100'000);
    cTargetCommand parsed;
    parsed.ParseFromRawCommand(wire);
    EXPECT_TRUE(parsed.TheData->isEmpty()) << "parsing inflates nothing";
    // A cap of 1 MiB is below the 64 MiB stated, so the result is empty rather than cut short. The
    // next call still gets everything, which shows that a refused read does not use up the stored
    // data.
    EXPECT_TRUE(parsed.ReadData(1 << 20).isEmpty()) << "more than the reader can use";
    EXPECT_EQ(parsed.ReadData().size(), cTargetCommand::MaxPacketSize);

    cTargetCommand small;
    small.SetDataFromString(QByteArray(2000, 'a'));
    cTargetCommand got;
    got.ParseFromRawCommand(small.MakeRawCommandString());
    // The cap is inclusive: 2000 returns all 2000 bytes and 1999 returns none. The same parsed
    // record serves each case, so reads must be repeatable.
    const struct { qint64 cap; qsizetype size; } cases[] = {{2000, 2000}, {1999, 0}, {cTargetCommand::MaxPacketSize, 2000}};
    for (const auto& c : cases)
        EXPECT_EQ(got.ReadData(c.cap).size(), c.size) << c.cap;
    cTargetCommand plain;
    plain.SetDataFromString(QByteArray("plain"));
    cTargetCommand gotPlain;
    gotPlain.ParseFromRawCommand(plain.MakeRawCommandString());
    EXPECT_EQ(gotPlain.ReadData(5), QByteArray("plain"));
    // The cap applies to uncompressed payloads as well: five bytes do not fit in four, and nothing
    // is returned.
    EXPECT_TRUE(gotPlain.ReadData(4).isEmpty());
}

TEST(cTargetCommand, ReaderStaysWithinThePacket)
{
    // A stated size below the fixed part, a keyed tree running past the stated size, and fewer bytes than
    // stated: no read beyond the bytes, payload empty or cut at the bytes there are.
    QByteArray shortSize = fixedPart(1, 0, 20) + "extra";
    const QByteArray tree = CXML::Create()->SaveToString();
    QByteArray pastEnd = fixedPart(2, 0, 0) + hex("09000000") + tree + "after";
    // The tree starts at 51 and needs nine bytes, up to 60, but a stated size of 52 leaves it one.
    // The reader must go by the stated size even though the buffer holds more, and it does so
    // without throwing.
    qToLittleEndian(uint32_t(52), pastEnd.data() + 1);
    QByteArray truncated = fixedPart(1, 0, 200) + "only this";

    cTargetCommand a, b, c;
    a.ParseFromRawCommand(shortSize);
    b.ParseFromRawCommand(pastEnd);
    c.ParseFromRawCommand(truncated);
    EXPECT_TRUE(a.TheData->isEmpty());
    EXPECT_TRUE(b.TheData->isEmpty());
    EXPECT_EQ(c.TheData.value(), QByteArray("only this"));

    cTargetCommand tiny;
    // Two bytes hold the header and only the start of the size field, so the header is still read
    // and the payload is empty.
    tiny.ParseFromRawCommand(hex("5405"));
    EXPECT_EQ(tiny.Header, QByteArray("T"));
    EXPECT_TRUE(tiny.TheData->isEmpty());
}
