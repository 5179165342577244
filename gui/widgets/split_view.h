// Resizable panes along one axis with 10-pixel separators that refuse a drag
// which would break a child's size limit.
#pragma once

#include <QWidget>

#include "widgets/split_layout.h"

namespace cvgui {

class SplitView : public QWidget {
    Q_OBJECT
public:
    // Vertical dividers place the children side by side; horizontal ones stack them.
    enum class Dividers { Vertical, Horizontal };

    SplitView(Dividers dividers, const QList<QWidget*>& children, const QMap<int, double>& initialShares = {},
              SizeLimits limits = {}, QWidget* parent = nullptr);

    Dividers dividers() const { return dividers_; }
    const SplitLayout& state() const { return layout_; }
    const QList<double>& shares() const { return layout_.shares(); }
    void setLimits(SizeLimits limits);
    // The separator before child i, or nullptr when it does not move.
    QWidget* separator(int index) const;
    // Moves the separator before child i by delta pixels, as a drag does.
    bool dragSeparator(int index, double delta);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

signals:
    void sharesChanged();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void rebuildSeparators();
    void place();

    Dividers dividers_;
    QList<QWidget*> children_;
    QList<QWidget*> separators_; // one per child; nullptr where none
    SplitLayout layout_;
};

} // namespace cvgui
