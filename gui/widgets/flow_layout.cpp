/*
 * Does all line breaking in arrange, which works in two modes: setGeometry has it place the items,
 * while heightForWidth has it only measure the height they need. The layout owns its items until
 * takeAt hands one over, and the destructor deletes the rest.
 */
#include "widgets/flow_layout.h"

#include <QWidget>

namespace cvgui {

FlowLayout::FlowLayout(QWidget* parent, int spacing) : QLayout(parent), gap_(spacing) {}

FlowLayout::~FlowLayout()
{
    while (QLayoutItem* item = takeAt(0)) delete item;
}

void FlowLayout::addItem(QLayoutItem* item)
{
    items_.append(item);
}

void FlowLayout::insertWidget(int index, QWidget* widget)
{
    addChildWidget(widget);
    items_.insert(qBound(0, index, int(items_.size())), new QWidgetItem(widget));
    invalidate();
}

QLayoutItem* FlowLayout::takeAt(int index)
{
    if (index < 0 || index >= items_.size()) return nullptr;
    return items_.takeAt(index);
}

QSize FlowLayout::minimumSize() const
{
    // Lines can wrap down to one item each, so the largest single item plus the margins is enough.
    QSize size;
    for (QLayoutItem* item : items_) size = size.expandedTo(item->minimumSize());
    const QMargins m = contentsMargins();
    return size + QSize(m.left() + m.right(), m.top() + m.bottom());
}

void FlowLayout::setGeometry(const QRect& rect)
{
    QLayout::setGeometry(rect);
    arrange(rect, true);
}

int FlowLayout::arrange(const QRect& rect, bool apply) const
{
    const QMargins m = contentsMargins();
    const QRect area = rect.adjusted(m.left(), m.top(), -m.right(), -m.bottom());
    int x = area.x();
    int y = area.y();
    int lineHeight = 0;
    // Items of one line are centred on the line's height.
    QList<QPair<QLayoutItem*, QPoint>> line;
    auto flush = [&] {
        for (const auto& [item, pos] : line) {
            const QSize s = item->sizeHint();
            if (apply) item->setGeometry(QRect(QPoint(pos.x(), pos.y() + (lineHeight - s.height()) / 2), s));
        }
        line.clear();
    };
    for (QLayoutItem* item : items_) {
        if (item->isEmpty()) continue;
        QSize s = item->sizeHint().boundedTo(QSize(area.width(), QWIDGETSIZE_MAX));
        // QRect::right() is x + width - 1, hence the + 1. With width 100, gap 4 and items 40, 40
        // and 20 wide, the third would start at 88 and end at 108, so it wraps. The first item of
        // a line never wraps, however wide.
        if (x > area.x() && x + s.width() > area.right() + 1) {
            flush();
            x = area.x();
            y += lineHeight + gap_;
            lineHeight = 0;
        }
        line.append({item, QPoint(x, y)});
        x += s.width() + gap_;
        lineHeight = qMax(lineHeight, s.height());
    }
    flush();
    return y + lineHeight - rect.y() + m.bottom();
}

} // namespace cvgui
