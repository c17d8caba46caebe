// Feeds arbitrary bytes to the binary settings-tree reader, the form that arrives from files and the link.
// Run: build/fuzz/fuzz/fuzz_settings_tree -close_fd_mask=2 fuzz/corpus/settings_tree
#include "base/Exceptions.h"
#include "base/BinaryStream.h"
#include "settings/CXML.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(data), qsizetype(size));

    CXML node;
    try {
        node.loadFromString(bytes);
    } catch (const RuntimeException&) {
        // what was read before the failure stays and must still be usable
    }

    // Whatever was read writes out and reads back to the same bytes. A tree cut off by the nesting cap
    // holds the refused node, empty, so reading it back fails at the same place and gives the same tree.
    const QByteArray written = node.SaveToString();
    CXML again;
    try {
        again.loadFromString(written);
    } catch (const RuntimeException&) {
    }
    if (again.SaveToString() != written)
        std::abort();

    const CXMLRef copy = node.Clone();
    QByteArray text;
    BinaryStream readable(&text);
    copy->saveToReadableString(readable, 0);
    for (int32_t i = 0; i < node.GetKeyCount(); ++i)
        (void)node.GetStringValue(node.GetKeyByIndex(i));

    // The stream form from a big-endian start, with the position checked afterwards.
    BinaryStream stream(bytes);
    stream.LittleEndian = false;
    CXML direct;
    try {
        direct.LoadFromBinaryStream(stream);
    } catch (const RuntimeException&) {
    }
    if (stream.Position() < 0 || stream.Position() > stream.Length())
        std::abort();
    return 0;
}
