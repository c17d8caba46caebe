// The connection's lines over every way an outage is told: "restored" answers a "lost" line and never stands
// alone; an outage told by what came (an HTTP error, an answer or JPEGs that are no picture) ends quietly.
#include "drivers/common/ConnectionNotice.h"

#include "base/LogLimiter.h"
#include "fixtures/LogCapture.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace {

// Each "lost" or "restored" line expected below starts with this text, so the steps and the
// expectations must share it.
const QString kSubject = QStringLiteral("cam03: connection to 10.0.0.3:80");

// The notice's lines, without their code.
QStringList told(const Fixtures::LogCapture& log)
{
    QStringList lines;
    // Lines under another code are skipped, so unrelated logging cannot fail a case. The prefix is
    // six characters long, hence mid(6).
    for (const QString& line : log.Lines())
        if (line.startsWith(QStringLiteral("tlBl: ")))
            lines << line.mid(6);
    return lines;
}

} // namespace

// Each case runs its steps in order on one notice and compares the complete list of lines, so an
// extra, missing or reordered line fails it.
TEST(ConnectionNotice, RestoredOnlyAnswersALostLine)
{
    using Step = std::function<void(cConnectionNotice&)>;
    const Step up = [](cConnectionNotice& n) { n.Up(kSubject); };
    // The flag is what separates a connection that was lost from one closed on purpose, which must
    // leave no line when it ends or comes back.
    const Step lost = [](cConnectionNotice& n) { n.Ended(true, kSubject); };
    const Step closed = [](cConnectionNotice& n) { n.Ended(false, kSubject); };
    const Step httpError = [](cConnectionNotice& n) { n.HttpError(401, QStringLiteral("cam03"), "Unauthorized", 12); };
    const Step page = [](cConnectionNotice& n) { n.NoPicture(QStringLiteral("cam03"), "text/html", "<html>", 6, {}); };
    // Nothing received is told as 0 bytes only while no "lost" line stands; after one, silence
    // adds no line and "restored" still follows.
    const Step silence = [](cConnectionNotice& n) { n.NoPicture(QStringLiteral("cam03"), {}, {}, 0, {}, true); };
    // Writes no line itself, yet it changes what follows: a loss after it stays quiet, and so does
    // the return.
    const Step refusedJPEGs = [](cConnectionNotice& n) { n.NoPictureTold(); };
    const QString lostLine = kSubject + QStringLiteral(" lost"), back = kSubject + QStringLiteral(" restored");
    const QString errorLine = QStringLiteral("cam03 http status code: 401 message: Unauthorized");
    const QString pageLine = QStringLiteral("cam03 no picture (text/html, 6 bytes): <html>");
    const QString silentLine = QStringLiteral("cam03 no picture (0 bytes)");
    const struct
    {
        const char* what;
        std::vector<Step> steps;
        // An empty list means that nothing may be written. With up, lost, up, lost, lost, up, the
        // fifth step adds nothing because that outage is already told, which leaves four lines.
        QStringList lines;
    } cases[] = {
        {"a picture on a connection kept all along", {up, up}, {}},
        {"the connection lost, then back", {up, lost, up}, {lostLine, back}},
        {"the connection lost twice over one outage", {up, lost, up, lost, lost, up}, {lostLine, back, lostLine, back}},
        {"switched off, then on", {up, closed, up}, {}},
        {"an HTTP error, then pictures", {up, httpError, up}, {errorLine}},
        {"an HTTP error from the first answer, then pictures", {httpError, up}, {errorLine}},
        {"an HTTP error, its connection closed, then pictures", {up, httpError, lost, up}, {errorLine}},
        {"a page that is no picture, then pictures", {up, page, up}, {pageLine}},
        {"JPEGs that are no picture, then pictures", {up, refusedJPEGs, up}, {}},
        {"JPEGs that are no picture between pictures, over and over", {up, refusedJPEGs, up, refusedJPEGs, up}, {}},
        {"the connection lost, then an HTTP error, then pictures", {up, lost, httpError, up}, {lostLine, errorLine, back}},
        {"the connection lost, then silence, then pictures", {up, lost, silence, up}, {lostLine, back}},
        {"silence on a connection never lost, then pictures", {up, silence, up}, {silentLine}},
        {"JPEGs that are no picture, then the connection lost, then pictures", {up, refusedJPEGs, lost, up}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The same texts recur from case to case, so remembered repeats are cleared to keep one
        // case from affecting the next.
        LogSink::ForgetRepeats();
        const Fixtures::LogCapture log;
        // A new notice per case starts with no outage told; one case begins with an HTTP error
        // before any picture.
        cConnectionNotice notice;
        for (const Step& step : c.steps)
            step(notice);
        EXPECT_EQ(told(log), c.lines) << told(log).join(QLatin1Char('\n')).toStdString();
    }
}
