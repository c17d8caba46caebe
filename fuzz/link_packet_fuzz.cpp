// Feeds arbitrary bytes, split into arrivals as the input's first byte says, through the link socket's
// framing and the packet reader, then checks that every packet the reader accepts writes out and reads
// back to the same fields.
// Run: build/fuzz/fuzz/fuzz_link_packet -close_fd_mask=2 fuzz/corpus/link_packet
#include "base/Exceptions.h"
#include "link/cTargetCommand.h"
#include "link/cTessavaneSocket.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// Cuts every complete packet off the buffer; false once a length field describes no packet.
bool cutAll(QByteArray& buffer, std::vector<QByteArray>& packets)
{
    qsizetype done = 0;
    for (;;) {
        qint64 length = 0;
        const cTessavaneSocket::Cut cut = cTessavaneSocket::CutPacket(buffer, done, length);
        if (cut == cTessavaneSocket::Cut::Bad) {
            if (length >= cTargetCommand::FixedSize && length <= cTargetCommand::MaxPacketSize)
                std::abort();
            return false;
        }
        if (cut == cTessavaneSocket::Cut::NeedMore)
            break;
        if (length < cTargetCommand::FixedSize || done + length > buffer.size())
            std::abort();
        packets.push_back(buffer.mid(done, length));
        done += length;
    }
    buffer.remove(0, done);
    return true;
}

void readPacket(const QByteArray& raw)
{
    cTargetCommand command;
    try {
        command.ParseFromRawCommand(raw);
    } catch (const RuntimeException&) {
        return;
    }
    (void)command.ReadData(1 << 20);
    // What was read writes out again and reads back to the same codes and IDs.
    cTargetCommand copy = command;
    copy.TheData = command.ReadData(cTargetCommand::MaxPacketSize);
    const QByteArray written = copy.MakeRawCommandString();
    cTargetCommand again;
    try {
        again.ParseFromRawCommand(written);
    } catch (const RuntimeException&) {
        std::abort();
    }
    if (again.Command != command.Command || again.TargetClassType != command.TargetClassType
        || again.SenderClassType != command.SenderClassType || again.PacketID != command.PacketID)
        std::abort();
    if (std::memcmp(&again.TargetClassID, &command.TargetClassID, sizeof(double)) != 0)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const size_t step = size_t(data[0]) + 1; // arrival size
    ++data;
    --size;

    std::vector<QByteArray> whole, split;
    QByteArray buffer(reinterpret_cast<const char*>(data), qsizetype(size));
    const bool wholeOK = cutAll(buffer, whole);
    const qsizetype wholeLeft = buffer.size();

    buffer.clear();
    bool splitOK = true;
    for (size_t at = 0; at < size && splitOK; at += step) {
        buffer.append(reinterpret_cast<const char*>(data + at), qsizetype(std::min(step, size - at)));
        splitOK = cutAll(buffer, split);
    }
    // The same packets however the bytes arrive; the same refusal of the same length field.
    if (whole != split || wholeOK != splitOK || (wholeOK && buffer.size() != wholeLeft))
        std::abort();
    for (const QByteArray& raw : whole)
        readPacket(raw);
    return 0;
}
