/*
 * Decides which changes in a camera's connection deserve a log line, and builds the text of those
 * lines. Three members carry the state: whether the connection is up, whether a loss was logged,
 * and which error run lasts. Each event compares itself with them before writing, so repeated
 * attempts stay quiet. Text from the camera passes through Excerpt, which bounds and escapes it.
 */
#include "drivers/common/ConnectionNotice.h"

#include "link/TessavaneSupport.h"

#include <QByteArray>

#include <algorithm>

void cConnectionNotice::Up(const QString& subject, const QString& source)
{
    up_ = true;
    // Cleared even when nothing is logged, so the same error after a picture counts as a new run.
    httpError_ = 0;
    if (lossLogged_) {
        lossLogged_ = false;
        TessavaneSupport::writeLog(subject + QStringLiteral(" restored"), QStringLiteral("tlBl"), source);
    }
}

bool cConnectionNotice::Ended(bool lost, const QString& subject, const QString& source)
{
    // Failed attempts between a loss and the next Up end here, without a line.
    if (!up_)
        return false;
    // An end that is no loss still takes the connection down, but writes nothing, so the next Up
    // is quiet too.
    up_ = false;
    if (lost && !lossLogged_) {
        lossLogged_ = true;
        TessavaneSupport::writeLog(subject + QStringLiteral(" lost"), QStringLiteral("tlBl"), source);
    }
    return true;
}

void cConnectionNotice::HttpError(int status, const QString& name, const QByteArray& message, qint64 length,
                                  const QString& source)
{
    // Never the page itself: a camera may send megabytes, different every time.
    HttpError(status, name, status == httpError_ ? QString() : ErrorPageText(message, length), source);
}

void cConnectionNotice::HttpError(int status, const QString& name, const QString& what, const QString& source)
{
    // Makes a following Ended return false, so the error is not logged as a loss too. lossLogged_
    // stays: a "lost" line from before still gets its "restored".
    up_ = false;
    // Only the latest status is remembered: 404, 404, 500, 404 gives three lines.
    if (status == httpError_)
        return;
    httpError_ = status;
    TessavaneSupport::writeLog(name + QStringLiteral(" http status code: ") + QString::number(status)
                                   + QStringLiteral(" message: ") + what,
                               QStringLiteral("tlBl"), source);
}

void cConnectionNotice::NoPicture(const QString& name, const QByteArray& type, QByteArrayView body, qint64 length,
                                  const QString& source, bool silent, const QString& said)
{
    up_ = false;
    if (httpError_ == kNoPictureRun)
        return; // the same outage: no text built
    // Read before the run is overwritten below. An HTTP error since the loss makes the silence
    // news again.
    const bool logged = lossLogged_ && httpError_ == 0;
    // Set even when nothing is logged, so later answers without a picture return early above.
    httpError_ = kNoPictureRun;
    if (logged && silent)
        return; // silence after a loss already logged: the same outage
    TessavaneSupport::writeLog(NoPictureLine(name, type, body, length, said), QStringLiteral("tlBl"), source);
}

void cConnectionNotice::NoPictureTold()
{
    up_ = false;
    httpError_ = kNoPictureRun;
}

QString cConnectionNotice::NoPictureLine(const QString& name, const QByteArray& type, QByteArrayView body, qint64 length,
                                         const QString& said)
{
    // A success answered with something else than pictures: no error code to show, its size said once.
    const auto shown = [](QByteArrayView bytes, qint64 whole) {
        bool more = false;
        QString text = Excerpt(bytes, more);
        if (more || whole > bytes.size())
            text += QStringLiteral("...");
        return text;
    };
    // For example "Porch no picture (text/html, 5120 bytes): <html>...".
    QString line = name + QStringLiteral(" no picture (");
    if (!type.isEmpty())
        line += shown(type, type.size()) + QStringLiteral(", ");
    // The larger of the two, as the announced length may be less than what arrived.
    line += QString::number(std::max<qint64>(length, body.size())) + QStringLiteral(" bytes)");
    if (!said.isEmpty())
        line += QStringLiteral(": ") + said;
    else if (!body.isEmpty())
        line += QStringLiteral(": ") + shown(body, length);
    return line;
}

QString cConnectionNotice::HttpErrorStatus(int status)
{
    return QStringLiteral("HTTP error ") + QString::number(status);
}

QString cConnectionNotice::ErrorPageText(QByteArrayView body, qint64 length)
{
    bool more = false;
    QString text = Excerpt(body, more);
    const qint64 whole = std::max<qint64>(length, body.size());
    // Either the excerpt was cut or the body holds only part of the page: 200 bytes of a 5000 byte
    // page end in "... (5000 bytes)".
    if (more || whole > body.size())
        text += QStringLiteral("... (%1 bytes)").arg(whole);
    return text;
}

QString cConnectionNotice::Excerpt(QByteArrayView body, bool& more)
{
    // A character needs at most four bytes: these are enough for the characters shown, and no more of
    // a page of any size is decoded.
    const QString start = QString::fromUtf8(body.first(std::min<qsizetype>(body.size(), kErrorPageCharacters * 4)));
    QString text;
    qsizetype shown = 0, i = 0;
    // Counts characters, not UTF-16 units: a surrogate pair advances i twice but shown once. An
    // escape counts as one character as well, so the text can be longer than the limit.
    for (; i < start.size() && shown < kErrorPageCharacters; ++i, ++shown) {
        const QChar c = start.at(i);
        const auto category = c.category();
        if (c.isHighSurrogate() && i + 1 < start.size() && start.at(i + 1).isLowSurrogate()) {
            // Control characters and line or paragraph separators are escaped below, so the
            // camera's text cannot break the log line.
            text += c; // one character in two halves, never cut apart
            text += start.at(++i);
        } else if (category != QChar::Other_Control && category != QChar::Separator_Line
                   && category != QChar::Separator_Paragraph) {
            text += c;
        } else if (c == QLatin1Char('\r')) {
            text += QLatin1String("\\r");
        } else if (c == QLatin1Char('\n')) {
            text += QLatin1String("\\n");
        } else if (c == QLatin1Char('\t')) {
            text += QLatin1String("\\t");
        } else if (c.unicode() < 0x100) {
            // Padded to a fixed width: 0x1b becomes \x1b, and 0x07 becomes \x07.
            text += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
        } else {
            text += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
        }
    }
    // The second test covers bytes that were never decoded: past 80 * 4 = 320 there is always more
    // than was shown.
    more = i < start.size() || body.size() > kErrorPageCharacters * 4;
    return text;
}
