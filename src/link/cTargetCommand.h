// One packet of the link to Tessavane, in memory and on the wire.
#pragma once

#include "settings/CXML.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <optional>

class cTargetCommand
{
public:
    // The fixed part of every packet; a packet without keyed data and payload is exactly this long.
    static constexpr int FixedSize = 47;
    // Largest packet, payload or inflated payload the program accepts from the network.
    static constexpr qint64 MaxPacketSize = 64 * 1024 * 1024;

    // Codes are kept as the bytes that travel (four on the wire; blanks included on receipt).
    QByteArray Header;
    int32_t PacketSize = 0;
    int32_t PacketVersion = 0;
    int32_t PacketID = 0;
    int32_t RawPacketFlags = 0;
    QByteArray DataType;
    QString TargetClassName;
    QByteArray TargetClassType;
    QByteArray TargetNameForm;
    QString TargetName;
    double TargetClassID = 0;
    QByteArray SenderClassType;
    double SenderClassID = 0;
    // The payload; none until a setter or the reader fills it. A compressed payload set here holds the
    // wire form (length + zlib stream); a received one is empty here and inflated by ReadData only.
    std::optional<QByteArray> TheData;
    QByteArray Command;
    int32_t Timeout = 0;
    int32_t ErrorNum = 0;
    CXMLRef keyedData;

    // Fills this record from exactly one packet. A malformed keyed tree throws (from the tree reader).
    void ParseFromRawCommand(const QByteArray& raw);
    // The received payload, a compressed one inflated now. Empty when it does not inflate cleanly or
    // would be longer than cap bytes (a handler passes what it can use), so an unread payload costs nothing.
    QByteArray ReadData(qint64 cap = MaxPacketSize) const;
    // The packet bytes; sets PacketVersion, and Header to "T" when it is empty.
    QByteArray MakeRawCommandString();
    cTargetCommand MakeResponseCommand() const;
    void SetDataFromString(const QByteArray& data);
    void SetDataFromString(const QString& data) { SetDataFromString(data.toUtf8()); }
    void SetDataFromPlist(const CXMLRef& tree);
    void SetDataFromJPEGData(const QByteArray& jpeg);

    // Codes compare without regard to letter case.
    static bool CodeIs(const QByteArray& code, const char* wanted);

private:
    static QByteArray makeOSType(const QByteArray& code);

    QByteArray packed_;        // a received compressed payload's zlib stream
    uint32_t packedSize_ = 0;  // and the size it states
    void setCompressible(const QByteArray& bytes, bool compress);
};
