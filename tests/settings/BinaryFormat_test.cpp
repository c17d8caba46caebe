/*
 * Checks the binary form of a CXML tree in both directions. The helpers build nodes byte by byte:
 * a header, then 'V' records for pairs and 'O' records for children, then the end mark 'E'. The
 * tests pass those bytes to loadFromString or to LoadFromBinaryStream and look at the tree, the
 * exceptions, the log and the stream position. BinaryStream's LittleEndian flag is the state
 * shared by a whole read: a header can change it, and the records that follow, a parent's
 * included, are read in the new order. The last test exercises BinaryStream alone.
 */
#include "base/Exceptions.h"
#include "base/BinaryStream.h"
#include "settings/CXML.h"

#include "fixtures/LogCapture.h"

#include <gtest/gtest.h>

namespace {

// Lets the tables spell the magic as text. It must be replaced before decoding, since fromHex
// skips 'T' but would take the letters b, d, b as hex digits; the spaces between the bytes are
// skipped too.
QByteArray hex(const char* text)
{
    return QByteArray::fromHex(QByteArray(text).replace("Tbdb", "54626462"));
}

// A node header in the given byte order.
QByteArray header(char order = 'L', char version = 0x41)
{
    // Eight bytes: four of magic, the version, the order letter and two spaces. Tests use
    // header().mid(4) to put a different magic before the same last four bytes.
    return QByteArray("Tbdb") + version + order + "  ";
}

// Relies on a new BinaryStream being little-endian: 1 becomes 01 00 00 00.
QByteArray le32(uint32_t v)
{
    QByteArray b;
    BinaryStream s(&b);
    s.WriteUInt32(v);
    return b;
}

QByteArray be32(uint32_t v)
{
    QByteArray b;
    BinaryStream s(&b);
    // The flag has to change before the write, as it takes effect on the numbers written after it:
    // 1 becomes 00 00 00 01.
    s.LittleEndian = false;
    s.WriteUInt32(v);
    return b;
}

// Both lengths count bytes, not characters. value("a", "1") gives 56, 01 00 00 00, 61, 01 00 00
// 00, 31, the same record as in the byte-exact test below.
QByteArray value(const QByteArray& key, const QByteArray& text, bool big = false)
{
    auto len = big ? be32 : le32;
    return 'V' + len(uint32_t(key.size())) + key + len(uint32_t(text.size())) + text;
}

// The record holds no length for the child, so a reader finds the child's end just by parsing it.
// The flag big affects the name's length alone; the node passed in must already be built in its
// own byte order.
QByteArray container(const QByteArray& name, const QByteArray& node, bool big = false)
{
    return 'O' + (big ? be32 : le32)(uint32_t(name.size())) + name + node;
}

// Holds four pairs at the root, one of them encrypted, three children sharing a name inside
// Cameras, and a last child without content. Other tests depend on the number and order of these
// pairs.
CXMLRef sampleTree()
{
    auto root = CXML::Create("outer");
    root->SetStringValue("Name", QString::fromUtf8("Überwachung"));
    root->SetIntegervalue("Port", 52301);
    root->SetStringValue("", "");
    root->setEncryptedStringValue("Password", "pw");
    auto cams = CXML::Create("Cameras");
    for (int i = 0; i < 3; ++i) {
        auto cam = CXML::Create("Camera");
        cam->SetStringValue("Type", "MJPEG");
        cam->SetIntegervalue("Index", i);
        cams->InsertContainer(cam);
    }
    root->InsertContainer(cams);
    root->InsertContainer(CXML::Create(QString::fromUtf8("Zweig")));
    return root;
}

TEST(BinaryFormat, ByteExactEncodingsAndRoundTrips)
{
    CXML empty;
    CXML oneValue;
    oneValue.SetStringValue("a", "1");
    CXML oneChild;
    oneChild.InsertContainer(CXML::Create("C"));
    // Fixed bytes on one side mean that writer and reader are each held to the format; a plain
    // round trip would miss a mistake they both make.
    const struct { const CXML* node; QByteArray bytes; } cases[] = {
        {&empty, hex("Tbdb 41 4C 20 20 45")},
        {&oneValue, hex("Tbdb 41 4C 20 20 56 01 00 00 00 61 01 00 00 00 31 45")},
        {&oneChild, hex("Tbdb 41 4C 20 20 4F 01 00 00 00 43 Tbdb 41 4C 20 20 45 45")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.node->SaveToString(), c.bytes);
        CXML back;
        back.loadFromString(c.bytes);
        EXPECT_EQ(back.SaveToString(), c.bytes);
    }
    // Eight header bytes and the end mark.
    EXPECT_EQ(empty.SaveToString().size(), 9);
}

TEST(BinaryFormat, TreeRoundTripKeepsNamesPairsAndOrder)
{
    const CXMLRef tree = sampleTree();
    const QByteArray bytes = tree->SaveToString();
    // The root's own name is not part of the bytes, so the receiving node keeps the name it had,
    // while children get theirs from their 'O' records.
    auto back = CXML::Create("kept");
    back->loadFromString(bytes);
    EXPECT_EQ(back->Name(), "kept");
    EXPECT_EQ(back->SaveToString(), bytes);
    EXPECT_EQ(back->GetStringValue("name"), QString::fromUtf8("Überwachung"));
    EXPECT_EQ(back->GetStringValue("Password"), "pw");
    EXPECT_EQ(back->GetKeyByIndex(2), "");
    // Positions start at 1, so the third camera is the one whose Index is 2.
    EXPECT_EQ(back->GetContainer("cameras", 1)->GetContainer("camera", 3)->GetIntegerValue("Index"), 2);
    EXPECT_EQ(back->GetContainer(QString::fromUtf8("Zweig"), 1)->Name(), QString::fromUtf8("Zweig"));

    // Writing leaves the stream little-endian and after the end mark.
    QByteArray out("xy");
    BinaryStream s(&out);
    s.SetPosition(2);
    // Set to big-endian beforehand, so that the flag found true afterwards must come from the save
    // itself. The comparison with bytes also shows that no length went out big-endian.
    s.LittleEndian = false;
    tree->SaveToBinaryData(s);
    EXPECT_TRUE(s.LittleEndian);
    EXPECT_EQ(s.Position(), out.size());
    EXPECT_EQ(out.mid(2), bytes);
}

TEST(BinaryFormat, ReadMergesAndLaterCaseVariantWins)
{
    CXML node;
    node.SetStringValue("Kept", "old");
    node.SetStringValue("Key", "before");
    node.InsertContainer(CXML::Create("First"));
    // Reading adds to what the node holds. "KEY" and then "key" both land on the existing "Key",
    // which keeps its spelling and its index 1 and ends with the text "y". The containers number
    // three: the null entry at index 0, First and Second.
    node.loadFromString(header() + value("KEY", "x") + value("key", "y") + container("Second", header() + 'E')
                        + 'E');
    EXPECT_EQ(node.GetKeyCount(), 2);
    EXPECT_EQ(node.GetKeyByIndex(1), "Key");
    EXPECT_EQ(node.GetStringValue("key"), "y");
    EXPECT_EQ(node.GetStringValue("Kept"), "old");
    ASSERT_EQ(node.Containers().size(), 3u);
    EXPECT_EQ(node.Containers()[2]->Name(), "Second");
}

TEST(BinaryFormat, HeaderChecks)
{
    const struct { QByteArray bytes; bool fails; } cases[] = {
        {header('L', 0x00) + 'E', false},
        {header('L', 0x41) + 'E', false},
        {header('L', 0x42) + 'E', true},
        {"tBDB" + header().mid(4) + 'E', false},
        {"Tbdx" + header().mid(4) + 'E', true},
    };
    for (const auto& c : cases) {
        CXML node;
        // The stream is read directly here because a wrong magic then throws, whereas
        // loadFromString returns quietly when the bytes do not begin with the magic.
        BinaryStream s(c.bytes);
        if (c.fails)
            EXPECT_THROW(node.LoadFromBinaryStream(s), RuntimeException) << c.bytes.toHex().constData();
        else
            EXPECT_NO_THROW(node.LoadFromBinaryStream(s)) << c.bytes.toHex().constData();
    }
    // loadFromString makes no attempt without the magic.
    for (const QByteArray& bytes : {QByteArray(), QByteArray("Tbd"), QByteArray("XXXX") + header()}) {
        CXML node;
        node.SetStringValue("k", "v");
        Fixtures::LogCapture log;
        // Covers no bytes at all, three bytes of the magic, and a whole header that starts at
        // offset 4 instead of 0. The node's earlier pair has to survive.
        node.loadFromString(bytes);
        EXPECT_TRUE(log.Lines().isEmpty());
        EXPECT_EQ(node.GetKeyCount(), 1);
    }
    try {
        CXML node;
        node.loadFromString(header('L', 0x42));
        FAIL();
    } catch (const RuntimeException& e) {
        EXPECT_EQ(e.Message(), QStringLiteral("format version 0x42 is newer than 0x41"));
    }
}

TEST(BinaryFormat, BadNestedMagicKeepsWhatWasRead)
{
    CXML node;
    const QByteArray bytes = header() + value("a", "1") + container("Good", header() + value("b", "2") + 'E')
        + container("Bad", "Xbdb" + header().mid(4) + value("c", "3") + 'E') + value("d", "4") + 'E';
    // A child joins its parent, with its name, before its header is checked. The exception
    // therefore leaves the null entry, Good and an empty Bad, three entries in all; "c" and "d"
    // come after the failure and are never read.
    EXPECT_THROW(node.loadFromString(bytes), RuntimeException);
    EXPECT_EQ(node.GetStringValue("a"), "1");
    ASSERT_EQ(node.Containers().size(), 3u);
    EXPECT_EQ(node.GetContainer("Good", 1)->GetStringValue("b"), "2");
    EXPECT_EQ(node.Containers()[2]->Name(), "Bad");
    EXPECT_EQ(node.Containers()[2]->GetKeyCount(), 0);
    EXPECT_FALSE(node.ObjectExists("d"));
}

TEST(BinaryFormat, BigEndianHeaderSwitchesTheRestOfTheStream)
{
    // The child says 'B': its own lengths and the parent's later records are big-endian.
    const QByteArray bytes = header('L') + value("a", "1") + container("Kid", header('B') + value("b", "2", true) + 'E')
        + value("c", "3", true) + container("L", header('L') + value("d", "4") + 'E', true) + value("e", "5") + 'E';
    CXML node;
    node.loadFromString(bytes);
    EXPECT_EQ(node.GetStringValue("a"), "1");
    EXPECT_EQ(node.GetContainer("Kid", 1)->GetStringValue("b"), "2");
    EXPECT_EQ(node.GetStringValue("c"), "3");
    // The length of this child's name is still big-endian, but its header says 'L', which turns
    // the stream back. Hence "d" inside it and "e" after it are both little-endian.
    EXPECT_EQ(node.GetContainer("L", 1)->GetStringValue("d"), "4");
    EXPECT_EQ(node.GetStringValue("e"), "5");
}

TEST(BinaryFormat, UnknownBytesAndUnknownByteOrder)
{
    CXML node;
    // A byte that is neither 'V', 'O' nor 'E' is skipped where a record should start, so writing
    // the node again gives an empty one.
    node.loadFromString(header() + '\0' + 'E');
    EXPECT_EQ(node.SaveToString(), header() + 'E');

    // An unknown order byte is logged and the stream keeps its order (here the caller's big-endian).
    Fixtures::LogCapture log;
    const QByteArray bytes = header('?') + value("k", "v", true) + 'E';
    BinaryStream s(bytes);
    // Must come before the read. With the order wrong, the key length 00 00 00 01 would be taken
    // as 16777216 and the pair would be lost.
    s.LittleEndian = false;
    CXML other;
    other.LoadFromBinaryStream(s);
    EXPECT_EQ(log.Lines(), QStringList{"tlBl: read error unable to get byte order"});
    EXPECT_EQ(other.GetStringValue("k"), "v");
    EXPECT_EQ(s.Position(), bytes.size());
}

TEST(BinaryFormat, BytesAfterTheEndMarkAreLeftForTheCaller)
{
    const QByteArray node = header() + value("k", "v") + 'E';
    const QByteArray bytes = node + "trailing";
    BinaryStream s(bytes);
    CXML n;
    n.LoadFromBinaryStream(s);
    // The node takes 8 + 11 + 1 = 20 bytes, and reading stops there with the 8 bytes of "trailing"
    // untouched.
    EXPECT_EQ(s.Position(), node.size());
}

TEST(BinaryFormat, TruncatedDataEndsEveryNodeQuietly)
{
    const QByteArray full = sampleTree()->SaveToString();
    // Cuts start at 4 so that the magic is whole; from there they fall inside the version,
    // lengths, names, texts and nested nodes.
    for (qsizetype cut = 4; cut < full.size(); ++cut) {
        const QByteArray part = full.left(cut);
        CXML node;
        BinaryStream s(part);
        EXPECT_NO_THROW(node.LoadFromBinaryStream(s)) << cut;
        // Even when a length or text is cut short, the failed read moves to the end of the data.
        // That is what lets the enclosing nodes finish as well.
        EXPECT_EQ(s.Position(), part.size()) << cut;
        // What was read is a prefix of the whole: writing it again never gives more pairs than the tree had.
        EXPECT_LE(node.GetKeyCount(), 4);
    }
}

TEST(BinaryFormat, LengthBeyondTheDataEndsEveryEnclosingNode)
{
    // The child's value claims more bytes than remain; the bytes that follow must not be taken as records
    // of the parent.
    const QByteArray tail = value("x", "y") + 'E';
    const QByteArray bytes = header() + value("a", "1")
        + container("Kid", header() + 'V' + le32(1) + "k" + le32(1000) + tail);
    // The text claims 1000 bytes where 12 remain. The failed read goes to the end of the stream,
    // so the parent finds no more records and "x" is not taken as its own. "k" is not stored
    // either, since its text never arrived.
    CXML node;
    node.loadFromString(bytes);
    EXPECT_EQ(node.GetStringValue("a"), "1");
    EXPECT_FALSE(node.ObjectExists("x"));
    EXPECT_EQ(node.GetContainer("Kid", 1)->GetKeyCount(), 0);

    // Huge stated lengths are refused before anything is allocated.
    for (const QByteArray& huge : {header() + 'V' + le32(0xFFFFFFFF), header() + 'V' + le32(1) + "k" + le32(0xFFFFFFF0),
                                   header() + 'O' + le32(0x7FFFFFFF) + "abc"}) {
        CXML n;
        // 0xFFFFFFF0 would be -16 as a signed 32-bit number, so a length must not slip through a
        // signed comparison. The single container left is the null entry: no child is added when
        // its name cannot be read.
        EXPECT_NO_THROW(n.loadFromString(huge));
        EXPECT_EQ(n.GetKeyCount(), 0);
        EXPECT_EQ(n.Containers().size(), 1u);
    }
}

TEST(BinaryFormat, NestingDepthIsCapped)
{
    // The root counts as level 1, so chain(3) is the root, L1 and L2, with the pair in L2.
    auto chain = [](int levels) {
        auto root = CXML::Create();
        CXMLRef last = root;
        for (int i = 1; i < levels; ++i) {
            auto child = CXML::Create("L" + QString::number(i));
            last->InsertContainer(child);
            last = child;
        }
        last->SetStringValue("deepest", "yes");
        return root->SaveToString();
    };
    // Goes down through the first child, at index 1. A size of 1 means just the null entry, hence
    // a leaf.
    auto depthOf = [](CXMLRef node) {
        int depth = 1;
        while (node->Containers().size() > 1) {
            node = node->Containers()[1];
            ++depth;
        }
        return depth;
    };

    auto ok = CXML::Create();
    EXPECT_NO_THROW(ok->loadFromString(chain(CXML::MaxNestingDepth)));
    EXPECT_EQ(depthOf(ok), CXML::MaxNestingDepth);

    auto deep = CXML::Create();
    // Building and saving one level too many succeeds; the cap applies to reading.
    EXPECT_THROW(deep->loadFromString(chain(CXML::MaxNestingDepth + 1)), RuntimeException);
    // Like a wrong magic: the refused node is in the tree with its name and nothing else.
    EXPECT_EQ(depthOf(deep), CXML::MaxNestingDepth + 1);
}

TEST(BinaryFormat, NodesAndPairsOfOneReadAreCapped)
{
    // A record costs far more in memory than its bytes: one read takes only so many of them, and past
    // that fails like a wrong magic. Counts run over the whole tree, not per node.
    auto flat = [](int children, int pairsEach) {
        QByteArray child = header();
        // Numbered keys keep a child's pairs distinct, as a repeated key would overwrite the
        // earlier text instead of adding a pair.
        for (int p = 0; p < pairsEach; ++p)
            child += value("k" + QByteArray::number(p), "");
        child += 'E';
        QByteArray bytes = header();
        for (int c = 0; c < children; ++c)
            bytes += container("c", child);
        return bytes + 'E';
    };
    // The root counts as a node too, so MaxReadNodes - 1 children just fit and one more fails. The
    // pair rows spread 1000 pairs over each child to show that the count spans nodes; the last row
    // puts them all in one.
    const struct
    {
        int children, pairsEach;
        bool fails;
    } cases[] = {
        {CXML::MaxReadNodes - 1, 0, false},
        {CXML::MaxReadNodes, 0, true},
        {CXML::MaxReadPairs / 1000, 1000, false},
        {CXML::MaxReadPairs / 1000 + 1, 1000, true},
        {1, CXML::MaxReadPairs + 1, true},
    };
    for (const auto& c : cases) {
        CXML node;
        if (c.fails)
            EXPECT_THROW(node.loadFromString(flat(c.children, c.pairsEach)), RuntimeException) << c.children;
        else
            EXPECT_NO_THROW(node.loadFromString(flat(c.children, c.pairsEach))) << c.children;
    }
    // A failed read leaves a tree that is itself within the caps.
    CXML cut;
    EXPECT_THROW(cut.loadFromString(flat(CXML::MaxReadNodes + 5, 0)), RuntimeException);
    // With the root counted, MaxReadNodes - 1 children are accepted; the next is already in the
    // tree when it is refused. Together with the root that makes one node more than a read takes,
    // so reading the saved tree again throws too.
    EXPECT_EQ(cut.GetContainerCount("c"), CXML::MaxReadNodes);
    CXML again;
    EXPECT_THROW(again.loadFromString(cut.SaveToString()), RuntimeException);
}

TEST(BinaryFormat, UnknownByteOrderIsLoggedOncePerRead)
{
    const QByteArray child = header('?') + value("k", "v") + 'E';
    QByteArray bytes = header('?');
    for (int i = 0; i < 50; ++i)
        bytes += container("c", child);
    bytes += 'E';
    // Each read meets 51 headers with an unknown order, the root's and its 50 children's, yet logs
    // one line. The second round shows that a new read logs again.
    for (int read = 0; read < 2; ++read) {
        Fixtures::LogCapture log;
        CXML node;
        node.loadFromString(bytes);
        EXPECT_EQ(node.GetContainerCount("c"), 50);
        EXPECT_EQ(log.Lines(), QStringList{"tlBl: read error unable to get byte order"}) << "read " << read;
    }
}

TEST(BinaryFormat, BinaryBlocks)
{
    EXPECT_TRUE(CXML::NewBinaryBlock(4, "").LittleEndian);
    EXPECT_TRUE(CXML::NewBinaryBlock(4, "L").LittleEndian);
    EXPECT_FALSE(CXML::NewBinaryBlock(4, "B").LittleEndian);
    EXPECT_EQ(CXML::NewBinaryBlock(4, "B").Bytes.size(), 4);
    std::vector<CXML::BinaryBlock> target{CXML::NewBinaryBlock(3, "")};
    const std::vector<CXML::BinaryBlock> source{CXML::NewBinaryBlock(5, "B"), CXML::NewBinaryBlock(7, "")};
    // Appends the source behind the target in order: the big-endian block of 5 lands at index 1,
    // and the sizes add up to 3 + 5 + 7 = 15.
    CXML::MergeArrays(target, source);
    ASSERT_EQ(target.size(), 3u);
    EXPECT_FALSE(target[1].LittleEndian);
    EXPECT_EQ(CXML::SizeOfArray(target), 15);
}

TEST(BinaryStreamTest, ReadsNeverPassTheEnd)
{
    const QByteArray bytes = QByteArray::fromHex("0102030405");
    BinaryStream s(bytes);
    uint32_t v = 0;
    ASSERT_TRUE(s.ReadUInt32(v));
    EXPECT_EQ(v, 0x04030201u);
    // One byte is left, too few for a number. The failed read still consumes it, which is why the
    // end of the data is reached.
    EXPECT_FALSE(s.ReadUInt32(v));
    EXPECT_TRUE(s.EndOfFile());
    s.SetPosition(0);
    s.LittleEndian = false;
    ASSERT_TRUE(s.ReadUInt32(v));
    EXPECT_EQ(v, 0x01020304u);
    QByteArray out;
    s.SetPosition(1);
    // Four bytes remain after position 1, so asking for five fails and moves to the end; a
    // negative count fails as well.
    EXPECT_FALSE(s.ReadBytes(5, out));
    EXPECT_FALSE(s.ReadBytes(-1, out));
    EXPECT_EQ(s.Position(), 5);

    QByteArray written;
    BinaryStream w(&written);
    w.WriteDouble(2.5);
    // The order changes between the two numbers, so the reader has to switch at the same place,
    // after eight bytes. 2.5 is exact in binary, which permits an exact comparison.
    w.LittleEndian = false;
    w.WriteDouble(2.5);
    BinaryStream r(written);
    double d = 0;
    ASSERT_TRUE(r.ReadDouble(d));
    EXPECT_EQ(d, 2.5);
    r.LittleEndian = false;
    ASSERT_TRUE(r.ReadDouble(d));
    EXPECT_EQ(d, 2.5);
}

} // namespace
