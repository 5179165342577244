/*
 * Composes widgets into box layouts without margins or spacing, so that the dividers and stretches
 * alone separate the children. The divider factory is called once per gap, as one widget cannot
 * sit in two places; makeDividerLine produces a line that suits such a factory.
 */
#include "widgets/dividers.h"

#include <QBoxLayout>
#include <QFrame>

namespace cvgui {

QWidget* makeDividerLine(Qt::Orientation orientation, QRgb color, int thickness)
{
    auto* line = new QFrame;
    line->setObjectName(QStringLiteral("divider"));
    if (orientation == Qt::Vertical) {
        line->setFixedWidth(thickness);
        line->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
    } else {
        line->setFixedHeight(thickness);
        line->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }
    line->setAutoFillBackground(true);
    QPalette p = line->palette();
    p.setColor(QPalette::Window, QColor::fromRgba(color));
    line->setPalette(p);
    return line;
}

RowDivided::RowDivided(WidgetFactory divider, const QList<QWidget*>& children, MainAxis main, Qt::Alignment cross,
                       QWidget* parent)
    : QWidget(parent)
{
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // Stretches absorb the free width. End puts one before the children, Start one after, and
    // Center both. SpaceBetween puts one on each side of every divider: three children give two
    // dividers and four stretches.
    if (main == MainAxis::End || main == MainAxis::Center) layout->addStretch(1);
    for (int i = 0; i < children.size(); ++i) {
        if (i > 0) {
            if (main == MainAxis::SpaceBetween) layout->addStretch(1);
            layout->addWidget(divider()); // across the whole row or column
            ++dividers_;
            if (main == MainAxis::SpaceBetween) layout->addStretch(1);
        }
        layout->addWidget(children[i], 0, cross);
    }
    if (main == MainAxis::Start || main == MainAxis::Center) layout->addStretch(1);
}

ColumnDivided::ColumnDivided(WidgetFactory divider, const QList<QWidget*>& children, Qt::Alignment cross,
                             QWidget* parent)
    : QWidget(parent)
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    for (int i = 0; i < children.size(); ++i) {
        if (i > 0) {
            layout->addWidget(divider()); // across the whole row or column
            ++dividers_;
        }
        layout->addWidget(children[i], 0, cross);
    }
    // Takes the spare height, so the children stay packed at the top instead of spreading out.
    layout->addStretch(1);
}

ScrollPadding::ScrollPadding(QWidget* child, QWidget* parent) : QWidget(parent)
{
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 16, 0);
    layout->setSpacing(0);
    layout->addWidget(child);
}

} // namespace cvgui
