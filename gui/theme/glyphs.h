// The GUI's icon glyphs, named by code point and drawn with painter paths.
#pragma once

#include <QColor>
#include <QIcon>
#include <QList>
#include <QPixmap>

#include "theme/theme.h"

class QPainter;
class QWidget;

namespace cvgui {

namespace Glyph {
inline constexpr int kTrash = 59392;
inline constexpr int kClose = 59393; // title bars, remove buttons, search clear
inline constexpr int kDownload = 59394;
inline constexpr int kAttachment = 59395;
inline constexpr int kAbout = 59396;
inline constexpr int kOutbox = 59397;
inline constexpr int kInbox = 59398;
inline constexpr int kArrowDown = 59399;    // descending order
inline constexpr int kArrowUp = 59400;      // ascending order
inline constexpr int kChevronRight = 59401; // collapsed tree entry
inline constexpr int kChevronDown = 59402;  // expanded tree entry
inline constexpr int kLock = 59403;
inline constexpr int kMenu = 59404;
inline constexpr int kSearch = 59405;
inline constexpr int kFilterActive = 59406;
inline constexpr int kFilter = 59407;
inline constexpr int kTick = 59408;
inline constexpr int kReply = 59409;
inline constexpr int kRoundedCross = 59410; // chip delete
inline constexpr int kNewLetter = 59411;
inline constexpr int kSend = 59412;
inline constexpr int kAppMenu = 59413;
inline constexpr int kAddressBook = 59414;
inline constexpr int kAppIcon = 59416;
inline constexpr int kErrorReport = 59417;
inline constexpr int kDrafts = 59418;
inline constexpr int kAudit = 59419;
inline constexpr int kPrint = 59421;
inline constexpr int kCheckBoxOff = 59422;
inline constexpr int kCheckBoxOn = 59423;
inline constexpr int kFolder = 59424;
inline constexpr int kClear = 59425;
inline constexpr int kService = 59427;
inline constexpr int kMigration = 59428;
inline constexpr int kDeny = 59429;
inline constexpr int kAllow = 59430;
} // namespace Glyph

class Glyphs {
public:
    // Code points that have a drawn glyph, ascending.
    static QList<int> knownCodePoints();
    static bool isKnown(int codePoint);
    // The glyph as an icon in one colour; an unknown code point gives an empty
    // frame and one error line.
    static QIcon icon(int codePoint, QColor color = QColor::fromRgba(Colors::kAccent));
    static QPixmap pixmap(int codePoint, int size, QColor color = QColor::fromRgba(Colors::kAccent));
    // Draws the glyph into rect without logging; returns false for an unknown code point.
    static bool paint(QPainter& painter, const QRectF& rect, int codePoint, const QColor& color);
    // Records which glyph a widget shows, so it can be checked without pixels.
    static void mark(QWidget* widget, int codePoint);
};

} // namespace cvgui
