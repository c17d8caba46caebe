#include "settings/CXML.h"

#include "base/BinaryStream.h"
#include "base/Exceptions.h"
#include "settings/FileExchange.h"
#include "base/LogSink.h"
#include "settings/TextForms.h"
#include "base/WindowPlacement.h"

#include <QApplication>
#include <QPalette>
#include <QRandomGenerator>
#include <QWidget>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

using TextForms::EqualsIgnoringAsciiCase;
using TextForms::FoldAsciiCase;

namespace {

const QByteArray kMagic("Tbdb");
constexpr uint8_t kVersion = 0x41;
constexpr uint8_t kValueRecord = 0x56;     // 'V'
constexpr uint8_t kContainerRecord = 0x4F; // 'O'
constexpr uint8_t kEndMark = 0x45;         // 'E'
const QByteArray kTrue("True");

bool startsWithMagic(const QByteArray& bytes)
{
    return bytes.size() >= 4 && EqualsIgnoringAsciiCase(bytes.constData(), 4, kMagic.constData(), 4);
}

// Whether a stored text is in one of the two encoded forms; if so, *base64 receives the encoded part.
bool encodedPart(const QByteArray& v, QByteArray* base64)
{
    if (v.size() >= 3 && EqualsIgnoringAsciiCase(v.constData(), 2, "en", 2) && v[2] == '\0') {
        *base64 = v.mid(3);
        return true;
    }
    if (v.size() >= 10 && EqualsIgnoringAsciiCase(v.constData(), 5, "en111", 5)
        && EqualsIgnoringAsciiCase(v.constData() + v.size() - 5, 5, "en000", 5)) {
        *base64 = v.mid(5, v.size() - 10);
        return true;
    }
    return false;
}

// A key such as "Password" or "TessavanePassword": its value is never shown.
bool namesPassword(const QByteArray& key)
{
    return FoldAsciiCase(key).contains("password");
}

// The stored text of a value, decoded when it is encoded.
QByteArray decodeStored(const QByteArray& v)
{
    QByteArray base64;
    return encodedPart(v, &base64) ? TextForms::DecodeBase64(base64) : v;
}

// RAII for a POSIX file descriptor.
class FileDescriptor
{
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() { close(); }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    FileDescriptor& operator=(FileDescriptor&& other) noexcept
    {
        if (this != &other) {
            close();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int close()
    {
        int rc = 0;
        if (fd_ >= 0)
            rc = ::close(fd_);
        fd_ = -1;
        return rc;
    }

private:
    int fd_;
};

bool writeAll(int fd, const QByteArray& bytes)
{
    const char* p = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, size_t(left));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += n;
        left -= n;
    }
    return true;
}

bool readUpTo(int fd, char* buffer, qsizetype wanted, qsizetype& got)
{
    got = 0;
    while (got < wanted) {
        const ssize_t n = ::read(fd, buffer + got, size_t(wanted - got));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (n == 0)
            break;
        got += n;
    }
    return true;
}

void syncFolder(const std::filesystem::path& folder)
{
    FileDescriptor dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.valid())
        ::fsync(dir.get());
}

uint64_t microsecondCounter()
{
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000u + uint64_t(ts.tv_nsec) / 1000u;
}

QColor standardTextColor()
{
    if (qobject_cast<QApplication*>(QCoreApplication::instance()))
        return QApplication::palette().color(QPalette::WindowText);
    return QColor(Qt::black);
}

} // namespace

// ---------------------------------------------------------------- node

namespace {

std::atomic<uint64_t> gRevisions{0};

} // namespace

CXML::CXML()
{
    changed();
}

void CXML::changed()
{
    revision_ = gRevisions.fetch_add(1, std::memory_order_relaxed) + 1;
}

CXMLRef CXML::Create(const QString& name)
{
    auto node = std::make_shared<CXML>();
    node->SetName(name);
    return node;
}

int CXML::findKey(const QByteArray& key) const
{
    const auto it = index_.constFind(FoldAsciiCase(key));
    return it == index_.constEnd() ? -1 : it.value();
}

void CXML::reindex()
{
    index_.clear();
    index_.reserve(qsizetype(values_.size()));
    for (size_t i = 0; i < values_.size(); ++i)
        index_.insert(FoldAsciiCase(values_[i].first), int(i));
}

std::optional<QByteArray> CXML::RawValue(const QString& key) const
{
    const int i = findKey(key.toUtf8());
    if (i < 0)
        return std::nullopt;
    return values_[size_t(i)].second;
}

void CXML::SetRawValue(const QByteArray& key, const QByteArray& value)
{
    QByteArray folded = FoldAsciiCase(key);
    const auto it = index_.constFind(folded);
    changed();
    if (it != index_.constEnd()) {
        // The first spelling of the key stays.
        values_[size_t(it.value())].second = value;
        return;
    }
    index_.insert(std::move(folded), int(values_.size()));
    values_.emplace_back(key, value);
}

void CXML::removeObject(const QString& key)
{
    const int i = findKey(key.toUtf8());
    if (i < 0)
        return;
    values_.erase(values_.begin() + i);
    reindex();
    changed();
}

int CXML::childPosition(const QString& name, int32_t number) const
{
    if (number < 1)
        return -1;
    const QByteArray wanted = name.toUtf8();
    int32_t matches = 0;
    for (size_t j = 1; j < containers_.size(); ++j) {
        if (!containers_[j])
            throw NilObjectException();
        if (EqualsIgnoringAsciiCase(containers_[j]->name_, wanted) && ++matches == number)
            return int(j);
    }
    return -1;
}

CXMLRef CXML::GetContainer(const QString& name, int32_t number) const
{
    const int j = childPosition(name, number);
    return j < 0 ? nullptr : containers_[size_t(j)];
}

int32_t CXML::GetContainerCount(const QString& name) const
{
    const QByteArray wanted = name.toUtf8();
    int32_t matches = 0;
    for (size_t j = 1; j < containers_.size(); ++j) {
        if (!containers_[j])
            throw NilObjectException();
        if (EqualsIgnoringAsciiCase(containers_[j]->name_, wanted))
            ++matches;
    }
    return matches;
}

void CXML::InsertContainer(const CXMLRef& child)
{
    if (child)
        containers_.push_back(child);
}

void CXML::removeContainer(const QString& name, int32_t number)
{
    const int j = childPosition(name, number);
    if (j > 0)
        containers_.erase(containers_.begin() + j);
}

void CXML::removeContainer(const CXMLRef& child)
{
    for (size_t j = 1; j < containers_.size(); ++j) {
        if (containers_[j] == child) {
            containers_.erase(containers_.begin() + std::ptrdiff_t(j));
            return;
        }
    }
}

void CXML::ReplaceContainer(const QString& name, int32_t number, const CXMLRef& child)
{
    // Given no node there is nothing to put in the place; the children stay as they are.
    if (!child)
        return;
    const int j = childPosition(name, number);
    if (j > 0)
        containers_[size_t(j)] = child;
}

CXMLRef CXML::Clone() const
{
    auto copy = std::make_shared<CXML>();
    copy->name_ = name_;
    copy->valueBuffer_.assign(valueBuffer_.size(), QString());
    for (size_t i = 1; i < valueBuffer_.size(); ++i)
        copy->valueBuffer_[i] = valueBuffer_[i];
    copy->values_ = values_;
    copy->index_ = index_;
    copy->changed();
    copy->containers_.assign(containers_.size(), nullptr);
    for (size_t j = 1; j < containers_.size(); ++j) {
        if (!containers_[j])
            throw NilObjectException();
        copy->containers_[j] = containers_[j]->Clone();
    }
    return copy;
}

// ---------------------------------------------------------------- scalar values

QString CXML::GetStringValue(const QString& key) const
{
    return GetStringValue(key, QString());
}

QString CXML::GetStringValue(const QString& key, const QString& def) const
{
    const int i = findKey(key.toUtf8());
    if (i < 0)
        return def;
    return QString::fromUtf8(decodeStored(values_[size_t(i)].second));
}

int32_t CXML::GetIntegerValue(const QString& key) const
{
    return GetIntegerValue(key, 0);
}

int32_t CXML::GetIntegerValue(const QString& key, int32_t def) const
{
    const int i = findKey(key.toUtf8());
    return i < 0 ? def : TextForms::LeadingInt32(values_[size_t(i)].second);
}

double CXML::GetDoubleValue(const QString& key) const
{
    return GetDoubleValue(key, 0.0);
}

double CXML::GetDoubleValue(const QString& key, double def) const
{
    const int i = findKey(key.toUtf8());
    return i < 0 ? def : TextForms::LeadingNumber(values_[size_t(i)].second);
}

bool CXML::GetBooleanValue(const QString& key) const
{
    return getBooleanValue(key, false);
}

bool CXML::getBooleanValue(const QString& key, bool def) const
{
    const int i = findKey(key.toUtf8());
    return i < 0 ? def : EqualsIgnoringAsciiCase(values_[size_t(i)].second, kTrue);
}

QDateTime CXML::getDate(const QString& key) const
{
    return getDate(key, QDateTime());
}

QDateTime CXML::getDate(const QString& key, const QDateTime& def) const
{
    const int i = findKey(key.toUtf8());
    if (i < 0)
        return def;
    const QList<QByteArray> parts = values_[size_t(i)].second.split(' ');
    const QList<QByteArray> date = parts.value(0).split('/');
    const QList<QByteArray> time = parts.value(1).split(':');
    auto field = [](const QList<QByteArray>& list, int n) { return TextForms::LeadingInt32(list.value(n)); };
    const QDateTime result = TextForms::MakeLocalDate(field(date, 2), field(date, 0), field(date, 1),
                                                      field(time, 0), field(time, 1), field(time, 2));
    return result.isValid() ? result : def;
}

void CXML::SetStringValue(const QString& key, const QString& value)
{
    SetRawValue(key.toUtf8(), value.toUtf8());
}

void CXML::SetIntegervalue(const QString& key, int32_t value)
{
    SetRawValue(key.toUtf8(), QByteArray::number(value));
}

void CXML::SetDoubleValue(const QString& key, double value)
{
    SetRawValue(key.toUtf8(), TextForms::FormatDouble(value));
}

void CXML::SetBooleanValue(const QString& key, bool value)
{
    SetRawValue(key.toUtf8(), value ? QByteArrayLiteral("True") : QByteArrayLiteral("False"));
}

void CXML::SetDate(const QString& key, const QDateTime& value)
{
    if (value.isNull()) {
        removeObject(key);
        return;
    }
    const QDate d = value.date();
    const QTime t = value.time();
    const QByteArray text = QByteArray::number(d.month()) + '/' + QByteArray::number(d.day()) + '/'
        + QByteArray::number(d.year()) + ' ' + QByteArray::number(t.hour()) + ':'
        + QByteArray::number(t.minute()) + ':' + QByteArray::number(t.second());
    SetRawValue(key.toUtf8(), text);
}

// ---------------------------------------------------------------- further value kinds

void CXML::setEncryptedStringValue(const QString& key, const QString& value)
{
    SetRawValue(key.toUtf8(), QByteArray("en\0", 3) + TextForms::EncodeBase64Lines(value.toUtf8()));
}

int32_t CXML::GetKeyCount() const
{
    return int32_t(values_.size());
}

QString CXML::GetKeyByIndex(int32_t index) const
{
    if (index < 0 || size_t(index) >= values_.size())
        return QString();
    return QString::fromUtf8(values_[size_t(index)].first);
}

void CXML::DeleteObjects()
{
    values_.clear();
    index_.clear();
    changed();
}

bool CXML::ObjectExists(const QString& key) const
{
    return findKey(key.toUtf8()) >= 0;
}

void CXML::SetColorValue(const QString& key, const QColor& color)
{
    const QColor rgb = color.toRgb();
    SetRawValue(key.toUtf8(), QByteArray::number(rgb.red()) + ", " + QByteArray::number(rgb.green()) + ", "
                                  + QByteArray::number(rgb.blue()));
}

QColor CXML::GetColorValue(const QString& key) const
{
    return GetColorValue(key, standardTextColor());
}

QColor CXML::GetColorValue(const QString& key, const QColor& def) const
{
    const QByteArray text = GetStringValue(key).toUtf8();
    if (text.isEmpty())
        return def;
    const QList<QByteArray> fields = text.split(',');
    auto component = [&](int n) { return std::clamp(TextForms::LeadingInt32(fields.value(n)), 0, 255); };
    return QColor(component(0), component(1), component(2));
}

void CXML::SetFile(const QString& key, const std::optional<std::filesystem::path>& file)
{
    if (!file) {
        removeObject(key);
        return;
    }
    const std::filesystem::path absolute = file->is_absolute() ? *file : std::filesystem::absolute(*file);
    SetRawValue(key.toUtf8(), TextForms::EncodeBase64Lines(QByteArray::fromStdString(absolute.string())));
}

std::optional<std::filesystem::path> CXML::GetFile(const QString& key) const
{
    const std::optional<QByteArray> stored = RawValue(key);
    if (!stored)
        return std::nullopt;
    const QByteArray path = TextForms::DecodeBase64(*stored);
    if (path.isEmpty() || path[0] != '/' || path.contains('\0'))
        return std::nullopt;
    return std::filesystem::path(path.toStdString());
}

void CXML::SetBinaryValue(const QString& key, const QByteArray& bytes)
{
    SetRawValue(key.toUtf8(), TextForms::EncodeBase64Lines(bytes));
}

QByteArray CXML::GetBinaryData(const QString& key) const
{
    const int i = findKey(key.toUtf8());
    if (i < 0)
        return QByteArray();
    return TextForms::DecodeBase64(decodeStored(values_[size_t(i)].second));
}

void CXML::InsertValues(const CXML& source)
{
    for (int32_t i = 0; i < source.GetKeyCount(); ++i) {
        const QString key = source.GetKeyByIndex(i);
        SetStringValue(key, source.GetStringValue(key));
    }
}

void CXML::Release()
{
    for (size_t j = 1; j < containers_.size(); ++j) {
        if (containers_[j]) {
            containers_[j]->Release();
            containers_[j].reset();
        }
    }
}

void CXML::CopyInto() {}

uint64_t CXML::GetUInt64Value(const QString& key) const
{
    return GetUInt64Value(key, 0);
}

uint64_t CXML::GetUInt64Value(const QString& key, uint64_t def) const
{
    const std::optional<QByteArray> stored = RawValue(key);
    if (!stored)
        return def;
    const double v = TextForms::LeadingNumber(*stored);
    if (!(v > 0))
        return 0;
    if (v >= 18446744073709551616.0)
        return std::numeric_limits<uint64_t>::max();
    return uint64_t(v);
}

namespace {

// The window's bounds text: left and top, and its width and height when it can be resized.
QByteArray WindowBoundsText(const QWidget* window)
{
    // A maximised window keeps the bounds it returns to.
    const QRect r = window->isMaximized() && window->normalGeometry().isValid() ? window->normalGeometry()
                                                                               : window->geometry();
    QByteArray text = QByteArray::number(r.left()) + ", " + QByteArray::number(r.top());
    // A window of fixed size has nothing to restore but its place.
    if (window->minimumSize() != window->maximumSize())
        text += ", " + QByteArray::number(r.width()) + ", " + QByteArray::number(r.height());
    return text;
}

// One field of a stored bounds text, truncated toward zero; nullopt when it lies beyond what a window's
// coordinates or size can be (a place and a size within this range add up without overflow).
std::optional<int> BoundsField(const QString& field)
{
    const double v = std::trunc(TextForms::LeadingNumber(field.toUtf8()));
    if (!(std::fabs(v) <= QWIDGETSIZE_MAX))
        return std::nullopt;
    return int(v);
}

} // namespace

void CXML::SetWindowBounds(const QString& key, const QWidget* window)
{
    if (!window)
        throw NilObjectException();
    // That it is maximised goes beside the bounds, so that they read as before.
    const bool maximized = window->isMaximized();
    SetRawValue(key.toUtf8(), WindowBoundsText(window));
    const QString maximizedKey = key + QStringLiteral("Maximized");
    if (maximized)
        SetBooleanValue(maximizedKey, true);
    else if (ObjectExists(maximizedKey))
        removeObject(maximizedKey);
}

bool CXML::GetWindowBounds(const QString& key, QWidget* window)
{
    if (!ObjectExists(key))
        return false;
    if (!window)
        throw NilObjectException();
    const QStringList fields = GetStringValue(key).split(QStringLiteral(", "));
    // Each field is read within range: a place beyond it goes off every screen, and the check below brings
    // the window back onto the first one.
    bool sound = true;
    auto field = [&](int index) {
        const std::optional<int> v = BoundsField(fields.value(index));
        if (!v)
            sound = false;
        return v;
    };
    const std::optional<int> left = field(0), top = field(1);
    QRect r = window->geometry();
    r.moveTo(left.value_or(QWIDGETSIZE_MAX), top.value_or(QWIDGETSIZE_MAX));
    bool sized = false;
    if (fields.size() == 4) {
        // A size smaller than the window can be (nothing, no number, below zero) would leave it unseen: the
        // window keeps its own size.
        const QSize least = window->minimumSize().expandedTo(window->minimumSizeHint()).expandedTo(QSize(1, 1));
        const std::optional<int> width = field(2), height = field(3);
        if (width && height && *width >= least.width() && *height >= least.height()) {
            r.setSize(QSize(*width, *height));
            sized = true;
        } else {
            sound = false;
        }
    }
    // Where the window system decides placement itself (Wayland), the window keeps what it reports.
    window->setGeometry(r);
    Globals::VerifyWindowPosition(window);
    // Bounds left on a larger screen come back inside this one.
    Globals::KeepInsideAvailableArea(window);
    // Bounds that could not be used as stored give way to those the window has now, which the next save
    // keeps.
    if (!sound)
        SetRawValue(key.toUtf8(), WindowBoundsText(window));
    if (GetBooleanValue(key + QStringLiteral("Maximized")))
        window->setWindowState(window->windowState() | Qt::WindowMaximized);
    return sized;
}

// ---------------------------------------------------------------- binary form

CXML::BinaryBlock CXML::NewBinaryBlock(int32_t size, const QString& order)
{
    if (size < 0)
        throw OutOfBoundsException();
    BinaryBlock block;
    block.Bytes = QByteArray(size, '\0');
    block.LittleEndian = order != QLatin1String("B");
    return block;
}

void CXML::MergeArrays(std::vector<BinaryBlock>& target, const std::vector<BinaryBlock>& source)
{
    // Copied first so that merging an array into itself appends it once.
    const std::vector<BinaryBlock> copy = source;
    target.insert(target.end(), copy.begin(), copy.end());
}

int32_t CXML::SizeOfArray(const std::vector<BinaryBlock>& blocks)
{
    int64_t total = 0;
    for (const BinaryBlock& b : blocks)
        total += b.Bytes.size();
    return int32_t(std::min<int64_t>(total, std::numeric_limits<int32_t>::max()));
}

void CXML::SaveToBinaryData(BinaryStream& stream) const
{
    stream.WriteBytes(kMagic);
    stream.WriteUInt8(kVersion);
    stream.WriteUInt8('L');
    stream.LittleEndian = true;
    stream.WriteUInt8(0x20);
    stream.WriteUInt8(0x20);
    for (const auto& [key, value] : values_) {
        stream.WriteUInt8(kValueRecord);
        stream.WriteUInt32(uint32_t(key.size()));
        stream.WriteBytes(key);
        stream.WriteUInt32(uint32_t(value.size()));
        stream.WriteBytes(value);
    }
    for (size_t j = 1; j < containers_.size(); ++j) {
        const CXMLRef& child = containers_[j];
        if (!child)
            continue;
        stream.WriteUInt8(kContainerRecord);
        stream.WriteUInt32(uint32_t(child->name_.size()));
        stream.WriteBytes(child->name_);
        child->SaveToBinaryData(stream);
    }
    stream.WriteUInt8(kEndMark);
}

QByteArray CXML::SaveToString() const
{
    QByteArray bytes;
    BinaryStream stream(&bytes);
    SaveToBinaryData(stream);
    return bytes;
}

void CXML::loadFromString(const QByteArray& bytes)
{
    if (!startsWithMagic(bytes))
        return;
    BinaryStream stream(bytes);
    LoadFromBinaryStream(stream);
}

struct CXML::ReadBudget
{
    int nodes = 0;
    int pairs = 0;
    bool orderLogged = false; // one line per read, however many nodes lack a byte order
    // A settings file must hold whole nodes: one cut off inside a record has lost what followed, and
    // loading what is left as a success would let the next save make the loss final.
    bool wholeNodesOnly = false;
};

void CXML::LoadFromBinaryStream(BinaryStream& stream)
{
    ReadBudget budget;
    LoadFromBinaryStream(stream, 1, budget);
}

namespace {
// Data that ends inside a node: the lenient reader ends the node there, a whole-node read fails.
bool endsEarly(const BinaryStream& stream, bool wholeNodesOnly)
{
    if (wholeNodesOnly)
        throw RuntimeException(QStringLiteral("the data ends inside a node at byte ") + QString::number(stream.Length()));
    return true;
}
} // namespace

void CXML::LoadFromBinaryStream(BinaryStream& stream, int depth, ReadBudget& budget)
{
    // Data that ends inside the header, or inside any record, ends this node and every enclosing one
    // (the failed read leaves the stream at the end of the data).
    const bool whole = budget.wholeNodesOnly;
    QByteArray magic;
    if (!stream.ReadBytes(4, magic) && endsEarly(stream, whole))
        return;
    if (!EqualsIgnoringAsciiCase(magic, kMagic))
        throw RuntimeException(QStringLiteral("a node does not start with Tbdb at byte ")
                               + QString::number(stream.Position() - 4));
    if (depth > MaxNestingDepth)
        throw RuntimeException(QStringLiteral("nodes nested deeper than %1 levels").arg(MaxNestingDepth));
    if (++budget.nodes > MaxReadNodes)
        throw RuntimeException(QStringLiteral("more than %1 nodes").arg(MaxReadNodes));
    uint8_t version = 0;
    if (!stream.ReadUInt8(version) && endsEarly(stream, whole))
        return;
    if (version > kVersion)
        throw RuntimeException(QStringLiteral("format version 0x%1 is newer than 0x41").arg(version, 2, 16, QLatin1Char('0')));
    uint8_t order = 0;
    if (!stream.ReadUInt8(order) && endsEarly(stream, whole))
        return;
    if (order == 'B')
        stream.LittleEndian = false;
    else if (order == 'L')
        stream.LittleEndian = true;
    else if (!budget.orderLogged) {
        budget.orderLogged = true;
        TessavaneSupport::writeLog(QStringLiteral("read error unable to get byte order"), QStringLiteral("tlBl"));
    }
    QByteArray reserved;
    if (!stream.ReadBytes(2, reserved) && endsEarly(stream, whole))
        return;

    while (!stream.EndOfFile()) {
        uint8_t kind = 0;
        stream.ReadUInt8(kind);
        if (kind == kEndMark)
            return;
        if (kind == kValueRecord) {
            uint32_t length = 0;
            QByteArray key, value;
            if ((!stream.ReadUInt32(length) || !stream.ReadBytes(length, key) || !stream.ReadUInt32(length)
                 || !stream.ReadBytes(length, value))
                && endsEarly(stream, whole))
                return;
            if (++budget.pairs > MaxReadPairs)
                throw RuntimeException(QStringLiteral("more than %1 values").arg(MaxReadPairs));
            SetRawValue(key, value);
        } else if (kind == kContainerRecord) {
            uint32_t length = 0;
            QByteArray name;
            if ((!stream.ReadUInt32(length) || !stream.ReadBytes(length, name)) && endsEarly(stream, whole))
                return;
            auto child = std::make_shared<CXML>();
            child->name_ = name;
            containers_.push_back(child);
            child->LoadFromBinaryStream(stream, depth + 1, budget);
        }
        // Any other byte is skipped.
    }
    endsEarly(stream, whole);
}

// ---------------------------------------------------------------- files

namespace {

void logUnreadable(const std::filesystem::path& file, int error)
{
    TessavaneSupport::writeLog(QStringLiteral("unable to load TDBD file: ")
                                   + QString::fromStdString(file.filename().string())
                                   + QStringLiteral(" with message: ") + QString::fromLocal8Bit(std::strerror(error)),
                               QStringLiteral("tlBl"));
}

// The temporary file's name: a rising microsecond count and the settings file's name. The count starts
// from a random point so that nobody can plant a file or link under the name beforehand.
std::filesystem::path temporaryName(const std::filesystem::path& file)
{
    const uint64_t start = QRandomGenerator::system()->generate64() % 1'000'000'000'000'000ull;
    return file.parent_path() / (std::to_string(start + microsecondCounter()) + "_" + file.filename().string());
}

bool isTemporaryName(const std::string& name, const std::string& settingsName)
{
    const size_t digits = name.find_first_not_of("0123456789");
    return digits != std::string::npos && digits > 0 && name.compare(digits, std::string::npos, "_" + settingsName) == 0;
}

} // namespace

bool CXML::loadFromFile(const std::filesystem::path& file, const CXMLRef& /*unused*/)
{
    // A file that is not there is no failure; one that is there and cannot be read is: its settings
    // must not be taken for an empty tree that the next save writes over them.
    FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        if (errno == ENOENT || errno == ENOTDIR)
            return true;
        logUnreadable(file, errno);
        return false;
    }
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) {
        logUnreadable(file, errno);
        return false;
    }
    if (S_ISDIR(st.st_mode)) {
        logUnreadable(file, EISDIR);
        return false;
    }
    char head[4];
    qsizetype got = 0;
    if (!readUpTo(fd.get(), head, 4, got)) {
        logUnreadable(file, errno);
        return false;
    }
    if (got < 4 || !EqualsIgnoringAsciiCase(head, 4, kMagic.constData(), 4)) {
        const QString full = QString::fromStdString(std::filesystem::absolute(file).string());
        TessavaneSupport::writeLog(
            QStringLiteral("file at: ") + TextForms::ShellEscaped(full) + QStringLiteral(" is not an Tessavane binary."),
            QStringLiteral("tlBl"));
        return false;
    }
    // The whole file in one read from the start, then parsed from memory.
    QByteArray bytes;
    if (::lseek(fd.get(), 0, SEEK_SET) != 0) {
        logUnreadable(file, errno);
        return false;
    }
    QByteArray chunk(qsizetype(std::max<off_t>(st.st_size, 0) + 1), Qt::Uninitialized);
    for (;;) {
        if (!readUpTo(fd.get(), chunk.data(), chunk.size(), got)) {
            logUnreadable(file, errno);
            return false;
        }
        bytes.append(chunk.constData(), got);
        if (got < chunk.size())
            break;
    }
    fd.close();

    BinaryStream stream(bytes);
    try {
        ReadBudget budget;
        budget.wholeNodesOnly = true;
        LoadFromBinaryStream(stream, 1, budget);
        return true;
    } catch (const RuntimeException& e) {
        TessavaneSupport::writeLog(QStringLiteral("unable to load TDBD file: ")
                                       + QString::fromStdString(file.filename().string())
                                       + QStringLiteral(" with message: ") + e.Message(),
                                   QStringLiteral("tlBl"));
    } catch (const std::exception& e) {
        TessavaneSupport::writeLog(QStringLiteral("unable to load TDBD file: ")
                                       + QString::fromStdString(file.filename().string())
                                       + QStringLiteral(" with message: ") + QString::fromUtf8(e.what()),
                                   QStringLiteral("tlBl"));
    }
    return false;
}

bool CXML::SaveToFile(const std::filesystem::path& path)
{
    std::error_code ec;
    // A settings path that is a link to a file stays a link: the file it names is the one replaced.
    // A link to a file not made yet names the file to make: made below, exclusively and never through
    // a further link.
    std::filesystem::path file = path;
    if (std::filesystem::is_symlink(std::filesystem::symlink_status(path, ec))) {
        const std::filesystem::path target = std::filesystem::canonical(path, ec);
        if (!ec) {
            file = target;
        } else {
            const std::filesystem::path named = std::filesystem::read_symlink(path, ec);
            if (!ec && !named.empty())
                file = named.is_absolute() ? named : path.parent_path() / named;
        }
    }
    const bool exchange = std::filesystem::exists(file, ec);
    const std::filesystem::path folder = file.parent_path();

    // Made here and now, never through a link, never an existing file: what is planted under the name
    // makes the save fail instead of receiving the settings.
    std::filesystem::path written = file;
    FileDescriptor fd(-1);
    for (int attempt = 0; attempt < 8 && !fd.valid(); ++attempt) {
        if (exchange)
            written = temporaryName(file);
        fd = FileDescriptor(::open(written.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd.valid() && (errno != EEXIST || !exchange))
            break;
    }
    if (!fd.valid()) {
        TessavaneSupport::writeLog(
            QStringLiteral("unable to create disk file due to error. Database remains unchanged."),
            QStringLiteral("tlBl"));
        throw RuntimeException();
    }
    // Exactly 0600 whatever the umask: settings are private.
    ::fchmod(fd.get(), 0600);

    const QByteArray bytes = SaveToString();
    // The data must be on disk before the exchange makes it the settings file.
    if (!writeAll(fd.get(), bytes) || ::fsync(fd.get()) != 0 || fd.close() != 0)
        throw IOException(QStringLiteral("unable to write ") + QString::fromStdString(written.string()));
    if (!exchange) {
        syncFolder(folder);
        return true;
    }

    const int result = FileExchange::Exchange(written, file);
    if (result != 0) {
        TessavaneSupport::writeLog(
            QStringLiteral("error swapping files while saving: database remains unchanged ") + QString::number(result),
            QStringLiteral("tlBl"));
        return false;
    }
    syncFolder(folder);
    std::filesystem::remove(written, ec); // now the previous settings; the outcome does not matter
    return true;
}

int CXML::RemoveStaleTemporaryFiles(const std::filesystem::path& file)
{
    // A run killed during a save leaves its temporary file: a whole copy of the settings.
    std::error_code ec;
    std::vector<std::filesystem::path> folders{file.parent_path()};
    if (std::filesystem::is_symlink(std::filesystem::symlink_status(file, ec))) {
        const std::filesystem::path target = std::filesystem::canonical(file, ec);
        if (!ec && target.parent_path() != file.parent_path())
            folders.push_back(target.parent_path());
    }
    int removed = 0;
    for (const std::filesystem::path& folder : folders) {
        for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            const auto type = it->symlink_status(ec).type();
            if (type != std::filesystem::file_type::regular && type != std::filesystem::file_type::symlink)
                continue;
            if (isTemporaryName(it->path().filename().string(), file.filename().string())
                && std::filesystem::remove(it->path(), ec))
                ++removed;
        }
    }
    return removed;
}

// ---------------------------------------------------------------- readable form

void CXML::saveToReadableString(BinaryStream& stream, int32_t depth) const
{
    const QByteArray indent(4 * (qsizetype(std::max(depth, 0)) + 1), ' ');
    stream.WriteBytes("(" + QByteArray::number(qulonglong(values_.size())) + ") value keys\n");
    for (const auto& [key, value] : values_)
        stream.WriteBytes(indent + key + '=' + (namesPassword(key) ? QByteArray("********") : value) + '\n');
    for (size_t j = 1; j < containers_.size(); ++j) {
        if (containers_[j]) {
            stream.WriteBytes(indent + "Container: " + containers_[j]->name_ + ' ');
            containers_[j]->saveToReadableString(stream, depth + 1);
        } else {
            stream.WriteBytes(indent + "Container is nil at index " + QByteArray::number(qulonglong(j)) + '\n');
        }
    }
}

void CXML::DebugToLog() const
{
    const QString code = QStringLiteral("tlBl");
    TessavaneSupport::writeLog(QStringLiteral("--- begin debug"), code);
    for (const auto& [key, value] : values_) {
        // Encoded values hold passwords; their Base64 is as good as plain text, so it stays out of the log.
        QByteArray unused;
        const QString shown = encodedPart(value, &unused) || namesPassword(key) ? QStringLiteral("********")
                                                                                : QString::fromUtf8(value);
        TessavaneSupport::writeLog(QString::fromUtf8(key) + QStringLiteral(" : ") + shown, code);
    }
    TessavaneSupport::writeLog(QStringLiteral("---end debug"), code);
}
