// RowDivided / ColumnDivided put a divider between their children;
// ScrollPadding keeps 16 pixels free at the right of its child.
#pragma once

#include <QWidget>

#include <functional>

namespace cvgui {

using WidgetFactory = std::function<QWidget*()>;

// A thin line across a row (vertical) or a column (horizontal).
QWidget* makeDividerLine(Qt::Orientation orientation, QRgb color, int thickness = 1);

class RowDivided : public QWidget {
    Q_OBJECT
public:
    enum class MainAxis { Start, End, Center, SpaceBetween };
    RowDivided(WidgetFactory divider, const QList<QWidget*>& children, MainAxis main = MainAxis::Start,
               Qt::Alignment cross = Qt::AlignVCenter, QWidget* parent = nullptr);
    int dividerCount() const { return dividers_; }

private:
    int dividers_ = 0;
};

class ColumnDivided : public QWidget {
    Q_OBJECT
public:
    ColumnDivided(WidgetFactory divider, const QList<QWidget*>& children, Qt::Alignment cross = Qt::AlignLeft,
                  QWidget* parent = nullptr);
    int dividerCount() const { return dividers_; }

private:
    int dividers_ = 0;
};

class ScrollPadding : public QWidget {
    Q_OBJECT
public:
    explicit ScrollPadding(QWidget* child, QWidget* parent = nullptr);
};

} // namespace cvgui
