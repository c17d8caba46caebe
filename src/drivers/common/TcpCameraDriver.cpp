#include "drivers/common/TcpCameraDriver.h"

#include "app/cRetryTimer.h"

#include <QCoreApplication>

#include <cerrno>
#include <utility>
#include <sys/socket.h>

cTcpCameraDriver::cTcpCameraDriver(int defaultPort, cDriverPeriods periods)
    : cCameraDriver(periods.dropReport), RetryPeriod(periods.retry), StallPeriod(periods.stall), port_(defaultPort),
      defaultPort_(defaultPort)
{
    // Qt keeps a socket's read buffer between bursts only while it holds at most 16 KiB; a larger one is
    // freed when drained and taken again for the next frame. The bytes move on to the driver's buffer anyway,
    // and beyond these 16 KiB they are read straight into it (readReceived).
    socket_.setReadBufferSize(16 * 1024);
    // The connection's own bookkeeping runs before the driver's handler of the same event.
    connect(&socket_, &QTcpSocket::connected, this, &cTcpCameraDriver::connectionUp);
    connect(&socket_, &QTcpSocket::connected, this, &cTcpCameraDriver::Event_Connected);
    connect(&socket_, &QTcpSocket::readyRead, this, &cTcpCameraDriver::Event_DataAvailable);
    connect(&socket_, &QTcpSocket::errorOccurred, this,
            [this] { connectionEnded(!deleted_ && !stopping_ && GetEnabled()); });
    connect(&socket_, &QTcpSocket::errorOccurred, this, &cTcpCameraDriver::Event_Error);
}

cTcpCameraDriver::~cTcpCameraDriver()
{
    socket_.disconnect(this);
    socket_.abort();
}

bool cTcpCameraDriver::IsConnected() const
{
    // A camera that answers an HTTP error has a connection but no stream.
    return socket_.state() == QAbstractSocket::ConnectedState && !notice_.HttpErrorRun();
}

void cTcpCameraDriver::applyConnectionSettings()
{
    address_ = record()->GetStringValue(QStringLiteral("IPAddress"));
    port_ = record()->GetIntegerValue(QStringLiteral("Port"), defaultPort_);
}

void cTcpCameraDriver::startIfEnabled()
{
    if (socket_.state() != QAbstractSocket::UnconnectedState) {
        closeSocket();
        QCoreApplication::processEvents();
    }
    BeginStream();
}

qint64 cTcpCameraDriver::readInto(char* room, qint64 buffered, qint64 size)
{
    qint64 got = std::max<qint64>(socket_.read(room, buffered), 0);
    if (got < buffered || size <= buffered || socket_.state() != QAbstractSocket::ConnectedState)
        return got;
    // A short read leaves the kernel's queue empty; should more come, the socket's notifier wakes Qt. An
    // end of stream stays in the socket for Qt's next read. An error is taken by the read that finds the
    // queue empty; Qt's next read then finds the connection closed and reports it so.
    ssize_t n;
    do
        n = ::recv(int(socket_.socketDescriptor()), room + got, size_t(size - got), MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    return n > 0 ? got + n : got;
}

void cTcpCameraDriver::closeSocket()
{
    socket_.blockSignals(true);
    socket_.abort();
    socket_.blockSignals(false);
    connectionEnded(!deleted_ && !stopping_ && GetEnabled());
}

void cTcpCameraDriver::connectionUp()
{
    linkUp_ = true;
    if (!BackWithPicture())
        notice_.Up(connectionSubject(), LogSource());
    emit ConnectionChanged(true);
}

bool cTcpCameraDriver::pictureCame()
{
    if (notice_.IsUp())
        return false; // the usual case: no text built per frame
    // A picture judged after its connection ended tells nothing of the connection now.
    if (!linkUp_)
        return false;
    const bool endsRun = notice_.HttpErrorRun() != 0;
    notice_.Up(connectionSubject(), LogSource());
    return endsRun;
}

void cTcpCameraDriver::httpErrorAnswered(int status, const QByteArray& reason)
{
    int32_t index = 0;
    notice_.HttpError(status, GetStreamName(0, index), reason, reason.size(), LogSource());
}

void cTcpCameraDriver::noPictureAnswered(const QByteArray& type, QByteArrayView body, qint64 length, bool silent,
                                         const QString& said)
{
    int32_t index = 0;
    notice_.NoPicture(GetStreamName(0, index), type, body, length, LogSource(), silent, said);
}

// The camera's name (a device of several inputs is named as a whole) and the record's host; no credentials.
QString cTcpCameraDriver::connectionSubject() const
{
    return record()->GetStringValue(QStringLiteral("Name"), DefaultStreamName()) + QStringLiteral(": connection to ")
           + address_ + QLatin1Char(':') + QString::number(port_);
}

void cTcpCameraDriver::connectionEnded(bool lost)
{
    if (!lost)
        notice_.EndRun(); // switched off or deleted: errors after it are a new run
    if (notice_.IsUp())
        notice_.Ended(lost, connectionSubject(), LogSource());
    if (std::exchange(linkUp_, false))
        emit ConnectionChanged(false);
}

void cTcpCameraDriver::connectSocket()
{
    if (socket_.state() != QAbstractSocket::UnconnectedState)
        closeSocket();
    if (port_ < 1 || port_ > 65535) {
        // Refused before it reaches the network; fails like a refused connection, and is retried.
        QMetaObject::invokeMethod(
            this, [this] { Event_Error(QAbstractSocket::ConnectionRefusedError); }, Qt::QueuedConnection);
        return;
    }
    socket_.connectToHost(address_, quint16(port_));
}

void cTcpCameraDriver::armStallTimer()
{
    dropTimer(StallTimer);
    StallTimer = newTimer(StallPeriod);
}

void cTcpCameraDriver::rewindStallTimer()
{
    if (StallTimer)
        StallTimer->SetMode(cRetryTimer::ModeSingle);
}

void cTcpCameraDriver::disarmStallTimer()
{
    if (StallTimer) {
        StallTimer->SetMode(cRetryTimer::ModeOff);
        StallTimer->Parent.reset();
    }
}

void cTcpCameraDriver::armRetryTimer()
{
    dropTimer(MyRetryTimer);
    MyRetryTimer = newTimer(RetryPeriod);
}

void cTcpCameraDriver::stopConnection()
{
    stopping_ = true;
    closeSocket();
    dropTimer(StallTimer);
    dropTimer(MyRetryTimer);
}

void cTcpCameraDriver::Delete()
{
    cCameraDriver::Delete();
    socket_.disconnect(this);
}
