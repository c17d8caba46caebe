// A node of the settings tree: a name, text values under case-blind keys, and ordered child containers.
// Every value is stored as text (UTF-8 bytes); typed accessors convert. Nodes are shared by reference.
#pragma once

#include "base/ObjectCensus.h"

#include <QByteArray>
#include <QColor>
#include <QDateTime>
#include <QHash>
#include <QString>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

class BinaryStream;
class QWidget;
class CXML;
using CXMLRef = std::shared_ptr<CXML>;

class CXML
{
public:
    CXML();
    // A new, empty node with the given name (the usual way to make a container).
    static CXMLRef Create(const QString& name = QString());

    // The node's name, by which its parent finds it (UTF-8 bytes; compared case-blind).
    QString Name() const { return QString::fromUtf8(name_); }
    void SetName(const QString& name) { name_ = name.toUtf8(); }
    const QByteArray& NameBytes() const { return name_; }
    void SetNameBytes(const QByteArray& name) { name_ = name; }

    // --- scalar values ---
    QString GetStringValue(const QString& key) const;
    QString GetStringValue(const QString& key, const QString& def) const;
    int32_t GetIntegerValue(const QString& key) const;
    int32_t GetIntegerValue(const QString& key, int32_t def) const;
    double GetDoubleValue(const QString& key) const;
    double GetDoubleValue(const QString& key, double def) const;
    bool GetBooleanValue(const QString& key) const;
    bool getBooleanValue(const QString& key, bool def) const;
    // A null QDateTime stands for "no date".
    QDateTime getDate(const QString& key) const;
    QDateTime getDate(const QString& key, const QDateTime& def) const;

    void SetStringValue(const QString& key, const QString& value);
    void SetIntegervalue(const QString& key, int32_t value);
    void SetDoubleValue(const QString& key, double value);
    void SetBooleanValue(const QString& key, bool value);
    void SetDate(const QString& key, const QDateTime& value); // null date removes the key

    // --- children (numbered from 1, found by case-blind name and number among that name) ---
    CXMLRef GetContainer(const QString& name, int32_t number) const;
    int32_t GetContainerCount(const QString& name) const;
    void InsertContainer(const CXMLRef& child);
    void removeContainer(const QString& name, int32_t number);
    void removeContainer(const CXMLRef& child);
    void ReplaceContainer(const QString& name, int32_t number, const CXMLRef& child);
    // Positions 1..N; element 0 is always empty.
    const std::vector<CXMLRef>& Containers() const { return containers_; }

    void removeObject(const QString& key);
    CXMLRef Clone() const;

    // --- files ---
    // Failures are logged, never raised. False when the file is there but cannot be opened or read, is
    // not a settings tree, or its reading failed (what was read before stays); true when it loaded or
    // does not exist.
    bool loadFromFile(const std::filesystem::path& file, const CXMLRef& unused = nullptr);
    bool SaveToFile(const std::filesystem::path& file);
    // Deletes the temporary files that saves of the given settings file left behind (a run killed
    // mid-save); how many were deleted.
    static int RemoveStaleTemporaryFiles(const std::filesystem::path& file);

    // --- further value kinds and utilities ---
    void setEncryptedStringValue(const QString& key, const QString& value);
    int32_t GetKeyCount() const;
    QString GetKeyByIndex(int32_t index) const;
    void DeleteObjects();
    bool ObjectExists(const QString& key) const;
    void SetColorValue(const QString& key, const QColor& color);
    QColor GetColorValue(const QString& key) const;
    QColor GetColorValue(const QString& key, const QColor& def) const;
    void SetFile(const QString& key, const std::optional<std::filesystem::path>& file);
    std::optional<std::filesystem::path> GetFile(const QString& key) const;
    void SetBinaryValue(const QString& key, const QByteArray& bytes);
    QByteArray GetBinaryData(const QString& key) const;
    void InsertValues(const CXML& source);
    void Release();
    void CopyInto();
    uint64_t GetUInt64Value(const QString& key, uint64_t def) const;
    uint64_t GetUInt64Value(const QString& key) const;
    // Applies the stored bounds; true when it gave the window the stored size.
    bool GetWindowBounds(const QString& key, QWidget* window);
    void SetWindowBounds(const QString& key, const QWidget* window);

    // --- binary form ---
    // Levels of nodes a read accepts, the outermost counting as the first; deeper data fails like a wrong magic.
    static constexpr int MaxNestingDepth = 64;
    // Nodes and key-value pairs one read accepts in all; past either it fails like a wrong magic. A
    // record costs far more in memory than its bytes, so the bytes alone do not bound a read.
    static constexpr int MaxReadNodes = 20'000;
    static constexpr int MaxReadPairs = 250'000;
    // A byte block and the byte order of the integers read from and written to it.
    struct BinaryBlock
    {
        QByteArray Bytes;
        bool LittleEndian = true;
    };
    // Big-endian when order is "B", little-endian otherwise (an empty order counts as "L").
    static BinaryBlock NewBinaryBlock(int32_t size, const QString& order);
    static void MergeArrays(std::vector<BinaryBlock>& target, const std::vector<BinaryBlock>& source);
    static int32_t SizeOfArray(const std::vector<BinaryBlock>& blocks);
    void loadFromString(const QByteArray& bytes);
    void SaveToBinaryData(BinaryStream& stream) const;
    QByteArray SaveToString() const;
    void LoadFromBinaryStream(BinaryStream& stream);

    // --- readable form ---
    void DebugToLog() const;
    void saveToReadableString(BinaryStream& stream, int32_t depth) const;

    // A new number, drawn for the whole program, whenever a value of this node is set or removed: the same
    // revision means the same values, so a reader that keeps values taken from a node knows by it whether
    // they still hold.
    uint64_t Revision() const { return revision_; }

    // The stored text exactly as stored (encoded values stay encoded), or nullopt when absent.
    std::optional<QByteArray> RawValue(const QString& key) const;
    void SetRawValue(const QByteArray& key, const QByteArray& value);

private:
    struct ReadBudget;
    void LoadFromBinaryStream(BinaryStream& stream, int depth, ReadBudget& budget);
    int findKey(const QByteArray& key) const;
    int childPosition(const QString& name, int32_t number) const;
    void reindex();
    void changed();

    QByteArray name_;
    std::vector<std::pair<QByteArray, QByteArray>> values_; // insertion order
    QHash<QByteArray, int> index_;                          // ASCII-folded key -> position in values_
    std::vector<CXMLRef> containers_{nullptr};              // element 0 always empty
    std::vector<QString> valueBuffer_{QString()};
    uint64_t revision_ = 0;
    cCensusEntry census_{"CXML"};
};
