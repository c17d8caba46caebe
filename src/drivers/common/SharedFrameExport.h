// One stream's named shared-memory frame export, read by the home-automation server: a 35-byte
// little-endian header followed by packed RGB rows. The object outlives the program; it is never removed.
#pragma once

#include <QImage>
#include <QString>

#include <cstddef>
#include <cstdint>

class cSharedFrameExport
{
public:
    static constexpr int kHeaderSize = 35;
    // Size of a newly made object, and the least size the object is ever grown to.
    static constexpr qint64 kRegionSize = 10'000'000;

    enum class Result { Written, NoRegion, MapFailed, CopyFailed };

    // streamID: the stream's ID; the object is "frame_" + the ID as a whole number.
    explicit cSharedFrameExport(double streamID);
    ~cSharedFrameExport();
    cSharedFrameExport(const cSharedFrameExport&) = delete;
    cSharedFrameExport& operator=(const cSharedFrameExport&) = delete;

    // The name the server opens, without the leading slash that shm_open wants.
    QString Name() const { return name_; }
    static QString NameFor(double streamID);

    // Writes one frame: header (with the microsecond counter at writing, the recording flag and the
    // arrival time in seconds since 1904) then the pixels. cameraName only appears in log lines.
    Result Write(const QImage& picture, bool recording, double arrivalTotalSeconds, const QString& cameraName);

    bool IsOpen() const { return fd_ >= 0; }
    size_t MappedSize() const { return viewSize_; }

private:
    bool openRegion(const QString& cameraName);
    void closeRegion();
    void unmapView();

    QString name_;
    int fd_ = -1;
    void* view_ = nullptr;
    size_t viewSize_ = 0;
    bool errorLogged_ = false; // the open failure has been logged for this series of failures
};
