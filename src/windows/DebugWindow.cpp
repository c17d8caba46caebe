/*
 * Builds a diagnostics window and fills it along two paths. A one-second timer refreshes the link
 * line, the stream list and the movie list, in that order, while the object and memory figures
 * change only when the button runs UpdateDisplay. Both paths read the program's current state and
 * rewrite the widgets, so no refresh depends on an earlier reading. Closing stops the timer before
 * the window is handed over for release, and Instance builds a new window once the old one is
 * destroyed.
 */
#include "windows/DebugWindow.h"

#include "app/Globals.h"
#include "app/GlobalsUtilities.h"
#include "app/iCamInterface.h"
#include "link/TessavaneTargetModule.h"
#include "link/cTessavaneSocket.h"
#include "recording/MovieCapture.h"
#include "recording/cCaptureMovie.h"
#include "base/ObjectCensus.h"
#include "settings/TextForms.h"

#include <QCloseEvent>
#include <QDateTime>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QListWidget>
#include <QLocale>
#include <QPointer>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <map>

namespace {

QLabel* label(const QString& text, QWidget* parent)
{
    auto* l = new QLabel(text, parent);
    return l;
}

QListWidget* list(QWidget* parent)
{
    auto* l = new QListWidget(parent);
    l->setSelectionMode(QAbstractItemView::SingleSelection);
    l->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    return l;
}

} // namespace

DebugWindow::DebugWindow()
{
    setWindowTitle(QStringLiteral("Runtime Debugger"));
    // CustomizeWindowHint switches off the platform's default title bar set, so just the buttons
    // named here are asked for.
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowMaximizeButtonHint | Qt::CustomizeWindowHint);
    setMinimumSize(64, 64);
    setMaximumSize(32000, 32000);
    QFont f = font();
    f.setPointSize(12);
    setFont(f);

    StaticText1 = label(QStringLiteral("Object Count:"), this);
    fastTimeLabel = label(QStringLiteral("fast:"), this);
    slowTimeLabel = label(QStringLiteral("slow"), this);
    StaticText2 = label(QStringLiteral("Memory Used:"), this);
    Label1 = label(QStringLiteral("Tessavane Pipe Buffer:"), this);
    buffSizeLabel = label(QStringLiteral("0k"), this);
    streamingLabel = label(QStringLiteral("Streaming"), this);
    streamingLabel->setAlignment(Qt::AlignCenter);
    recordingLabel = label(QStringLiteral("Recording"), this);
    recordingLabel->setAlignment(Qt::AlignCenter);
    StreamingListbox = list(this);
    RecordingListbox = list(this);
    BevelButton1 = new QPushButton(QStringLiteral("Update Memory and Object Counts"), this);
    BevelButton1->setFocusPolicy(Qt::NoFocus);
    // Two columns, count and class name. The table starts without rows and stays empty until the
    // first click on the button.
    ListBox1 = new QTableWidget(0, 2, this);
    ListBox1->horizontalHeader()->hide();
    ListBox1->verticalHeader()->hide();
    ListBox1->horizontalHeader()->setStretchLastSection(true);
    ListBox1->setSelectionMode(QAbstractItemView::SingleSelection);
    ListBox1->setSelectionBehavior(QAbstractItemView::SelectRows);
    ListBox1->setEditTriggers(QAbstractItemView::NoEditTriggers);
    ListBox1->setShowGrid(false);
    ListBox1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);

    // Laid out so the census list grows with the window both ways, the buffer line widens, and the button
    // keeps its distance to the lower right corner.
    auto* top = new QVBoxLayout(this);
    auto* counts = new QHBoxLayout;
    counts->addWidget(StaticText1);
    counts->addWidget(fastTimeLabel);
    counts->addWidget(slowTimeLabel);
    counts->addStretch();
    top->addLayout(counts);
    top->addWidget(StaticText2);
    auto* pipe = new QHBoxLayout;
    pipe->addWidget(Label1);
    pipe->addWidget(buffSizeLabel, 1);
    top->addLayout(pipe);
    auto* lists = new QGridLayout;
    lists->addWidget(streamingLabel, 0, 0);
    lists->addWidget(recordingLabel, 0, 1);
    lists->addWidget(StreamingListbox, 1, 0);
    lists->addWidget(RecordingListbox, 1, 1);
    StreamingListbox->setFixedSize(320, 160);
    RecordingListbox->setFixedSize(320, 160);
    // An empty third column takes the spare width, so the two fixed-size lists stay together at
    // the left.
    lists->setColumnStretch(2, 1);
    top->addLayout(lists);
    auto* button = new QHBoxLayout;
    button->addStretch();
    button->addWidget(BevelButton1);
    top->addLayout(button);
    top->addWidget(ListBox1, 1);
    resize(690, 670);

    connect(BevelButton1, &QPushButton::clicked, this, [this] { UpdateDisplay(); });
    Timer1 = new QTimer(this);
    Timer1->setInterval(1000);
    connect(Timer1, &QTimer::timeout, this, [this] { Timer1_Action(); });
    // The first tick comes a second after this, so until then the labels show the texts they were
    // built with.
    Timer1->start();
}

DebugWindow* DebugWindow::Instance()
{
    // QPointer turns null when the window is destroyed; a plain pointer would be left dangling and
    // be returned by the next call.
    static QPointer<DebugWindow> instance;
    if (!instance)
        instance = new DebugWindow;
    return instance;
}

std::function<QDateTime()> DebugWindow::Clock = [] { return QDateTime::currentDateTime(); };

QString DebugWindow::Signed4(int32_t value)
{
    // Widened before the sign is changed, since the lowest int32 has no positive counterpart. The
    // padding applies to the magnitude alone, so -7 gives "-0007" and 12345 stays "12345".
    const qlonglong magnitude = value < 0 ? -qlonglong(value) : qlonglong(value);
    return (value < 0 ? QStringLiteral("-") : QString()) + QStringLiteral("%1").arg(magnitude, 4, 10, QLatin1Char('0'));
}

QString DebugWindow::Padded5(int64_t value)
{
    return QStringLiteral("%1").arg(qlonglong(value), 5, 10, QLatin1Char('0'));
}

void DebugWindow::Timer1_Action()
{
    // A failure ends this refresh where it happened and goes to the application's handler; the timer goes on.
    refreshLink();
    refreshStreams();
    refreshRecordings();
}

void DebugWindow::refreshLink()
{
    const auto& socket = TessavaneTargetModule::TessavaneSocket;
    // Without a socket the line keeps the text it last had.
    if (!socket)
        return;
    // The two buffer figures are divided by 1000, not 1024: 2500 is handed to the formatter as 2.5
    // and followed by "k".
    buffSizeLabel->setText(QStringLiteral("in: ") + Globals::FormatGrouped(double(socket->InCount)) + QStringLiteral(" out: ") +
                           Globals::FormatGrouped(double(socket->outCOunt)) + QStringLiteral(" skipped: ") +
                           QString::number(Globals::SkippedFrames) + QStringLiteral(" sendbuffer: ") +
                           Globals::FormatGrouped(double(socket->BytesLeftToSend()) / 1000.0) + QStringLiteral("k readbuffer: ") +
                           Globals::FormatGrouped(double(socket->BytesAvailable()) / 1000.0) + QStringLiteral("k"));
}

void DebugWindow::refreshStreams()
{
    StreamingListbox->clear();
    // The loop runs over a copy of the ids, so a change to the subscriber set during the camera
    // calls below cannot upset it.
    const std::vector<double> ids(Globals::gStreamSubscribers.begin(), Globals::gStreamSubscribers.end());
    streamingLabel->setText(QStringLiteral("Streaming (") + QString::number(ids.size()) + QStringLiteral(")"));
    for (const double id : ids) {
        const auto it = Globals::CamIndexByID.find(id);
        // A stream the server still subscribes to after its camera went away.
        if (it == Globals::CamIndexByID.end() || !it->second) {
            StreamingListbox->addItem(QStringLiteral("[missing] ") + Globals::FormatStreamID(id));
            continue;
        }
        // GetStreamName takes this as an argument, but the row uses only the returned name.
        int32_t index = 0;
        const QString name = it->second->GetStreamName(id, index);
        const bool enabled = it->second->GetStreamEnabled(id);
        StreamingListbox->addItem((enabled ? QStringLiteral("[enabled] ") : QStringLiteral("[disabled] ")) + name);
    }
}

void DebugWindow::refreshRecordings()
{
    // The vector shares ownership of the movies, so they stay alive while their rows are built.
    // The heading counts its entries before the null ones are skipped and may therefore exceed the
    // number of rows.
    const std::vector<std::shared_ptr<cCaptureMovie>> movies = MovieCapture::OpenMovies();
    recordingLabel->setText(QStringLiteral("active: (") + QString::number(MovieCapture::ActiveCaptures.size()) +
                            QStringLiteral(") movies: (") + QString::number(movies.size()) + QStringLiteral(")"));
    RecordingListbox->clear();
    // Read once, so the rows of one refresh are measured against the same moment.
    const QDateTime now = Clock();
    for (const auto& movie : movies) {
        if (!movie)
            continue;
        QString row = QStringLiteral("[framecount=") + QString::number(movie->FrameCount) + QStringLiteral("]");
        if (movie->ConstantRecording) {
            row += QStringLiteral("[constant] ");
        } else {
            // Whole seconds of each date, as the movie's end was given.
            const int64_t seconds = movie->endDate.isValid() ? now.toSecsSinceEpoch() - movie->endDate.toSecsSinceEpoch() : 0;
            // Seconds are negative before the end and positive after it: an end 12 seconds ahead
            // shows "[-0012]", and a movie without a valid end shows "[0000]". The clamp keeps the
            // narrowing to int32 in range.
            row += QStringLiteral("[") + Signed4(int32_t(std::clamp<int64_t>(seconds, INT32_MIN, INT32_MAX))) +
                   QStringLiteral("] ");
        }
        RecordingListbox->addItem(row + movie->name);
    }
}

void DebugWindow::UpdateDisplay()
{
    // The total and the class rows come from this one reading and so belong together; the memory
    // figure is asked for separately.
    const ObjectCensus::Reading reading = ObjectCensus::Take();
    StaticText1->setText(QStringLiteral("Object Count: ") + QString::number(reading.objects));
    StaticText2->setText(QStringLiteral("Memory Used: ") + Globals::FormatGrouped(ObjectCensus::MemoryInUse()));
    // Class names match without regard to case.
    std::map<QString, std::pair<QString, int64_t>> byName;
    for (const auto& [name, count] : reading.classes) {
        const QString className = QString::fromStdString(name);
        // A new key starts with an empty name and a count of 0, and the empty name marks the first
        // meeting. "Foo" with 3 and "foo" with 2 share one row, which shows 5 and the spelling met
        // first.
        auto& entry = byName[className.toLower()];
        if (entry.first.isEmpty())
            entry.first = className;
        entry.second += count;
    }
    QStringList texts;
    for (const auto& [key, entry] : byName)
        texts << Padded5(entry.second) + QLatin1Char(':') + entry.first;
    // The zero padding makes text order match count order for counts of up to five digits:
    // "00042:B" comes before "00107:A". Equal counts fall back on the name.
    texts.sort();
    // Rows are reused: only the difference in count is added or removed, at the end and the start.
    while (ListBox1->rowCount() < texts.size())
        ListBox1->insertRow(ListBox1->rowCount());
    while (ListBox1->rowCount() > texts.size())
        ListBox1->removeRow(0);
    for (int i = 0; i < texts.size(); ++i) {
        const QStringList parts = texts[i].split(QLatin1Char(':'));
        for (int column = 0; column < 2; ++column) {
            QTableWidgetItem* cell = ListBox1->item(i, column);
            // A freshly inserted row has no items, so they are made on first use; setItem passes
            // them to the table, and later updates only change their text.
            if (!cell) {
                cell = new QTableWidgetItem;
                ListBox1->setItem(i, column, cell);
            }
            cell->setText(parts.value(column));
        }
    }
}

void DebugWindow::closeEvent(QCloseEvent* event)
{
    // Stopped first so that no further tick refreshes a window on its way out. The release comes
    // last, after which nothing here touches the window.
    Timer1->stop();
    event->accept();
    Globals::forceRelease(this);
}
