/*
 * Divides a length among neighbouring areas, each holding a share of the whole and optionally a
 * minimum and maximum. setLength() lets adjust() rework the shares to suit the limits, drag()
 * moves share between two neighbours, and lengths() turns shares into sizes on demand. drag()
 * needs a positive length to be set first.
 */
#include "widgets/split_layout.h"

#include <algorithm>
#include <cmath>

namespace cvgui {

// Areas without a given share split the remainder evenly: three areas with 0.5 for the first get
// 0.5, 0.25, 0.25. Keys out of range are ignored.
SplitLayout::SplitLayout(int count, const QMap<int, double>& initialShares, SizeLimits limits)
    : limits_(std::move(limits))
{
    double given = 0.0;
    int givenCount = 0;
    for (auto it = initialShares.begin(); it != initialShares.end(); ++it) {
        if (it.key() < 0 || it.key() >= count) continue;
        given += it.value();
        ++givenCount;
    }
    const double rest = count > givenCount ? (1.0 - given) / (count - givenCount) : 0.0;
    for (int i = 0; i < count; ++i) shares_.append(initialShares.contains(i) ? initialShares.value(i) : rest);
}

const SizeLimit* SplitLayout::limitOf(int index) const
{
    for (const auto& [i, limit] : limits_) {
        if (i == index) return &limit;
    }
    return nullptr;
}

bool SplitLayout::fits(int index, double length) const
{
    const SizeLimit* l = limitOf(index);
    return !l || (length >= l->min && length <= l->max);
}

void SplitLayout::setLength(double length)
{
    if (length == length_) return;
    length_ = length;
    adjust(length);
}

// Limited areas are served first and keep at least their minimum even if the sum exceeds the
// length; the others divide what is left, possibly nothing.
QList<double> SplitLayout::lengths() const
{
    QList<double> out(count(), 0.0);
    double rest = length_;
    double flexTotal = 0.0;
    for (int i = 0; i < count(); ++i) {
        const double flex = std::floor(shares_[i] * 1000000.0);
        if (const SizeLimit* l = limitOf(i)) {
            out[i] = std::clamp(length_ / 1000000.0 * flex, l->min, l->max);
            rest -= out[i];
        } else {
            flexTotal += flex;
        }
    }
    rest = std::max(rest, 0.0);
    for (int i = 0; i < count(); ++i) {
        if (limitOf(i)) continue;
        out[i] = flexTotal > 0 ? rest * std::floor(shares_[i] * 1000000.0) / flexTotal : 0.0;
    }
    return out;
}

// Separator index lies between areas index - 1 and index; an area whose minimum equals its maximum
// blocks it.
bool SplitLayout::isSeparatorMovable(int index) const
{
    if (index <= 0 || index >= count()) return false;
    for (int i : {index - 1, index}) {
        const SizeLimit* l = limitOf(i);
        if (l && l->min == l->max) return false;
    }
    return true;
}

bool SplitLayout::drag(int index, double delta)
{
    if (!isSeparatorMovable(index) || length_ <= 0) return false;
    const double d = delta / length_;
    if (d == 0) return false;
    const double before = shares_[index - 1] + d;
    const double after = shares_[index] - d;
    if (before < 0 || after < 0) return false;
    if (!fits(index - 1, before * length_) || !fits(index, after * length_)) return false;
    shares_[index - 1] = before;
    shares_[index] = after;
    return true;
}

void SplitLayout::adjust(double L)
{
    if (limits_.empty() || L <= 0) return;
    bool allFit = true;
    for (const auto& [i, limit] : limits_) {
        if (i >= count() || !fits(i, shares_[i] * L)) allFit = false;
    }
    if (allFit) return;

    double sMin = 0.0;
    for (const auto& [i, limit] : limits_) {
        if (i < count()) sMin += limit.min;
    }
    // Too short for all minimums: minimums 100 and 300 give shares 0.25 and 0.75, and unlimited
    // areas get 0.
    if (L <= sMin) {
        for (int i = 0; i < count(); ++i) {
            const SizeLimit* l = limitOf(i);
            shares_[i] = l && sMin > 0 ? l->min / sMin : 0.0;
        }
        return;
    }
    bool everyLimited = true;
    double sMax = 0.0;
    for (int i = 0; i < count(); ++i) {
        if (const SizeLimit* l = limitOf(i)) {
            sMax += l->max;
        } else {
            everyLimited = false;
        }
    }
    if (everyLimited && L >= sMax) {
        for (int i = 0; i < count(); ++i) shares_[i] = limitOf(i)->max / sMax;
        return;
    }

    // Scaling the free areas can push another one past its limit, so this repeats until a pass
    // fixes none. At length 1000, shares 0.2, 0.3, 0.5 with a minimum of 250 on the first become
    // 0.25, 0.28125, 0.46875 (factor 0.9375).
    QList<bool> fixed(count(), false);
    QList<double> fixedShare(count(), 0.0);
    while (true) {
        bool fixedAny = false;
        for (const auto& [i, limit] : limits_) {
            if (i >= count() || fixed[i]) continue;
            const double length = shares_[i] * L;
            const double clamped = std::clamp(length, limit.min, limit.max);
            if (clamped != length || limit.min == limit.max) {
                fixed[i] = true;
                fixedShare[i] = clamped / L;
                fixedAny = true;
            }
        }
        if (!fixedAny) break;
        double s = 0.0, v = 0.0;
        for (int i = 0; i < count(); ++i) {
            if (!fixed[i]) continue;
            s += shares_[i];
            v += fixedShare[i];
        }
        // With every share fixed there is nothing left to scale.
        const double factor = s < 1.0 ? 1.0 + (s - v) / (1.0 - s) : 1.0;
        for (int i = 0; i < count(); ++i) shares_[i] = fixed[i] ? fixedShare[i] : shares_[i] * factor;
    }
}

} // namespace cvgui
