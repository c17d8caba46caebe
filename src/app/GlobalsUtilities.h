// Small shared utilities of the Globals module: popup selection, scaled drawing, window placement, the
// recordings' day folders, folder deletion, disk-space text, the desktop's opener, window release and
// byte-block text access.
#pragma once

#include "base/WindowPlacement.h"

#include <QByteArray>
#include <QDateTime>
#include <QRect>
#include <QSize>
#include <QString>

#include <cstdint>
#include <filesystem>

class QComboBox;
class QImage;
class QPainter;
class QWidget;

namespace Globals {

// Selects the first row whose text equals text (ignoring letter case) and returns true; false, with the
// selection unchanged, when no row matches.
bool SetupPopup(const QString& text, QComboBox* popup);

// Where DrawScaled puts a picture of the given size in an area of the given size (origin at the area's
// top-left): centred, shrunk to fit when larger, never enlarged.
QRect ScaledRect(const QSize& area, const QSize& picture);
// Draws the picture centred in the area, shrunk to fit when it is larger.
void DrawScaled(QPainter& g, const QRect& area, const QImage& pic);
void DrawScaled(QPainter& g, const QSize& area, const QImage& pic);

// "2016-3-7" and "2016-03-07" give 7 March 2016 00:00:00 local time; fewer than three "-" parts give a
// null date.
QDateTime makeOrlamereDateFolderIntoDate(const QString& name);

// Deletes the folder and everything in it. Symbolic links are removed as links and never followed, so
// nothing outside the folder is touched; failures are ignored.
void deleteFolder(const std::filesystem::path& folder);
// True when the folder holds no visible item (names starting with "." are invisible) or cannot be listed.
bool isFolderEmpty(const std::filesystem::path& folder);

// A byte count in decimal units: "250k", "1.5mb", "3.gb", "2.tb".
QString formatDiskSpace(double bytes);
// A number by the patterns "#,###,###,###" and the like: rounded to a whole number, digits grouped in
// threes with the system's separator, and no digits at all for zero (the patterns hold only optional places).
QString FormatGrouped(double value);
QString FormatGrouped(uint64_t value, bool negative = false);
// A stream ID as text: a whole number without a decimal point, a fraction with its digits.
QString FormatStreamID(double id);

// What the desktop's opener is asked to open, as the log names it.
enum class Opened { Folder, WebAddress };
// Opens `target` (a folder's path as its own bytes, or a web address) with the desktop's opener, xdg-open
// (Qt's desktop services where it is not installed), without waiting for it; `shown` names it in the log.
// Where nothing could open it, the log says so, with the opener's exit status once it has ended. False when
// nothing could be started.
bool OpenWithDesktop(const QByteArray& target, const QString& shown, Opened what);

// Lets a closed window go: the widget is deleted once control returns to the event loop, which frees its
// native window. Callers must not own the widget through a smart pointer; hold a QPointer instead.
void forceRelease(QWidget* window);

// length bytes of block from offset; OutOfBoundsException for a range outside the block.
QByteArray GetString(const QByteArray& block, int offset, int length);
// Writes all bytes of text into block from offset without changing its size; OutOfBoundsException for a
// range outside the block.
void SetString(QByteArray& block, const QByteArray& text, int offset);

} // namespace Globals
