#include "drivers/mjpeg/MJPEGSocket.h"

#include "app/cRetryTimer.h"
#include "drivers/common/DecodeLane.h"
#include "drivers/mjpeg/MJPEGRequest.h"
#include "drivers/mjpeg/MJPEGWindow.h"

#include <algorithm>
#include <cstring>

MJPEGSocket::MJPEGSocket(int noPicturePeriod, cDriverPeriods periods)
    : cTcpCameraDriver(80, periods), NoPicturePeriod(noPicturePeriod)
{
    noPictureTimer_.setSingleShot(true);
    connect(&noPictureTimer_, &QTimer::timeout, this, &MJPEGSocket::noPictureTimeUp);
    endPause_.setSingleShot(true);
    connect(&endPause_, &QTimer::timeout, this, [this] { streamPaused(); });
    longPause_.setSingleShot(true);
    connect(&longPause_, &QTimer::timeout, this, [this] { streamPaused(true); });
}

MJPEGSocket::~MJPEGSocket() = default;

QString MJPEGSocket::DefaultStreamName() const
{
    return QStringLiteral("Unnamed MJPEG Stream");
}

cDeviceWindow* MJPEGSocket::createDeviceWindow()
{
    return new MJPEGWindow();
}

void MJPEGSocket::SetEnabled(bool on)
{
    // Stored first: a connection that fails at once must already see the camera enabled to retry.
    record()->SetBooleanValue(QStringLiteral("Enabled"), on);
    if (on) {
        BeginStream();
    } else {
        SetStatus(QStringLiteral("Disconnected"));
        closeSocket();
        preRollBuffer.clear();
    }
}

void MJPEGSocket::BeginStream()
{
    if (deleted_)
        return;
    if (!httpErrorRun()) // the error shows until a picture comes
        SetStatus(QStringLiteral("Connecting"));
    applyConnectionSettings();
    connectSocket();
}

void MJPEGSocket::Event_Connected()
{
    parser_.Reset(); // every connection announces its own boundary
    if (!httpErrorRun())
        SetStatus(QStringLiteral("Connected..."));
    armStallTimer();
    sincePicture_.start();
    noPictureTimer_.start(NoPicturePeriod);
    const CXMLRef& rec = record();
    const bool hasUser = rec->ObjectExists(QStringLiteral("UserID"));
    socket_.write(MJPEGRequest::Build(rec->GetStringValue(QStringLiteral("Path")), hasUser,
                                      rec->GetStringValue(QStringLiteral("UserID")),
                                      rec->GetStringValue(QStringLiteral("Password"))));
}

void MJPEGSocket::Event_DataAvailable()
{
    const auto keepAlive = weak_from_this().lock();
    // Read straight into the parser's buffer: no block of our own per read.
    const qint64 got = readReceived([this](qint64 size) { return parser_.ReceiveSpace(size); });
    rewindStallTimer();
    if (!parser_.Received(std::max<qint64>(got, 0))) {
        connectionFailed(QAbstractSocket::UnknownSocketError);
        return;
    }
    if (parser_.Status() >= 300) {
        answeredWithError();
        return;
    }
    if (!slicePending_)
        workParts();
    else if (parser_.OverCap())
        sendsNoPicture(true); // the buffer is full without a part: given up, and asked again
}

void MJPEGSocket::workParts()
{
    slicePending_ = false;
    QElapsedTimer clock;
    clock.start();
    QByteArrayView part;
    int taken = 0;
    // A frame's handling may switch the camera off or delete it: no part is taken after that.
    while (!deleted_ && socket_.state() == QAbstractSocket::ConnectedState && parser_.NextPart(part)) {
        ProcessImageData(part, parser_.LastPartWhole());
        if (++taken >= kPartsPerSlice || clock.elapsed() >= kSliceMilliseconds) {
            slicePending_ = true;
            QTimer::singleShot(0, this, [weak = weak_from_this(), this] {
                if (const auto self = weak.lock(); self && slicePending_)
                    workParts();
            });
            return;
        }
    }
    if (deleted_ || socket_.state() != QAbstractSocket::ConnectedState)
        return;
    lookAtPicture();
    if (parser_.EndlessOnItsWay())
        endPause_.start(kEndPauseMs); // counted from the last bytes
    else
        endPause_.stop();
    if (!parser_.WaitsLongPause())
        longPause_.stop();
    else if (!longPause_.isActive())
        longPause_.start(parser_.LongPauseMs() - kEndPauseMs); // the short pause has passed

    if (parser_.OverCap())
        sendsNoPicture(true); // the buffer is full without a part: given up, and asked again
    else if (parser_.AnswerEnded() && !parser_.TookPicture())
        sendsNoPicture(true); // nothing more of it will come
    else if (!noPictureTimer_.isActive() && httpErrorRun() != cConnectionNotice::kNoPictureRun
             && sincePicture_.elapsed() >= NoPicturePeriod && parser_.NotPictureCame())
        sendsNoPicture(parser_.PartRunsOn()); // no picture for a while, and now something else
}

void MJPEGSocket::streamPaused(bool longPause)
{
    if (deleted_ || slicePending_ || socket_.state() != QAbstractSocket::ConnectedState)
        return; // a slice still to come starts the pause anew
    parser_.Paused(longPause);
    workParts();
}

void MJPEGSocket::lookAtPicture()
{
    cMJPEGStreamParser::Look look;
    if (!parser_.TakeLook(look))
        return;
    cDecodeLane::JudgeOnWorkers(std::move(look.jpeg), [weak = weak_from_this(), this, id = look.id](bool whole) {
        const auto self = weak.lock();
        if (!self || deleted_)
            return; // a camera deleted meanwhile is not called into
        parser_.LookedAt(id, whole); // a look on a connection or a part since gone is ignored
        if (!slicePending_ && socket_.state() == QAbstractSocket::ConnectedState)
            workParts();
    });
}

void MJPEGSocket::ProcessImageData(QByteArrayView part, bool whole)
{
    const qsizetype start = cMJPEGStreamParser::PictureStart(part);
    const qsizetype lineEnd = part.indexOf('\n');
    if (start < 0 || !(whole || parser_.LastPartEndless())) {
        // No picture in it (a JPEG whose markers break off is none): dropped before any frame work. One that
        // ends inside its scan goes on to the decoder, which tells a cut one from one without its end marker.
        if (start >= 0) {
            // Told as a whole one would be: the size line when its header claims a size not taken, and why
            // it is no picture.
            tellRefusedPicture(frameLane(), 0, part.sliced(start));
            refusedLast_ = true;
        } else if (lineEnd >= 0 && !part.sliced(lineEnd + 1).trimmed().isEmpty()) {
            refusedLast_ = false; // more than a delimiter line: the line quotes what came
        } else {
            return;
        }
        parser_.NotAPicture();
        notPictureAfter_ = framesTaken();
        return;
    }
    parser_.PictureTaken(); // what comes after it is what a "no picture" line quotes
    // Whether it is a picture is the decoder's word (frameJudged).
    KeepFrameBytes(part.sliced(start));
    GotImage();
}

void MJPEGSocket::frameJudged(bool picture, uint64_t serial, QByteArrayView)
{
    if (deleted_ || socket_.state() != QAbstractSocket::ConnectedState)
        return; // a frame of a connection given up
    if (!picture) {
        refusedLast_ = true; // told with its frame
        parser_.NotAPicture();
        notPictureAfter_ = std::max(notPictureAfter_, serial);
        return;
    }
    // A picture judged now came before what was cut since: that is still told.
    if (serial > notPictureAfter_)
        parser_.PictureShown();
    refusedLast_ = false;
    sincePicture_.start();
    if (!noPictureTimer_.isActive())
        noPictureTimer_.start(NoPicturePeriod); // an outage told on this connection ended: the next one is timed too
    if (pictureCame())
        SetStatus(QStringLiteral("Connected..."));
}

void MJPEGSocket::answeredWithError()
{
    const int status = parser_.Status();
    httpErrorAnswered(status, parser_.Reason());
    answeredWithoutStream(cConnectionNotice::HttpErrorStatus(status));
}

void MJPEGSocket::sendsNoPicture(bool over, bool silent)
{
    // An image's address where a stream's was meant: said so, not quoted.
    const bool one = parser_.OnePicture();
    if (!one && refusedLast_)
        noPictureTold(); // what came was a JPEG, told with its frame
    else
        noPictureAnswered(parser_.ContentType(), one ? QByteArrayView() : parser_.WhatCame(), parser_.WhatCameSize(),
                          silent, one ? QStringLiteral("one picture, not a stream") : QString());
    if (over)
        answeredWithoutStream(cConnectionNotice::NoPictureStatus());
    else if (LastStatus != cConnectionNotice::NoPictureStatus())
        SetStatus(cConnectionNotice::NoPictureStatus());
}

void MJPEGSocket::noPictureTimeUp()
{
    if (deleted_ || socket_.state() != QAbstractSocket::ConnectedState)
        return;
    const qint64 left = NoPicturePeriod - sincePicture_.elapsed();
    if (left > 0)
        noPictureTimer_.start(int(left)); // a picture came meanwhile: counted from it
    else if (parser_.NotPictureCame())
        sendsNoPicture(parser_.PartRunsOn()); // parts that no longer end: asked again, to learn the boundary anew
    // Otherwise nothing came, or a picture is on its way (a slow camera): what comes next is judged as it
    // comes, and silence is the watchdog's.
}

void MJPEGSocket::answeredWithoutStream(const QString& shown)
{
    if (LastStatus != shown)
        SetStatus(shown);
    // An error page or a web page is no stream: asked again after the usual pause, whether or not it
    // keeps the connection open.
    disarmStallTimer();
    closeSocket();
    if (GetEnabled())
        armRetryTimer();
}

void MJPEGSocket::Event_Error(QAbstractSocket::SocketError error)
{
    if (deleted_)
        return;
    connectionFailed(int(error));
}

void MJPEGSocket::connectionFailed(int code)
{
    const bool enabled = GetEnabled();
    if (enabled && code == QAbstractSocket::RemoteHostClosedError && !parser_.TookPicture() && !slicePending_
        && (parser_.HeadIn() || parser_.WhatCameSize() > 0)) {
        sendsNoPicture(true); // it answered, and closed without a picture
        return;
    }
    if (enabled) {
        // The socket is left as it is; the reconnection closes it first.
        SetStatus(QStringLiteral("Disconnected (") + QString::number(code) + QStringLiteral(") will retry connection in 5"));
        armRetryTimer();
    } else {
        SetStatus(QStringLiteral("Idle..."));
    }
    disarmStallTimer();
    if (code == QAbstractSocket::UnknownSocketError)
        closeSocket(); // given up by us: stop taking its bytes
}

void MJPEGSocket::RetryTimerCallback()
{
    if (!deleted_ && GetEnabled()) {
        // The watchdog gives up a connection that is still open: one that never brought a picture is told as
        // sending none (an answer's head and then nothing, or nothing at all); one that did is lost (logged as
        // such), and shows so from now until a picture comes, over a reconnection that stays silent.
        const bool open = socket_.state() == QAbstractSocket::ConnectedState;
        if (open && !parser_.TookPicture())
            sendsNoPicture(false, true);
        closeSocket();
        if (open && parser_.TookPicture())
            sendsNoPicture(false, true);
        BeginStream();
    } else {
        dropTimer(MyRetryTimer);
        dropTimer(StallTimer);
    }
}
