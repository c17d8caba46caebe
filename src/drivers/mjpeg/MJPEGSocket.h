// The MJPEG camera driver: one HTTP connection per enabled camera, a GET for the stream path and a
// multipart answer cut into JPEG frames, each run down the shared frame road.
#pragma once

#include "drivers/common/TcpCameraDriver.h"
#include "drivers/mjpeg/MJPEGStreamParser.h"

#include <QElapsedTimer>
#include <QTimer>

#include <memory>

class MJPEGSocket : public cTcpCameraDriver
{
    Q_OBJECT
public:
    explicit MJPEGSocket(int noPicturePeriod = kNoPictureMs, cDriverPeriods periods = {});
    ~MJPEGSocket() override;

    void SetEnabled(bool on) override;
    void RetryTimerCallback() override;
    QString DefaultStreamName() const override;

    void BeginStream() override;
    // Takes the JPEG bytes of one part into LastData and runs the frame road. whole: the part holds a whole
    // JPEG by its markers (the stream parser's word); one that does not is no picture, and no frame work.
    void ProcessImageData(QByteArrayView part, bool whole = true);

    const cMJPEGStreamParser& Parser() const { return parser_; }

    // One turn of the event loop works through at most this many parts, or this long, before the rest
    // waits for the next turn: a flood of parts cannot starve other cameras, the link or the windows.
    static constexpr int kPartsPerSlice = 32;
    static constexpr int kSliceMilliseconds = 5;

    // An answer that has brought no picture for this long, since the connection or the last picture, and
    // meanwhile something that is not one (a web page, a stream of another kind, parts that hold no JPEG), is
    // told as one that sends none: the user learns why nothing shows well before the stall watchdog's
    // reconnection. Silence is not told so: a slow camera sends a picture every few seconds, and a large
    // picture may take seconds to arrive; an answer that brought no picture when the watchdog gives it up
    // is told then.
    static constexpr int kNoPictureMs = 5000;
    const int NoPicturePeriod; // kept under StallPeriod

    // A picture whose end marker is missing ends where its bytes decode whole: once its part's length says
    // it is in, else once the stream has been quiet this long after its last byte. Short: a look too early
    // costs one decode of what came, off the event loop, and the parser bounds how often it looks again.
    static constexpr int kEndPauseMs = 20;
    // The parser's long pause (doubled for each look it spent at gaps) ends a picture whose last bytes came in
    // pieces too small for a look at every pause: it is counted from the end of the short one.
    static_assert(cMJPEGStreamParser::kLongPauseMs > kEndPauseMs);

protected:
    cDeviceWindow* createDeviceWindow() override;

private:
    void Event_Connected() override;
    void Event_DataAvailable() override;
    void Event_Error(QAbstractSocket::SocketError error) override;
    // Works through received parts for one slice; schedules the next slice while parts may remain.
    void workParts();
    // The stream has been quiet for kEndPauseMs with a picture on its way whose end marker is missing so far.
    void streamPaused(bool longPause = false);
    // The look the parser asks for at a picture without its end marker, made on the decode workers; its
    // verdict comes back to the parser on the event loop, and the parts are worked on.
    void lookAtPicture();
    // The connection is given up: status, and a reconnection in RetryPeriod while enabled.
    void connectionFailed(int code);
    // The camera answered with an HTTP error: shown, logged once per run, asked again in RetryPeriod.
    void answeredWithError();
    // The answer brought no picture: shown and logged once per outage with what came. One that has ended
    // (`over`: a web page, most often) is asked again in RetryPeriod; one still open is read on, as a slow
    // camera's picture may yet come. silent: it went silent (the watchdog gave it up).
    void sendsNoPicture(bool over, bool silent = false);
    // NoPicturePeriod passed: a picture since the connection or the last one, or, when something else came,
    // it sends none.
    void noPictureTimeUp();
    // The answer is no stream: `shown` while that lasts, and the camera asked again in RetryPeriod.
    void answeredWithoutStream(const QString& shown);
    bool BackWithPicture() const override { return true; }
    void frameJudged(bool picture, uint64_t serial, QByteArrayView jpeg) override;
    // What came last was a JPEG that is no picture (told with its frame); cleared by anything else that came since.
    bool refusedLast_ = false;

    cMJPEGStreamParser parser_;
    bool slicePending_ = false;
    QTimer noPictureTimer_;
    QTimer endPause_;
    QTimer longPause_;
    QElapsedTimer sincePicture_; // since the connection or the last picture
    uint64_t notPictureAfter_ = 0; // the frames taken when something that is no picture last came
    cCensusEntry census_{"MJPEGSocket"};
};
