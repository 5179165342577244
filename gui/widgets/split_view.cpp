/*
 * Lays child widgets out along one axis and puts a draggable strip over each border that can move.
 * The numbers live in layout_: a drag or a resize changes it first, then place() turns its lengths
 * into geometry for children and strips. sharesChanged follows an accepted drag, or a resize that
 * altered the shares. Strips report their steps through dragSeparator() and hand clicks to the
 * child beneath. New limits need the strips rebuilt before place(), because the layout decides
 * which borders can move.
 */
#include "widgets/split_view.h"

#include <QApplication>
#include <QMouseEvent>

#include <cmath>
#include <memory>

namespace cvgui {
namespace {

class Separator : public QWidget {
public:
    Separator(SplitView* view, int index) : QWidget(view), view_(view), index_(index)
    {
        const bool vertical = view->dividers() == SplitView::Dividers::Vertical;
        setCursor(vertical ? Qt::SplitHCursor : Qt::SplitVCursor);
        setObjectName(QStringLiteral("splitSeparator%1").arg(index));
        setAccessibleName(QStringLiteral("Разделитель"));
    }

protected:
    void mousePressEvent(QMouseEvent* e) override
    {
        if (e->button() != Qt::LeftButton) return forward(e);
        last_ = e->globalPosition();
        // The event is valid only during this call, so a copy is kept for mouseReleaseEvent() to
        // replay once it is known that no drag took place.
        press_.reset(e->clone());
        moved_ = false;
    }
    void mouseMoveEvent(QMouseEvent* e) override
    {
        if (!(e->buttons() & Qt::LeftButton)) return forward(e);
        // Global positions, because place() moves this strip during the drag and local ones would
        // shift with it.
        const QPointF pos = e->globalPosition();
        const QPointF step = pos - last_;
        last_ = pos;
        const double delta = view_->dividers() == SplitView::Dividers::Vertical ? step.x() : step.y();
        // Set even when the view refuses the step, so a blocked drag does not end as a click.
        // Motion across the axis gives delta 0 and still leaves a click.
        if (delta != 0) moved_ = true;
        view_->dragSeparator(index_, delta);
    }
    void mouseReleaseEvent(QMouseEvent* e) override
    {
        if (e->button() != Qt::LeftButton || moved_) return forward(e);
        // A press that did not drag is a click on the child beneath the strip.
        if (press_) forward(press_.get());
        press_.reset();
        forward(e);
    }
    void mouseDoubleClickEvent(QMouseEvent* e) override { forward(e); }

private:
    // Hands a pointer event to the child under the strip, keeping its time.
    void forward(QMouseEvent* e)
    {
        // childAt() skips widgets with this attribute, so the search finds the child below instead
        // of this strip.
        setAttribute(Qt::WA_TransparentForMouseEvents, true);
        const QPoint inView = mapTo(view_, e->position().toPoint());
        QWidget* target = view_->childAt(inView);
        setAttribute(Qt::WA_TransparentForMouseEvents, false);
        if (!target || target == this) return;
        QMouseEvent copy(e->type(), target->mapFrom(view_, inView), e->globalPosition(), e->button(), e->buttons(),
                         e->modifiers());
        // The constructor takes no timestamp, and TapDetector tells double taps by it.
        copy.setTimestamp(e->timestamp());
        QApplication::sendEvent(target, &copy);
    }

private:
    SplitView* view_;
    int index_;
    QPointF last_;
    std::unique_ptr<QMouseEvent> press_;
    bool moved_ = false;
};

} // namespace

SplitView::SplitView(Dividers dividers, const QList<QWidget*>& children, const QMap<int, double>& initialShares,
                     SizeLimits limits, QWidget* parent)
    : QWidget(parent), dividers_(dividers), children_(children), layout_(int(children.size()), initialShares, limits)
{
    for (QWidget* child : children_) child->setParent(this);
    rebuildSeparators();
}

void SplitView::setLimits(SizeLimits limits)
{
    layout_.setLimits(std::move(limits));
    rebuildSeparators();
    place();
}

void SplitView::rebuildSeparators()
{
    qDeleteAll(separators_);
    separators_.clear();
    for (int i = 0; i < children_.size(); ++i) {
        // A nullptr entry keeps separators_ aligned with children_, so one index serves both.
        separators_.append(layout_.isSeparatorMovable(i) ? new Separator(this, i) : nullptr);
    }
    // Widgets added to a parent that is already visible stay hidden until shown.
    for (QWidget* s : separators_) {
        if (s) s->show();
    }
}

QWidget* SplitView::separator(int index) const
{
    return index >= 0 && index < separators_.size() ? separators_[index] : nullptr;
}

bool SplitView::dragSeparator(int index, double delta)
{
    if (!layout_.drag(index, delta)) return false;
    place();
    emit sharesChanged();
    return true;
}

void SplitView::resizeEvent(QResizeEvent*)
{
    const bool vertical = dividers_ == Dividers::Vertical;
    const double before = layout_.length();
    const QList<double> sharesBefore = layout_.shares();
    layout_.setLength(vertical ? width() : height());
    place();
    if (before != layout_.length() && sharesBefore != layout_.shares()) emit sharesChanged();
}

void SplitView::place()
{
    const bool vertical = dividers_ == Dividers::Vertical;
    const QList<double> lengths = layout_.lengths();
    double edge = 0.0;
    for (int i = 0; i < children_.size(); ++i) {
        // Rounding the running edge rather than each length leaves no gaps: lengths 33.4, 33.4 and
        // 33.2 give edges 33, 67 and 100, hence widths 33, 34 and 33.
        const int start = int(std::lround(edge));
        edge += lengths[i];
        const int end = int(std::lround(edge));
        children_[i]->setGeometry(vertical ? QRect(start, 0, end - start, height())
                                           : QRect(0, start, width(), end - start));
        if (QWidget* s = separators_.value(i)) {
            s->setGeometry(vertical ? QRect(start - 5, 0, 10, height()) : QRect(0, start - 5, width(), 10));
            // Above both neighbours, so that the strip gets the presses on either side of the
            // border.
            s->raise();
        }
    }
}

QSize SplitView::sizeHint() const
{
    QSize s;
    for (QWidget* c : children_) {
        const QSize h = c->sizeHint();
        if (dividers_ == Dividers::Vertical) {
            s = QSize(s.width() + h.width(), qMax(s.height(), h.height()));
        } else {
            s = QSize(qMax(s.width(), h.width()), s.height() + h.height());
        }
    }
    return s;
}

QSize SplitView::minimumSizeHint() const
{
    return QSize(0, 0);
}

} // namespace cvgui
