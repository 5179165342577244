#include "theme/glyphs.h"

#include <QIconEngine>
#include <QPainter>
#include <QPainterPath>
#include <QWidget>

#include <functional>
#include <map>

#include "tools/log.h"

namespace cvgui {
namespace {

// Every glyph is drawn in a 24 x 24 box with a 2-unit stroke in the glyph's
// colour; the painter is already scaled and its pen and brush set.
using Draw = void (*)(QPainter&, const QColor&);

void fillWith(QPainter& p, const QColor& c)
{
    p.setBrush(c);
}

void envelope(QPainter& p, QRectF r)
{
    p.drawRect(r);
    p.drawPolyline(QPolygonF{{r.left(), r.top()}, {r.center().x(), r.top() + r.height() * 0.55}, {r.right(), r.top()}});
}

void tray(QPainter& p)
{
    QPainterPath path;
    path.moveTo(3, 13);
    path.lineTo(8, 13);
    path.lineTo(9.5, 16);
    path.lineTo(14.5, 16);
    path.lineTo(16, 13);
    path.lineTo(21, 13);
    path.lineTo(21, 20);
    path.lineTo(3, 20);
    path.closeSubpath();
    p.drawPath(path);
}

void cross(QPainter& p, qreal inset)
{
    p.drawLine(QPointF(inset, inset), QPointF(24 - inset, 24 - inset));
    p.drawLine(QPointF(24 - inset, inset), QPointF(inset, 24 - inset));
}

void arrowVertical(QPainter& p, bool up)
{
    const qreal tip = up ? 4 : 20, tail = up ? 20 : 4, head = up ? 10 : 14;
    p.drawLine(QPointF(12, tail), QPointF(12, tip));
    p.drawPolyline(QPolygonF{{6, head}, {12, tip}, {18, head}});
}

void funnel(QPainter& p)
{
    p.drawPolygon(QPolygonF{{3, 4}, {21, 4}, {14, 12}, {14, 20}, {10, 18}, {10, 12}});
}

void tick(QPainter& p, qreal scale, QPointF origin)
{
    p.drawPolyline(QPolygonF{origin + QPointF(5, 12.5) * scale, origin + QPointF(10, 17.5) * scale,
                             origin + QPointF(19, 7) * scale});
}

void paperPlane(QPainter& p)
{
    p.drawPolygon(QPolygonF{{3, 11}, {21, 3}, {14, 21}, {11, 13}});
    p.drawLine(QPointF(11, 13), QPointF(21, 3));
}

void pencil(QPainter& p, QPointF off, qreal s)
{
    p.drawPolygon(QPolygonF{off + QPointF(4, 20) * s, off + QPointF(5, 15) * s, off + QPointF(16, 4) * s,
                            off + QPointF(20, 8) * s, off + QPointF(9, 19) * s});
}

void document(QPainter& p)
{
    p.drawPolygon(QPolygonF{{5, 2}, {15, 2}, {19, 6}, {19, 22}, {5, 22}});
    p.drawPolyline(QPolygonF{{15, 2}, {15, 6}, {19, 6}});
}

void folderShape(QPainter& p)
{
    p.drawPolygon(QPolygonF{{2, 5}, {9, 5}, {11, 7.5}, {22, 7.5}, {22, 20}, {2, 20}});
}

void circle(QPainter& p)
{
    p.drawEllipse(QPointF(12, 12), 9.5, 9.5);
}

const std::map<int, Draw>& drawings()
{
    static const std::map<int, Draw> table = {
        {Glyph::kTrash,
         [](QPainter& p, const QColor&) {
             p.drawLine(QPointF(3, 6), QPointF(21, 6));
             p.drawPolyline(QPolygonF{{9, 6}, {9, 3}, {15, 3}, {15, 6}});
             p.drawPolygon(QPolygonF{{5.5, 6}, {18.5, 6}, {17, 21}, {7, 21}});
             p.drawLine(QPointF(10, 10), QPointF(10, 17));
             p.drawLine(QPointF(14, 10), QPointF(14, 17));
         }},
        {Glyph::kClose, [](QPainter& p, const QColor&) { cross(p, 5); }},
        {Glyph::kDownload,
         [](QPainter& p, const QColor&) {
             p.drawLine(QPointF(12, 3), QPointF(12, 15));
             p.drawPolyline(QPolygonF{{7, 10}, {12, 15}, {17, 10}});
             p.drawPolyline(QPolygonF{{4, 16}, {4, 20}, {20, 20}, {20, 16}});
         }},
        {Glyph::kAttachment,
         [](QPainter& p, const QColor&) {
             QPainterPath path;
             path.moveTo(16, 7);
             path.lineTo(16, 16);
             path.arcTo(QRectF(8, 12, 8, 8), 0, -180);
             path.lineTo(8, 6);
             path.arcTo(QRectF(8, 2, 6, 6), 180, -180);
             path.lineTo(14, 15);
             path.arcTo(QRectF(10, 13, 4, 4), 0, -180);
             path.lineTo(10, 7);
             p.drawPath(path);
         }},
        {Glyph::kAbout,
         [](QPainter& p, const QColor& c) {
             circle(p);
             p.drawLine(QPointF(12, 11), QPointF(12, 17));
             p.save();
             p.setPen(Qt::NoPen);
             fillWith(p, c);
             p.drawEllipse(QPointF(12, 7.5), 1.4, 1.4);
             p.restore();
         }},
        {Glyph::kOutbox,
         [](QPainter& p, const QColor&) {
             tray(p);
             p.drawLine(QPointF(12, 11), QPointF(12, 2.5));
             p.drawPolyline(QPolygonF{{8, 6.5}, {12, 2.5}, {16, 6.5}});
         }},
        {Glyph::kInbox,
         [](QPainter& p, const QColor&) {
             tray(p);
             p.drawLine(QPointF(12, 2.5), QPointF(12, 11));
             p.drawPolyline(QPolygonF{{8, 7}, {12, 11}, {16, 7}});
         }},
        {Glyph::kArrowDown, [](QPainter& p, const QColor&) { arrowVertical(p, false); }},
        {Glyph::kArrowUp, [](QPainter& p, const QColor&) { arrowVertical(p, true); }},
        {Glyph::kChevronRight,
         [](QPainter& p, const QColor&) {
             p.drawPolyline(QPolygonF{{9, 5}, {16, 12}, {9, 19}});
         }},
        {Glyph::kChevronDown,
         [](QPainter& p, const QColor&) {
             p.drawPolyline(QPolygonF{{5, 9}, {12, 16}, {19, 9}});
         }},
        {Glyph::kLock,
         [](QPainter& p, const QColor& c) {
             QPainterPath shackle;
             shackle.moveTo(7.5, 11);
             shackle.lineTo(7.5, 7.5);
             shackle.arcTo(QRectF(7.5, 3, 9, 9), 180, -180);
             shackle.lineTo(16.5, 11);
             p.drawPath(shackle);
             p.save();
             fillWith(p, c);
             p.drawRoundedRect(QRectF(5, 11, 14, 10), 1.5, 1.5);
             p.restore();
         }},
        {Glyph::kMenu,
         [](QPainter& p, const QColor& c) {
             p.save();
             p.setPen(Qt::NoPen);
             fillWith(p, c);
             for (qreal y : {5.0, 12.0, 19.0}) p.drawEllipse(QPointF(12, y), 2, 2);
             p.restore();
         }},
        {Glyph::kSearch,
         [](QPainter& p, const QColor&) {
             p.drawEllipse(QPointF(10, 10), 6.5, 6.5);
             p.drawLine(QPointF(15, 15), QPointF(21, 21));
         }},
        {Glyph::kFilterActive,
         [](QPainter& p, const QColor& c) {
             p.save();
             fillWith(p, c);
             funnel(p);
             p.restore();
         }},
        {Glyph::kFilter, [](QPainter& p, const QColor&) { funnel(p); }},
        {Glyph::kTick, [](QPainter& p, const QColor&) { tick(p, 1, {}); }},
        {Glyph::kReply,
         [](QPainter& p, const QColor&) {
             QPainterPath path;
             path.moveTo(9, 9);
             path.lineTo(14, 9);
             path.cubicTo(19, 9, 21, 13, 21, 19);
             p.drawPath(path);
             p.drawPolyline(QPolygonF{{8, 4}, {3, 9}, {8, 14}});
             p.drawLine(QPointF(3, 9), QPointF(9, 9));
         }},
        {Glyph::kRoundedCross,
         [](QPainter& p, const QColor&) {
             circle(p);
             cross(p, 8);
         }},
        {Glyph::kNewLetter,
         [](QPainter& p, const QColor&) {
             p.drawPolyline(QPolygonF{{12, 4}, {3, 4}, {3, 21}, {20, 21}, {20, 12}});
             pencil(p, QPointF(6, -1), 0.75);
         }},
        {Glyph::kSend, [](QPainter& p, const QColor&) { paperPlane(p); }},
        {Glyph::kAppMenu,
         [](QPainter& p, const QColor&) {
             for (qreal y : {6.0, 12.0, 18.0}) p.drawLine(QPointF(4, y), QPointF(20, y));
         }},
        {Glyph::kAddressBook,
         [](QPainter& p, const QColor&) {
             p.drawEllipse(QPointF(12, 8), 4, 4);
             QPainterPath body;
             body.moveTo(4, 21);
             body.cubicTo(4, 14, 20, 14, 20, 21);
             body.closeSubpath();
             p.drawPath(body);
         }},
        {Glyph::kAppIcon,
         [](QPainter& p, const QColor& c) {
             envelope(p, QRectF(2, 5, 20, 14));
             p.save();
             fillWith(p, c);
             p.drawPolygon(QPolygonF{{16, 11}, {22, 13}, {22, 17}, {19, 21}, {16, 17}});
             p.restore();
         }},
        {Glyph::kErrorReport,
         [](QPainter& p, const QColor& c) {
             document(p);
             p.drawLine(QPointF(12, 8), QPointF(12, 14));
             p.save();
             p.setPen(Qt::NoPen);
             fillWith(p, c);
             p.drawEllipse(QPointF(12, 17.5), 1.3, 1.3);
             p.restore();
         }},
        {Glyph::kDrafts,
         [](QPainter& p, const QColor&) {
             document(p);
             pencil(p, QPointF(5, 5), 0.6);
         }},
        {Glyph::kAudit,
         [](QPainter& p, const QColor& c) {
             QPainterPath eye;
             eye.moveTo(2, 12);
             eye.quadTo(12, 2, 22, 12);
             eye.quadTo(12, 22, 2, 12);
             p.drawPath(eye);
             p.save();
             fillWith(p, c);
             p.drawEllipse(QPointF(12, 12), 3, 3);
             p.restore();
         }},
        {Glyph::kPrint,
         [](QPainter& p, const QColor&) {
             p.drawPolyline(QPolygonF{{6, 9}, {6, 3}, {18, 3}, {18, 9}});
             p.drawPolyline(QPolygonF{{6, 17}, {3, 17}, {3, 9}, {21, 9}, {21, 17}, {18, 17}});
             p.drawRect(QRectF(6, 14, 12, 7));
         }},
        {Glyph::kCheckBoxOff, [](QPainter& p, const QColor&) { p.drawRoundedRect(QRectF(3, 3, 18, 18), 2, 2); }},
        {Glyph::kCheckBoxOn,
         [](QPainter& p, const QColor& c) {
             p.save();
             fillWith(p, c);
             p.drawRoundedRect(QRectF(3, 3, 18, 18), 2, 2);
             p.restore();
             p.save();
             QPen pen = p.pen();
             pen.setColor(Qt::white);
             p.setPen(pen);
             tick(p, 0.8, QPointF(2.4, 2.4));
             p.restore();
         }},
        {Glyph::kFolder, [](QPainter& p, const QColor&) { folderShape(p); }},
        {Glyph::kClear,
         [](QPainter& p, const QColor&) {
             circle(p);
             cross(p, 8.5);
         }},
        {Glyph::kService,
         [](QPainter& p, const QColor&) {
             p.drawEllipse(QPointF(12, 12), 3, 3);
             QPainterPath gear;
             for (int i = 0; i < 8; ++i) {
                 QTransform t;
                 t.translate(12, 12);
                 t.rotate(i * 45);
                 gear.addPolygon(t.map(QPolygonF{{-2, -9.5}, {2, -9.5}, {2, -7}, {-2, -7}}));
                 gear.closeSubpath();
             }
             p.drawPath(gear);
             p.drawEllipse(QPointF(12, 12), 7, 7);
         }},
        {Glyph::kMigration,
         [](QPainter& p, const QColor&) {
             p.drawEllipse(QRectF(3, 3, 11, 4));
             p.drawLine(QPointF(3, 5), QPointF(3, 15));
             p.drawLine(QPointF(14, 5), QPointF(14, 9));
             p.drawArc(QRectF(3, 13, 11, 4), 180 * 16, 180 * 16);
             p.drawLine(QPointF(12, 17), QPointF(21, 17));
             p.drawPolyline(QPolygonF{{18, 14}, {21, 17}, {18, 20}});
         }},
        {Glyph::kDeny,
         [](QPainter& p, const QColor&) {
             circle(p);
             p.drawLine(QPointF(5.5, 18.5), QPointF(18.5, 5.5));
         }},
        {Glyph::kAllow,
         [](QPainter& p, const QColor&) {
             circle(p);
             p.drawLine(QPointF(12, 7), QPointF(12, 17));
             p.drawLine(QPointF(7, 12), QPointF(17, 12));
         }},
    };
    return table;
}

bool paintGlyph(QPainter& painter, const QRectF& rect, int codePoint, const QColor& color)
{
    const auto& table = drawings();
    const auto it = table.find(codePoint);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.translate(rect.topLeft());
    painter.scale(rect.width() / 24.0, rect.height() / 24.0);
    QPen pen(color, 2.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    if (it == table.end()) {
        // An empty frame keeps the layout and shows that a glyph is missing.
        painter.setPen(QPen(color, 1.0));
        painter.drawRect(QRectF(2.5, 2.5, 19, 19));
        painter.restore();
        return false;
    }
    it->second(painter, color);
    painter.restore();
    return true;
}

class GlyphEngine : public QIconEngine {
public:
    GlyphEngine(int codePoint, QColor color) : codePoint_(codePoint), color_(color) {}

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State) override
    {
        QColor c = color_;
        if (mode == QIcon::Disabled) c.setAlphaF(c.alphaF() * 0.4);
        // Square glyphs are centred in a rectangle of another shape.
        const int side = qMin(rect.width(), rect.height());
        const QRectF square(rect.x() + (rect.width() - side) / 2.0, rect.y() + (rect.height() - side) / 2.0, side,
                            side);
        paintGlyph(*painter, square, codePoint_, c);
    }

    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override
    {
        QPixmap pm(size);
        pm.fill(Qt::transparent);
        QPainter painter(&pm);
        paint(&painter, QRect(QPoint(0, 0), size), mode, state);
        return pm;
    }

    QIconEngine* clone() const override { return new GlyphEngine(codePoint_, color_); }
    QString key() const override { return QStringLiteral("CorvaneGlyph"); }

private:
    int codePoint_;
    QColor color_;
};

} // namespace

QList<int> Glyphs::knownCodePoints()
{
    QList<int> out;
    for (const auto& [codePoint, draw] : drawings()) out.append(codePoint);
    return out;
}

bool Glyphs::isKnown(int codePoint)
{
    return drawings().count(codePoint) > 0;
}

QIcon Glyphs::icon(int codePoint, QColor color)
{
    if (!isKnown(codePoint)) {
        Log::getByClassName(QStringLiteral("Glyphs"))
            .error(QStringLiteral("No glyph for code point %1").arg(codePoint));
    }
    return QIcon(new GlyphEngine(codePoint, color));
}

QPixmap Glyphs::pixmap(int codePoint, int size, QColor color)
{
    return icon(codePoint, color).pixmap(QSize(size, size));
}

bool Glyphs::paint(QPainter& painter, const QRectF& rect, int codePoint, const QColor& color)
{
    return paintGlyph(painter, rect, codePoint, color);
}

void Glyphs::mark(QWidget* widget, int codePoint)
{
    widget->setProperty("glyph", codePoint);
}

} // namespace cvgui
