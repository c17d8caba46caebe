// Five seconds after start-up continuous recording resumes for the streams whose record asks for it; the
// recordings-folder control shows the root's components and reveals the one clicked.
#include "RecordingSupport.h"

#include "app/App.h"
#include "fixtures/LogCapture.h"
#include "recording/cCaptureFolderPathControl.h"

#include <QElapsedTimer>
#include <QToolButton>

using StartupRecordingTest = RecordingTest;

TEST_F(StartupRecordingTest, ContinuousRecordingResumesFiveSecondsAfterStartUp)
{
    const auto porch = PictureCamera::Make(QStringLiteral("Porch"));
    porch->GetXML()->SetBooleanValue(QStringLiteral("RecordAll0"), true);
    const auto gate = PictureCamera::Make(QStringLiteral("Gate"));
    gate->GetXML()->SetBooleanValue(QStringLiteral("RecordAll0"), false);
    // Four inputs, of which only the third asks to be recorded.
    auto four = TestCamera::Record(QStringLiteral("Server"));
    four->SetBooleanValue(QStringLiteral("RecordAll2"), true);
    const auto server4 = TestCamera::Create(four, 4);

    QElapsedTimer clock;
    clock.start();
    for (const auto& [name, run] : AppLifecycle::StartupSteps(nullptr))
        if (name == QStringLiteral("StartupAutoRecordingTimer"))
            run();
    ASSERT_TRUE(WaitUntil([] { return MovieCapture::GetMovieByName(QStringLiteral("auto_Porch")) != nullptr; }, 8000));
    EXPECT_GE(clock.elapsed(), 4900);
    EXPECT_TRUE(MovieCapture::GetMovieByName(QStringLiteral("auto_Porch"))->ConstantRecording);
    EXPECT_TRUE(MovieCapture::GetMovieByName(QStringLiteral("auto_unnamed test 3")));
    EXPECT_FALSE(MovieCapture::GetMovieByName(QStringLiteral("auto_unnamed test 1")));
    EXPECT_FALSE(MovieCapture::GetMovieByName(QStringLiteral("auto_Gate")));
    EXPECT_EQ(MovieCapture::ActiveCaptures.size(), 2u); // each stream once, however often its camera is listed
    for (const auto& c : {std::static_pointer_cast<TestCamera>(porch), std::static_pointer_cast<TestCamera>(gate), server4})
        c->Delete();
}

TEST(CaptureFolderPathControl, ShowsTheRootAndRevealsTheComponentClicked)
{
    QStringList revealed;
    const auto saved = cCaptureFolderPathControl::Reveal;
    cCaptureFolderPathControl::Reveal = [&](const QString& item) {
        revealed << item;
        return true;
    };
    cCaptureFolderPathControl control(0, 0, 380, 22);
    control.SetFile(QStringLiteral("/srv/movies/orlamere/"));
    EXPECT_EQ(control.Components(), (QStringList{"/", "srv", "movies", "orlamere"}));
    const auto buttons = control.findChildren<QToolButton*>();
    ASSERT_EQ(buttons.size(), 4);
    buttons.last()->click(); // the root itself
    buttons[1]->click();
    control.Event_Action(7); // no component there
    EXPECT_EQ(revealed, (QStringList{"/srv/movies/orlamere", "/srv"}));

    // A new root chosen: the new path, and clicks reveal its components.
    control.SetFile(QStringLiteral("/home/ann/Videos"));
    DrainDeferredDeletes();
    EXPECT_EQ(control.Components(), (QStringList{"/", "home", "ann", "Videos"}));
    control.Event_Action(2);
    EXPECT_EQ(revealed.last(), QStringLiteral("/home/ann"));
    cCaptureFolderPathControl::Reveal = saved;
}
