/*
 * Lists the cameras that have an address to poll and carries the user's edits to their records and
 * log scanners. buildList refills the table on each activation and keeps rowTags_ parallel to it,
 * so a row number leads back to its camera. User edits arrive through the list's signals, are
 * written to the camera's settings container and start, stop or reset a scanner. Reports from
 * scanners come the other way: rowOf finds the row by camera and setText writes the cell with the
 * list's signals blocked, so they are not taken for user edits.
 */
#include "motion/FoscamMotionWindow.h"

#include "base/Exceptions.h"
#include "app/Globals.h"
#include "app/GlobalsUtilities.h"
#include "app/Menus.h"
#include "app/Preferences.h"
#include "motion/FoscamScanners.h"
#include "motion/MotionSensingSupport.h"
#include "motion/MotionUnits.h"
#include "motion/cFoscamLogScanner.h"
#include "settings/TextForms.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QHeaderView>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QSignalBlocker>
#include <QStyledItemDelegate>
#include <QTableWidget>
#include <QVBoxLayout>

#include <algorithm>

namespace {

const QString Explanation = QStringLiteral(
    "Recent Foscam firmware in some models support motion sensing and sound sensing alerts. The firmware is "
    "limited to sending an email or uploading an image to FTP. Orlamere can receive those same events and create "
    "units in Tessavane to attach scripts to them. If it's not a foscam camera or if it's firmware is "
    "incompatible an error will be displayed in the status field. The unit in Tessavane is created automatically "
    "upon the first motion or sound event reception.");

// Name of the settings container inside a camera's record. loadFoscamMotionSensors reads the same
// name at start-up, so the two must stay equal.
const QString FoscamKey = QStringLiteral("foscamMotion");

// Shades every other row, draws the alarm cells as coloured badges and the list's only grid lines: a thin
// solid vertical one at the right of each cell, none between rows.
class CamListDelegate : public QStyledItemDelegate
{
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        // The cell goes first, since its background would otherwise cover the grid line.
        paintCell(painter, option, index);
        const QWidget* view = option.widget;
        const QStyle* style = view ? view->style() : QApplication::style();
        // A style hint is a plain int, here holding a packed colour, so it is turned back into a
        // QRgb.
        const QColor grid = QColor::fromRgba(QRgb(style->styleHint(QStyle::SH_Table_GridLineColor, &option, view)));
        painter->save();
        // Without antialiasing, the zero-width pen gives a crisp line one pixel wide.
        painter->setRenderHint(QPainter::Antialiasing, false);
        painter->setPen(QPen(grid, 0, Qt::SolidLine));
        painter->drawLine(option.rect.topRight(), option.rect.bottomRight());
        painter->restore();
    }

private:
    void paintCell(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
    {
        const bool selected = option.state & QStyle::State_Selected;
        // The shade is filled here, ahead of both branches, because a badge leaves the edges of
        // its cell uncovered. Selected rows are not shaded.
        if (!selected && index.row() % 2 == 1)
            painter->fillRect(option.rect, QColor(0xDD, 0xDD, 0xDF));
        const QString text = index.data().toString();
        // Column and text must both match, so a camera that happens to be named MOTION is still
        // drawn as ordinary text.
        const bool alarm = (index.column() == FoscamMotionWindow::MotionColumn && text == QLatin1String("MOTION")) ||
                           (index.column() == FoscamMotionWindow::SoundColumn && text == QLatin1String("SOUND"));
        const bool safe = (index.column() == FoscamMotionWindow::MotionColumn ||
                           index.column() == FoscamMotionWindow::SoundColumn) &&
                          text == QLatin1String("safe");
        if (!alarm && !safe) {
            QStyleOptionViewItem plain(option);
            if (!selected && index.row() % 2 == 1)
                plain.backgroundBrush = QBrush(QColor(0xDD, 0xDD, 0xDF));
            QStyledItemDelegate::paint(painter, plain, index);
            return;
        }
        const QRect cell = option.rect;
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        QPainterPath badge;
        // The badge stops short of the grid line: a cell at x 100 and 75 wide gets a badge from
        // 102 to 169, leaving 2 pixels on the left and 6 on the right.
        badge.addRoundedRect(QRectF(cell.x() + 2, cell.y(), cell.width() - 8, cell.height() - 1), 2.5, 2.5);
        painter->fillPath(badge, alarm ? QColor(0xFF, 0x77, 0x77) : QColor(0x77, 0xFF, 0x77));
        QFont font = option.font;
        font.setBold(alarm);
        painter->setFont(font);
        painter->setPen(option.palette.color(QPalette::Text));
        // Measured with the font that is drawn, since bold alarm text is wider. In a cell at x 100
        // and 75 wide, a text of 40 pixels starts at 100 + 37 - 20 - 1 = 116. The y passed to
        // drawText is the baseline, 4 pixels above the cell's lower edge.
        const int textWidth = QFontMetrics(font).horizontalAdvance(text);
        painter->drawText(cell.x() + cell.width() / 2 - textWidth / 2 - 1, cell.y() + cell.height() - 4, text);
        painter->restore();
    }
};

// Restores the flag however the rebuild ends, so a failed rebuild never leaves the list ignoring actions.
struct SettingUpGuard
{
    explicit SettingUpGuard(bool& flag) : flag_(flag) { flag_ = true; }
    // Writes false, not the earlier value, so an inner guard on the same flag would end the outer
    // one's protection early.
    ~SettingUpGuard() { flag_ = false; }
    bool& flag_;
};

} // namespace

FoscamMotionWindow::FoscamMotionWindow()
{
    // Qt deletes the window once a close is accepted, so it has to be created with new.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QStringLiteral("Foscam Motion Sensing"));
    setWindowFlags(Qt::Window | Qt::WindowCloseButtonHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowMaximizeButtonHint);
    resize(600, 355);
    setMinimumSize(64, 64);
    setMaximumSize(32000, 32000);

    label_ = new QLabel(Explanation, this);
    label_->setObjectName(QStringLiteral("Label1"));
    label_->setWordWrap(true);
    label_->setTextInteractionFlags(Qt::NoTextInteraction);
    QFont font = label_->font();
    font.setPointSize(11);
    label_->setFont(font);

    list_ = new QTableWidget(0, 5, this);
    list_->setObjectName(QStringLiteral("camList"));
    // Must come before the connections below: it installs the delegate whose closeEditor signal is
    // used, and its own changes to the list then reach no handler.
    camList_Open();

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(label_);
    layout->addWidget(list_, 1);
    setTabOrder(label_, list_);

    // Fires for a toggled check box and for a committed port edit alike; camList_CellAction tells
    // them apart by reading the row, not the column.
    connect(list_, &QTableWidget::itemChanged, this, [this](QTableWidgetItem* item) {
        camList_CellAction(item->row(), item->column());
    });
    // Also fires when an edit is cancelled; the port cell then still holds its old text, which is
    // simply stored again.
    connect(list_->itemDelegate(), &QAbstractItemDelegate::closeEditor, this, [this] {
        camList_CellLostFocus(list_->currentRow(), list_->currentColumn());
    });
    Menus::AddMenuHandler(this, QStringLiteral("FileClose"), [this] { return _FileClose_Action(); });

    Event_Open();
    // The list is still empty here. The activation that follows showing the window makes event()
    // call buildList.
    show();
}

void FoscamMotionWindow::camList_Open()
{
    list_->setHorizontalHeaderLabels({QStringLiteral("Enable:"), QStringLiteral("Name:"), QStringLiteral("Port:"),
                                      QStringLiteral("Motion:"), QStringLiteral("Sound:")});
    list_->verticalHeader()->hide();
    // Fixed widths; "*" takes what is left.
    QHeaderView* header = list_->horizontalHeader();
    header->setSectionResizeMode(QHeaderView::Fixed);
    // One entry per column in the order of the Column enum; the fixed ones add up to 100 + 3 * 75
    // = 325 pixels before the status column is widened.
    const QStringList widths = QStringLiteral("100,*,75,75,75").split(QLatin1Char(','));
    for (int column = 0; column < widths.size(); ++column) {
        if (widths[column] == QLatin1String("*"))
            header->setSectionResizeMode(column, QHeaderView::Stretch);
        else
            list_->setColumnWidth(column, widths[column].toInt());
    }
    // The status column widens, where its fonts need it, to show the widest status whole beside its box.
    QStyleOptionViewItem option;
    // Takes the list's font and metrics, on which the measured widths depend. The check indicator
    // is included because the box shares the cell with the text.
    option.initFrom(list_);
    option.features = QStyleOptionViewItem::HasCheckIndicator | QStyleOptionViewItem::HasDisplay;
    option.checkState = Qt::Checked;
    option.displayAlignment = Qt::AlignLeft | Qt::AlignVCenter;
    int statusWidth = list_->columnWidth(EnableColumn);
    const QStringList statuses =
        cFoscamLogScanner::NamedStatusTexts() << QStringLiteral("trying") << QStringLiteral("http: 000");
    for (const QString& status : statuses) {
        option.text = status;
        const QSize need = list_->style()->sizeFromContents(QStyle::CT_ItemViewItem, &option, QSize(), list_);
        // Starting from the configured width, this can only widen: needs of 92 and 118 turn 100
        // into 118.
        statusWidth = std::max(statusWidth, need.width());
    }
    list_->setColumnWidth(EnableColumn, statusWidth);
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->setSelectionBehavior(QAbstractItemView::SelectRows);
    // These triggers cover the whole table; the item flags set in buildList are what limit editing
    // to the port column.
    list_->setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed |
                           QAbstractItemView::SelectedClicked);
    list_->setDragEnabled(false);
    list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    list_->setShowGrid(false); // the delegate draws the vertical lines; rows have none between them
    list_->verticalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    // The list does not take ownership of a delegate set this way, so it is made the delegate's
    // parent.
    list_->setItemDelegate(new CamListDelegate(list_));
}

void FoscamMotionWindow::Event_Open()
{
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->geometry();
        // Integer halves: on a 1920 by 1080 screen a 600 by 355 window moves to 960 - 300 = 660
        // and 540 - 177 = 363. Without a screen the window is left where it is.
        move(area.width() / 2 - width() / 2, area.height() / 2 - height() / 2);
    }
}

bool FoscamMotionWindow::event(QEvent* e)
{
    // Each activation shows the registry as it is now.
    if (e->type() == QEvent::WindowActivate)
        buildList();
    return QWidget::event(e);
}

CamRef FoscamMotionWindow::RowCamera(int row) const
{
    // Null for a row outside the list, such as the -1 that currentRow() gives without a current
    // cell, and for a camera that has gone since the list was built. Callers must test the result.
    return row >= 0 && size_t(row) < rowTags_.size() ? rowTags_[size_t(row)].lock() : nullptr;
}

void FoscamMotionWindow::setText(int row, int column, const QString& text)
{
    // Text the program writes is no cell action of the user.
    const QSignalBlocker blocker(list_);
    if (QTableWidgetItem* item = list_->item(row, column))
        item->setText(text);
    list_->viewport()->update();
}

void FoscamMotionWindow::showAlarms(int row, const cFoscamLogScanner& scanner)
{
    // While either error is set the alarm flags say nothing current about the camera, so both
    // cells are emptied instead of claiming a state.
    if (scanner.lastSocketError != 0 || scanner.LastErrorCode() != 0) {
        setText(row, MotionColumn, QString());
        setText(row, SoundColumn, QString());
        return;
    }
    setText(row, MotionColumn, scanner.MotionDetected ? QStringLiteral("MOTION") : QStringLiteral("safe"));
    setText(row, SoundColumn, scanner.SoundDetected ? QStringLiteral("SOUND") : QStringLiteral("safe"));
}

void FoscamMotionWindow::buildList()
{
    const QSignalBlocker blocker(list_);
    list_->setRowCount(0);
    // Cleared together with the rows: entry i of rowTags_ has to be the camera of row i.
    rowTags_.clear();
    SettingUpGuard guard(settingUP);
    // A copy, so the walk does not depend on the registry staying unchanged meanwhile.
    const auto cameras = Globals::CamIndexByID;
    for (const auto& [id, camera] : cameras) {
        if (!camera || MotionSensingSupport::AddressSourceOf(*camera) == MotionSensingSupport::AddressSource::None)
            continue;
        const CXMLRef record = camera->GetXML();
        if (!record)
            throw NilObjectException(QStringLiteral("camera without a record"));
        const int row = list_->rowCount();
        list_->insertRow(row);
        // Pushed directly after the row is inserted, and skipped cameras get neither, which keeps
        // row numbers and tags in step.
        rowTags_.push_back(camera);

        auto* enable = new QTableWidgetItem;
        enable->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable);
        // The state must be set even when off, as Qt draws no check box for an item without one.
        enable->setCheckState(Qt::Unchecked);
        auto* name = new QTableWidgetItem;
        name->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
        auto* port = new QTableWidgetItem;
        port->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsEditable);
        auto* motion = new QTableWidgetItem;
        motion->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
        motion->setTextAlignment(Qt::AlignCenter);
        // Copies the flags and the centring as well, so it has to follow the lines that set them.
        auto* sound = new QTableWidgetItem(*motion);
        list_->setItem(row, EnableColumn, enable);
        list_->setItem(row, NameColumn, name);
        list_->setItem(row, PortColumn, port);
        list_->setItem(row, MotionColumn, motion);
        list_->setItem(row, SoundColumn, sound);

        // The port shown comes from one of three places: 88 for a camera without a settings
        // container, the stored foscamPort when there is one, otherwise the port derived from the
        // camera's own address.
        int32_t portNumber = 88;
        if (record->GetContainerCount(FoscamKey) >= 1) {
            const CXMLRef settings = record->GetContainer(FoscamKey, 1);
            if (settings->GetBooleanValue(QStringLiteral("FoscamMotion"))) {
                enable->setCheckState(Qt::Checked);
                const double uniqueID = record->GetDoubleValue(QStringLiteral("UniqueID"));
                // Scanners are registered under the camera's UniqueID, so the lookup uses that and
                // not the key of the camera registry. A camera switched on without a scanner shows
                // a ticked box and no status.
                const auto found = MotionSensingSupport::gFoscamMotionScanners.find(uniqueID);
                if (found != MotionSensingSupport::gFoscamMotionScanners.end() && found->second) {
                    enable->setText(found->second->getStatus());
                    if (found->second->LastErrorCode() == 0) {
                        motion->setText(found->second->MotionDetected ? QStringLiteral("MOTION") : QStringLiteral("safe"));
                        sound->setText(found->second->SoundDetected ? QStringLiteral("SOUND") : QStringLiteral("safe"));
                    }
                }
            }
            if (settings->ObjectExists(QStringLiteral("foscamPort"))) {
                portNumber = settings->GetIntegerValue(QStringLiteral("foscamPort"));
            } else {
                // Only the port is wanted here; the host is filled because the call returns both.
                QString host;
                portNumber = 0;
                MotionSensingSupport::getFoscamPortAndAddressFromCam(camera, host, portNumber);
            }
        }
        port->setText(QString::number(portNumber));
        name->setText(MotionUnits::StreamName0(*camera));
    }
}

// Brings the stored settings and the scanner in line with the row as it now stands. Ticking the
// box creates a scanner, clearing it removes the scanner, and a port edit on a ticked row only
// updates the stored port, leaving the running scanner to camList_CellLostFocus.
void FoscamMotionWindow::camList_CellAction(int row, int /*column*/)
{
    if (settingUP)
        return;
    const CamRef camera = RowCamera(row);
    if (!camera)
        return;
    const bool enabled = list_->item(row, EnableColumn)->checkState() == Qt::Checked;
    const CXMLRef record = camera->GetXML();
    if (!record)
        throw NilObjectException(QStringLiteral("camera without a record"));
    const double id = record->GetDoubleValue(QStringLiteral("UniqueID"));
    auto& scanners = MotionSensingSupport::gFoscamMotionScanners;
    if (enabled) {
        // The first container has index 1. It is missing until a camera is first switched on or
        // its port is edited, and is then created.
        CXMLRef settings = record->GetContainer(FoscamKey, 1);
        if (!settings) {
            settings = CXML::Create(FoscamKey);
            record->InsertContainer(settings);
        }
        // Port and switch are written before loadFromXML is called below, since the new scanner is
        // given this same container.
        settings->SetIntegervalue(QStringLiteral("foscamPort"), TextForms::LeadingInt32(list_->item(row, PortColumn)->text()));
        settings->SetBooleanValue(QStringLiteral("FoscamMotion"), true);
        // Keeps one scanner per camera: this branch also runs when only the port of a ticked row
        // was changed.
        if (!scanners.count(id)) {
            cFoscamLogScanner::Create()->loadFromXML(settings, id);
            setText(row, EnableColumn, QStringLiteral("trying"));
        }
    } else {
        if (const auto found = scanners.find(id); found != scanners.end() && found->second) {
            // A copy of the pointer keeps the scanner alive until delete_() returns, even if that
            // call takes it out of the registry.
            const auto scanner = found->second;
            scanner->delete_();
        }
        // The container stays, with only the switch cleared, so the port is still there when
        // monitoring is switched on again.
        if (const CXMLRef settings = record->GetContainer(FoscamKey, 1))
            settings->SetBooleanValue(QStringLiteral("FoscamMotion"), false);
        setText(row, EnableColumn, QString());
    }
    Globals::SavePreferences();
    // Whatever the alarm cells showed belongs to the previous state; they stay empty until a
    // scanner reports or the list is rebuilt.
    setText(row, MotionColumn, QString());
    setText(row, SoundColumn, QString());
}

// Runs when a cell editor closes, after camList_CellAction if the text was changed. It stores the
// port whether or not the row is ticked and keeps a running scanner, setting its firstScan flag
// instead of making a new one. Preferences are not saved here; Event_CancelClose does that when
// the window closes.
void FoscamMotionWindow::camList_CellLostFocus(int row, int column)
{
    if (column != PortColumn)
        return;
    const CamRef camera = RowCamera(row);
    if (!camera)
        return;
    const bool enabled = list_->item(row, EnableColumn)->checkState() == Qt::Checked;
    const CXMLRef record = camera->GetXML();
    if (!record)
        throw NilObjectException(QStringLiteral("camera without a record"));
    CXMLRef settings = record->GetContainer(FoscamKey, 1);
    if (!settings) {
        settings = CXML::Create(FoscamKey);
        record->InsertContainer(settings);
    }
    const int32_t port = TextForms::LeadingInt32(list_->item(row, PortColumn)->text());
    settings->SetIntegervalue(QStringLiteral("foscamPort"), port);
    settings->SetBooleanValue(QStringLiteral("FoscamMotion"), enabled);
    const auto found = MotionSensingSupport::gFoscamMotionScanners.find(record->GetDoubleValue(QStringLiteral("UniqueID")));
    if (found != MotionSensingSupport::gFoscamMotionScanners.end() && found->second)
        found->second->firstScan = true;
    if (enabled)
        setText(row, EnableColumn, QStringLiteral("trying"));
    setText(row, MotionColumn, QString());
    setText(row, SoundColumn, QString());
    // Shows the number that was stored, so typed text that is not purely a number does not remain
    // in the cell.
    setText(row, PortColumn, QString::number(port));
}

int FoscamMotionWindow::rowOf(cFoscamLogScanner& scanner) const
{
    const CamRef camera = scanner.parentStream.lock();
    if (!camera)
        return -1;
    // Compares cameras, not row numbers, because a rebuild can move a camera to another row. The
    // camera is not null here, so a tag whose camera has gone cannot match.
    for (size_t row = 0; row < rowTags_.size(); ++row)
        if (rowTags_[row].lock() == camera)
            return int(row);
    return -1;
}

void FoscamMotionWindow::refreshState(cFoscamLogScanner& scanner)
{
    const int row = rowOf(scanner);
    if (row < 0)
        return;
    setText(row, EnableColumn, scanner.getStatus());
    // A camera back from an error shows its alarms again at once.
    showAlarms(row, scanner);
}

void FoscamMotionWindow::showMotion(cFoscamLogScanner& scanner, bool on)
{
    const int row = rowOf(scanner);
    // Touches its own cell only, so a sound alarm on show is left standing; showSound does the
    // same for its column.
    if (row >= 0)
        setText(row, MotionColumn, on ? QStringLiteral("MOTION") : QStringLiteral("safe"));
}

void FoscamMotionWindow::showSound(cFoscamLogScanner& scanner, bool on)
{
    const int row = rowOf(scanner);
    if (row >= 0)
        setText(row, SoundColumn, on ? QStringLiteral("SOUND") : QStringLiteral("safe"));
}

bool FoscamMotionWindow::_FileClose_Action()
{
    // Goes through close() so that the menu command runs the same clean-up in closeEvent as the
    // window's close button.
    close();
    return true;
}

// Returns true to keep the window open; as written it returns false and the close goes ahead.
bool FoscamMotionWindow::Event_CancelClose()
{
    // The comparison leaves the pointer alone if it already refers to another window.
    if (MotionSensingSupport::gFoscamMotionWindow == this)
        MotionSensingSupport::gFoscamMotionWindow = nullptr;
    Globals::SavePreferences();
    return false;
}

void FoscamMotionWindow::closeEvent(QCloseEvent* event)
{
    if (Event_CancelClose()) {
        event->ignore();
        return;
    }
    event->accept();
    Globals::forceRelease(this);
}
