/*
 * Starts constant recordings for two streams, closes all movies in one call, and checks that both
 * are closed, the active list is empty and Porch has not started recording again.
 */
#include "RecordingSupport.h"

using MovieCaptureTest = RecordingTest;

TEST_F(MovieCaptureTest, CompleteAllMoviesClosesEveryQueuedMovieWithoutANewSegment)
{
    auto camera = CXML::Create(QStringLiteral("Camera"));
    camera->SetBooleanValue(QStringLiteral("RecordAll0"), true);
    const auto porchCamera = PictureCamera::Make(QStringLiteral("Porch"));
    const auto gateCamera = PictureCamera::Make(QStringLiteral("Gate"));
    ASSERT_TRUE(MovieCapture::AutoConstantCapture(QStringLiteral("Porch"), 0, camera, QString(), true));
    ASSERT_TRUE(MovieCapture::AutoConstantCapture(QStringLiteral("Gate"), 0, camera, QString(), true));
    // Taken before the close, since the lookup by name finds nothing afterwards; these shared
    // pointers keep both movies alive so that their closed state can still be read.
    const auto porch = MovieCapture::GetMovieByName(QStringLiteral("auto_Porch"));
    const auto gate = MovieCapture::GetMovieByName(QStringLiteral("auto_Gate"));
    ASSERT_TRUE(porch && gate);

    MovieCapture::CompleteAllMovies();

    EXPECT_TRUE(MovieCapture::ActiveCaptures.empty());
    EXPECT_TRUE(porch->IsClosed());
    EXPECT_TRUE(gate->IsClosed());
    // "RecordAll0" is still set, yet quitting must not begin the next segment.
    EXPECT_FALSE(MovieCapture::GetMovieByName(QStringLiteral("auto_Porch")));
    EXPECT_FALSE(MovieCapture::AmIRecording(QStringLiteral("Porch")));
}
