// One stream's named shared-memory frame export, read by the home-automation server: a 35-byte
// little-endian header followed by packed RGB rows. The object outlives the program; it is never removed.
#pragma once

#include <QByteArrayView>
#include <QImage>
#include <QString>

#include <cstddef>
#include <cstdint>

class cJPEGCodec;

class cSharedFrameExport
{
public:
    static constexpr int kHeaderSize = 35;
    // Size of a newly made object, and the least size the object is ever grown to or shrunk to.
    static constexpr qint64 kRegionSize = 10'000'000;
    // An object grown for large frames is sized back down once this long and this many frames have all
    // fitted a smaller one: a reader that took the size of a large frame has long finished with it.
    static constexpr int kShrinkAfterMs = 10'000;
    static constexpr int kShrinkAfterFrames = 30;

    enum class Result { Written, NoRegion, MapFailed, CopyFailed };

    // streamID: the stream's ID; the object is "frame_" + the ID as a whole number. sharedErrorLogged: a
    // flag several exports of one camera share for the open-failure line (the export's own when null).
    explicit cSharedFrameExport(double streamID, bool* sharedErrorLogged = nullptr,
                                int shrinkAfterMs = kShrinkAfterMs);
    ~cSharedFrameExport();
    cSharedFrameExport(const cSharedFrameExport&) = delete;
    cSharedFrameExport& operator=(const cSharedFrameExport&) = delete;

    // The name the server opens, without the leading slash that shm_open wants.
    QString Name() const { return name_; }
    static QString NameFor(double streamID);

    // Writes one frame: the pixels, then the header (with the microsecond counter at writing, the recording
    // flag and the arrival time in seconds since 1904). While the pixels go in, the header describes no frame
    // (ClearHeader): a reader, or a program that ends half-way, never finds a header over pixels it does not
    // describe. cameraName only appears in log lines; the map-failure line names streamName instead when one
    // is given.
    Result Write(const QImage& picture, bool recording, double arrivalTotalSeconds, const QString& cameraName,
                 const QString& streamName = QString());
    // The same for a frame nobody has decoded yet: the JPEG is decoded straight into the pixel area (the
    // export's one pass over the pixels). Bytes that are no JPEG write nothing.
    Result WriteJPEG(cJPEGCodec& codec, QByteArrayView jpeg, bool recording, double arrivalTotalSeconds,
                     const QString& cameraName);
    // A frame decoded elsewhere straight into the export, in two steps: PixelArea opens and maps the
    // region for a picture of that size (logging as Write does) and gives its packed RGB rows, or null;
    // once the pixels are in, WriteHeader makes them the export's frame, or CopyFailed reports that the
    // decode failed. At least kSpareAfterPixels writable bytes follow the rows. Whoever writes into the
    // area clears the header first (ClearHeader) unless the area is already cleared.
    unsigned char* PixelArea(qint64 width, qint64 height, const QString& cameraName, Result& result);
    static constexpr qint64 kSpareAfterPixels = 4'096;
    void WriteHeader(qint64 width, qint64 height, bool recording, double arrivalTotalSeconds);
    // The frame whose header HeaderOf wrote after its pixels on another thread: the export's own record of
    // it, on the export's thread. Nothing is written: a frame's header is written once.
    void Holds(qint64 width, qint64 height);
    // Any thread, given a pixel area: the header then says no frame is held (sizes and pixel count 0, the
    // rest of the layout as ever) until HeaderOf writes it again.
    static void ClearHeader(unsigned char* area);
    // Any thread, given a pixel area whose pixels are in: the header of that frame. The export's own record
    // of the frame it holds is WriteHeader's, on the export's thread.
    static void HeaderOf(unsigned char* area, qint64 width, qint64 height, bool recording, double arrivalTotalSeconds);
    Result CopyFailed() { return copyFailed(); }
    // Packs a picture's pixels as the export holds them (RGB rows, no padding) into a pixel area: the
    // pass a frame made elsewhere takes into it. False for a null picture.
    static bool PackRGB(const QImage& picture, unsigned char* area);

    // A picture of the frame last written (copied out of the region); null when none is held.
    QImage ReadPicture(QImage* reuse = nullptr) const;

    bool IsOpen() const { return fd_ >= 0; }
    // Names the camera in the line logged when the object can be neither made nor opened; the camera
    // name when empty.
    QString OpenFailureSubject;
    // The camera's source in the log (iCamInterface::LogSource): the export's lines are that camera's.
    // The camera name when empty.
    QString LogSource;
    size_t MappedSize() const { return viewSize_; }

private:
    // Opens and maps as the frame needs and clears the header; the pixel area, or null (result says why).
    unsigned char* prepare(qint64 width, qint64 height, const QString& cameraName, const QString& mapName,
                           Result& result);
    unsigned char* map(qint64 width, qint64 height, const QString& cameraName, const QString& mapName,
                       Result& result);
    Result copyFailed();
    bool openRegion(const QString& cameraName);
    // Backs the first bytes of the object with memory; false when /dev/shm has no room for them.
    bool reserve(qint64 bytes);
    void closeRegion();
    void unmapView();
    // Sizes the object down to what recent frames need, when they all need less than it has.
    void shrinkIfIdle(qint64 wanted);
    bool resizeObject(qint64 size);

    QString name_;
    const int shrinkAfterMs_;
    int fd_ = -1;
    qint64 objectSize_ = 0; // the object's size: read once at open, then changed only by this export
    void* view_ = nullptr;
    size_t viewSize_ = 0;
    bool ownErrorLogged_ = false; // the open failure has been logged for this series of failures
    bool* errorLogged_ = &ownErrorLogged_;
    QString cameraName_; // of the frame last mapped, for the copy-failure line
    qint64 width_ = 0, height_ = 0; // the frame the pixel area holds
    // The largest view the frames since windowStart_ wanted, and how many came.
    qint64 recentPeak_ = 0;
    int recentFrames_ = 0;
    qint64 windowStart_ = 0; // ms of a steady clock
    qint64 lastWanted_ = 0;
};
