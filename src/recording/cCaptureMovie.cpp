#include "recording/cCaptureMovie.h"

#include "recording/MovieCapture.h"

cCaptureMovie::cCaptureMovie() : startTime(QDateTime::currentDateTime()) {}

void cCaptureMovie::SetupMovie()
{
    MovieCapture::RegisterMovie(shared_from_this());
}

void cCaptureMovie::AppendFrame(const QImage& frame)
{
    if (!frame.isNull() && !closed_)
        ++FrameCount;
}

void cCaptureMovie::Close(bool noRestart)
{
    if (closed_)
        return;
    closed_ = true;
    const auto keepAlive = MovieCapture::UnregisterMovie(this);
    if (noRestart || !ConstantRecording || !ConstantRecordingParentXML)
        return;
    if (ConstantRecordingParentXML->GetBooleanValue(QStringLiteral("RecordAll")
                                                    + QString::number(ConstantRecordingParentStreamIndex)))
        MovieCapture::AutoConstantCapture(ConstantRecordingParentStreamName, ConstantRecordingParentStreamIndex,
                                          ConstantRecordingParentXML, QString(), true);
}
