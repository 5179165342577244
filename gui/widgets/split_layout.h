// The shares, limits, drags and resize adjustment of a split view, without widgets.
#pragma once

#include <QHash>
#include <QList>
#include <QMap>

#include <cfloat>
#include <utility>
#include <vector>

namespace cvgui {

struct SizeLimit {
    double min = 0.0;
    double max = DBL_MAX;
    bool operator==(const SizeLimit& o) const { return min == o.min && max == o.max; }
};

inline size_t qHash(const SizeLimit& l, size_t seed = 0)
{
    return qHashMulti(seed, l.min, l.max);
}

// Limits in the order in which they were given (the adjustment visits them so).
using SizeLimits = std::vector<std::pair<int, SizeLimit>>;

class SplitLayout {
public:
    SplitLayout(int count, const QMap<int, double>& initialShares, SizeLimits limits);

    int count() const { return int(shares_.size()); }
    const QList<double>& shares() const { return shares_; }
    // New limits apply to later layouts, drags and adjustments, with no adjustment of their own.
    void setLimits(SizeLimits limits) { limits_ = std::move(limits); }
    const SizeLimit* limitOf(int index) const;

    // A new main-axis length: adjusts the shares when it differs from the last one.
    void setLength(double length);
    double length() const { return length_; }
    // Lengths of the children at the current main-axis length.
    QList<double> lengths() const;
    // Whether the separator before child i can be dragged.
    bool isSeparatorMovable(int index) const;
    // Moves the separator before child i by delta pixels; false when refused.
    bool drag(int index, double delta);
    // Adjusts the shares so that limited children fit length (only with limits).
    void adjust(double length);

private:
    bool fits(int index, double length) const;

    QList<double> shares_;
    SizeLimits limits_;
    double length_ = 0.0;
};

} // namespace cvgui
