// Shared by the recording tests: ffprobe's reading of a movie, test pictures, a camera with pictures and a
// pre-roll ring, and a clean recording state around each test.
#pragma once

#include "app/Globals.h"
#include "app/Preferences.h"
#include "fixtures/LinkHarness.h"
#include "fixtures/TestCamera.h"
#include "fixtures/TestWait.h"
#include "recording/MovieCapture.h"
#include "recording/cCaptureMovie.h"
#include "recording/RecordingsLayout.h"
#include "recording/cCaptureQueueIndex.h"
#include "settings/XMLModule.h"

#include <QDir>
#include <QDirIterator>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPainter>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

// What ffprobe reads of a movie's one video stream.
struct ProbedMovie
{
    bool ok = false;
    QString codec;
    int width = 0;
    int height = 0;
    QString timeBase;
    std::vector<qint64> pts;
    double duration = 0; // the format's duration in seconds
    QString error;
};

inline bool HaveFfmpeg()
{
    return !QStandardPaths::findExecutable(QStringLiteral("ffprobe")).isEmpty() &&
           !QStandardPaths::findExecutable(QStringLiteral("ffmpeg")).isEmpty();
}

inline ProbedMovie Probe(const QString& file)
{
    ProbedMovie movie;
    QProcess ffprobe;
    ffprobe.start(QStringLiteral("ffprobe"), {"-v", "error", "-select_streams", "v:0", "-show_streams", "-show_packets",
                                              "-show_format", "-of", "json", file});
    if (!ffprobe.waitForFinished(30000) || ffprobe.exitCode() != 0) {
        movie.error = QString::fromUtf8(ffprobe.readAllStandardError());
        return movie;
    }
    const QJsonObject root = QJsonDocument::fromJson(ffprobe.readAllStandardOutput()).object();
    const QJsonArray streams = root.value(QStringLiteral("streams")).toArray();
    if (streams.isEmpty())
        return movie;
    const QJsonObject stream = streams.first().toObject();
    movie.codec = stream.value(QStringLiteral("codec_name")).toString();
    movie.width = stream.value(QStringLiteral("width")).toInt();
    movie.height = stream.value(QStringLiteral("height")).toInt();
    movie.timeBase = stream.value(QStringLiteral("time_base")).toString();
    for (const QJsonValue& packet : root.value(QStringLiteral("packets")).toArray())
        movie.pts.push_back(packet.toObject().value(QStringLiteral("pts")).toVariant().toLongLong());
    movie.duration = root.value(QStringLiteral("format")).toObject().value(QStringLiteral("duration")).toString().toDouble();
    movie.ok = true;
    return movie;
}

// Frame times of n frames at fps, in 1/600 s.
inline std::vector<qint64> FrameTimes(int n, int fps)
{
    std::vector<qint64> times;
    for (int i = 1; i <= n; ++i)
        times.push_back(i == 1 ? 0 : qint64(600.0 / fps * (i - 1)));
    return times;
}

// A picture that changes with seed, so the encoder has something to do.
inline QImage TestPicture(int width, int height, int seed, QImage::Format format = QImage::Format_RGB888)
{
    QImage picture(width, height, format);
    picture.fill(QColor::fromHsv((seed * 37) % 360, 200, 200));
    QPainter painter(&picture);
    painter.fillRect((seed * 13) % std::max(1, width - 10), height / 3, 10, 10, Qt::white);
    return picture;
}

// The day folder of a stream's movie begun at `when`.
inline QString DayFolder(const QString& root, const QString& stream, const QDateTime& when)
{
    return root + QLatin1Char('/') + stream + QLatin1Char('/') + RecordingsLayout::DayFolderName(when.date());
}

// Files under a folder, relative to it, sorted.
inline QStringList FilesUnder(const QString& folder)
{
    QStringList files;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext())
        files << QDir(folder).relativeFilePath(it.next());
    files.sort();
    return files;
}

// A camera whose current picture and pre-roll ring the test sets.
class PictureCamera : public TestCamera
{
public:
    using TestCamera::TestCamera;
    static std::shared_ptr<PictureCamera> Make(const QString& name)
    {
        return TestCamera::CreateAs<PictureCamera>(TestCamera::Record(name));
    }
    QImage current;
    std::vector<QImage> ring;
    QImage GetImage(double) override { return current; }
    std::vector<QImage> getPreRollImages(int32_t) override { return ring; }
};

// Recordings under a temporary root, the settings tree, a fake server to see the unit commands.
class RecordingTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        link_ = std::make_unique<LinkHarness>();
        ASSERT_TRUE(temp_.isValid());
        root_ = temp_.path() + QStringLiteral("/movies");
        Globals::AutoCaptureRootFolder = root_.toStdString();
        ResetRecording();
    }
    void TearDown() override
    {
        ResetRecording();
        link_.reset();
        DrainDeferredDeletes();
    }
    static void ResetRecording()
    {
        MovieCapture::ActiveCaptures.clear();
        MovieCapture::CompleteAllMovies(); // closes the open movies; nothing waits to restart
    }
    FakeTessavaneServer& server() { return link_->server; }
    LinkHarness& link() { return *link_; }
    QString root_;
    QTemporaryDir temp_;
    std::unique_ptr<LinkHarness> link_;
};
