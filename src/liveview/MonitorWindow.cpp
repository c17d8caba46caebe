#include "liveview/MonitorWindow.h"

#include "app/App.h"
#include "app/GlobalsUtilities.h"
#include "app/Menus.h"
#include "drivers/common/JPEGCodec.h"
#include "link/TessavaneTargetModule.h"
#include "liveview/FrameOverlays.h"
#include "liveview/PictureManipulationClient.h"
#include "recording/MovieCapture.h"
#include "recording/cCaptureMovie.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QLabel>
#include <QLocale>
#include <QPainter>
#include <QStyle>

#include <algorithm>
#include <functional>

namespace {

class cCanvas : public QWidget
{
public:
    cCanvas(QWidget* parent, std::function<void(QPainter&)> paint) : QWidget(parent), paint_(std::move(paint)) {}

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter g(this);
        paint_(g);
    }

private:
    std::function<void(QPainter&)> paint_;
};

constexpr int kMinWidth = 568;
constexpr int kMinHeight = 400;
constexpr int kBottomBar = 22;

} // namespace

MonitorWindow::MonitorWindow(QWidget* parent) : QWidget(parent, Qt::Window)
{
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::CustomizeWindowHint);
    setWindowTitle(QStringLiteral("Monitor:"));
    setMinimumSize(kMinWidth, kMinHeight);
    setMaximumSize(32000, 32000);
    resize(kMinWidth, 402);
    imageCanvas = new cCanvas(this, [this](QPainter& g) { paintCanvas(g); });
    ImageInfoLabel = new QLabel(this);
    ImageInfoLabel->setAlignment(Qt::AlignCenter);
    QFont small = ImageInfoLabel->font();
    small.setPointSize(10);
    ImageInfoLabel->setFont(small);
    ImageInfoLabel->setStyleSheet(QStringLiteral("color: rgb(51, 51, 51);"));
    Menus::AddMenuHandler(this, QStringLiteral("FileClose"), [this] { return HandleMenuItem(QStringLiteral("FileClose")); });
    show();
}

QString MonitorWindow::boundsKey() const
{
    return QStringLiteral("ViewWindow") + QString::number(StreamIndex) + QStringLiteral("Bounds");
}

void MonitorWindow::Setup(int32_t index, const CXMLRef& record)
{
    MyXML = record;
    StreamIndex = index;
    settingUp = true;
    MyXML->GetWindowBounds(boundsKey(), this);
    settingUp = false;
}

void MonitorWindow::SetImage(const QImage& picture, bool)
{
    CurrentImage = picture;
    if (picture.isNull())
        return;
    if (firstUpdate) {
        firstUpdate = false;
        const int w = std::min(std::max(picture.width() + 10, minimumWidth()), 1024);
        const int h = std::min(std::max(picture.height() + 10, minimumHeight()) + 20, 1024);
        if (w != width() || h != height())
            resize(w, h);
    }
    imageCanvas->update();
}

void MonitorWindow::processingImmediateRefresh()
{
    if (unprocessedData.isEmpty() && unprocessedImage.isNull())
        return;
    const auto device = ParentDevice.lock();
    QVariantMap stats;
    QImage picture;
    if (!unprocessedData.isEmpty()) {
        stats.insert(QStringLiteral("origsize"), int32_t(unprocessedData.size()));
        picture = PictureManipulation::DoPictureManipulation(unprocessedData, QImage(), StreamIndex, device.get(), &stats,
                                                             localWorkBuffer);
    } else {
        picture = PictureManipulation::DoPictureManipulation(QByteArray(), unprocessedImage, StreamIndex, device.get(),
                                                             &stats, localWorkBuffer);
    }
    if (!picture.isNull() && !TessavaneTargetModule::TessavaneIsLocalConnection && MyXML) {
        cJPEGCodec codec;
        const int quality = MyXML->GetIntegerValue(QStringLiteral("ReEncodeQuality") + QString::number(StreamIndex), 40);
        stats.insert(QStringLiteral("finalsize"), int32_t(codec.Encode(picture, quality).size()));
    }
    SetImage(picture, true);
    loadProfileData(&stats);
}

void MonitorWindow::loadProfileData(const QVariantMap* stats)
{
    if (!stats)
        return;
    QString text;
    if (stats->contains(QStringLiteral("origsize")))
        text += QStringLiteral("original size: ")
                + Globals::formatDiskSpace(stats->value(QStringLiteral("origsize")).toDouble());
    if (stats->contains(QStringLiteral("finalsize")))
        text += QStringLiteral(" processed: ")
                + Globals::formatDiskSpace(stats->value(QStringLiteral("finalsize")).toDouble());
    if (stats->contains(QStringLiteral("total")))
        text += QStringLiteral(" render time: ")
                + QLocale::system().toString(qint64(stats->value(QStringLiteral("total")).toDouble() / 1000))
                + QStringLiteral("ms");
    ImageInfoLabel->setText(text);
}

void MonitorWindow::paintCanvas(QPainter& g)
{
    const QSize area = imageCanvas->size();
    if (CurrentImage.isNull()) {
        const QPixmap caution = style()->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(32, 32);
        g.drawPixmap(area.width() / 2 - 16, area.height() / 2 - 16, 32, 32, caution);
        return;
    }
    g.setRenderHint(QPainter::Antialiasing);
    g.setPen(Qt::NoPen);
    g.setBrush(QColor(68, 68, 68));
    g.drawRoundedRect(QRect(QPoint(0, 0), area), 2.5, 2.5);
    g.setPen(QPen(QColor(170, 170, 170), 3));
    g.setBrush(Qt::NoBrush);
    g.drawRoundedRect(QRectF(1.5, 1.5, area.width() - 3, area.height() - 3), 2.5, 2.5);
    Globals::DrawScaled(g, area, CurrentImage);
    if (const auto device = ParentDevice.lock()) {
        int32_t index = StreamIndex;
        const QString name = device->GetStreamName(StreamIndex, index);
        if (const auto movie = MovieCapture::GetMovieByName(QStringLiteral("auto_") + name))
            PictureManipulation::AddRecordIndicator(g, area, movie->endDate);
    }
}

void MonitorWindow::storeBounds()
{
    if (MyXML && !settingUp && isVisible())
        MyXML->SetWindowBounds(boundsKey(), this);
}

void MonitorWindow::moveEvent(QMoveEvent* event)
{
    QWidget::moveEvent(event);
    storeBounds();
}

void MonitorWindow::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // The picture area reaches down to the bottom bar.
    imageCanvas->setGeometry(0, 0, width(), std::max(0, height() - kBottomBar));
    ImageInfoLabel->setGeometry(180, height() - 21, std::max(0, width() - 200), 20);
    storeBounds();
}

void MonitorWindow::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (!opened_) {
        opened_ = true;
        Globals::VerifyWindowPosition(this);
    }
}

bool MonitorWindow::HandleMenuItem(const QString& itemName)
{
    if (itemName.compare(QLatin1String("FileClose"), Qt::CaseInsensitive) == 0) {
        close();
        return true;
    }
    return false;
}

void MonitorWindow::closeEvent(QCloseEvent* event)
{
    event->accept();
    if (closed_)
        return;
    closed_ = true;
    if (!AppQuitting())
        if (const auto device = ParentDevice.lock())
            device->MonitorWindowClosed(StreamIndex);
    Globals::forceRelease(this);
}
