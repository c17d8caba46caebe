// One log line when a camera's connection is lost and one when it is back, however many attempts lie
// between. Shared by the drivers that keep a connection and the one that polls. A camera that answers
// with an HTTP error, or with anything that brings no picture, instead of pictures is told by the line
// naming what came; its connection was not lost, so no "restored" line follows it: "restored" answers a
// "lost" line, never stands alone.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

class cConnectionNotice
{
public:
    // The connection came up (or the camera answered with a picture); a loss logged as "lost" is logged
    // as over, and a run of HTTP errors ends. The subject names the camera and its address, never
    // credentials: "Porch: connection to host:port"; source is the camera's log source.
    void Up(const QString& subject, const QString& source = QString());
    // The connection went; logged as lost (once until it is back) when `lost` and it was up. False when it
    // was not up.
    bool Ended(bool lost, const QString& subject, const QString& source = QString());
    bool IsUp() const { return up_; }

    // The camera (stream `name`) answered with HTTP status `status` where a picture was wanted, with
    // `message` (an error page of `length` bytes, or the status line's reason). "<name> http status code:
    // N message: ..." is logged once per run of the same status; the first picture after it ends the run.
    void HttpError(int status, const QString& name, const QByteArray& message, qint64 length,
                   const QString& source = QString());
    // The same, with what came already put into words (bounded by the caller).
    void HttpError(int status, const QString& name, const QString& what, const QString& source);
    // The camera's answer (of type `type`, empty when unknown) brought no picture where a picture was
    // wanted: most often its web page, or nothing at all. "<name> no picture (<type>, N bytes): <first
    // characters>" is logged once until a picture comes (an answer that went silent after a "lost" line,
    // `silent`, is that loss, told already); the camera shows NoPictureStatus()
    // while it lasts. `length` is the size announced or received; `said`, when given, tells what came in
    // words in place of its first characters.
    void NoPicture(const QString& name, const QByteArray& type, QByteArrayView body, qint64 length,
                   const QString& source, bool silent = false, const QString& said = QString());
    // The line NoPicture logs.
    static QString NoPictureLine(const QString& name, const QByteArray& type, QByteArrayView body, qint64 length,
                                 const QString& said = QString());
    // The same for JPEGs that are no picture, told already by the frames' own line: nothing is logged, and the
    // run lasts until a picture comes.
    void NoPictureTold();
    // The status of the run of HTTP errors that lasts, kNoPictureRun for a run of answers without a
    // picture; 0 when none.
    int HttpErrorRun() const { return httpError_; }
    static constexpr int kNoPictureRun = -1;
    // The camera was switched off: a run of errors after it is a new one.
    void EndRun() { httpError_ = 0; }

    // The status a camera shows while a run of HTTP errors lasts.
    static QString HttpErrorStatus(int status);
    static QString NoPictureStatus() { return QStringLiteral("Camera sends no picture."); }
    // What a log line shows of an error page or reason text from the camera: its first characters,
    // control characters escaped, and its whole length (announced or received) when there is more.
    static constexpr int kErrorPageCharacters = 80;
    static QString ErrorPageText(QByteArrayView body, qint64 length);
    // The characters ErrorPageText shows, without the length; `more` tells whether the body holds more.
    static QString Excerpt(QByteArrayView body, bool& more);

private:
    bool up_ = false;         // the connection came up and has not gone
    bool lossLogged_ = false; // "lost" was logged and the connection has not come back since
    int httpError_ = 0;       // the run logged last: an HTTP status, or kNoPictureRun
};
