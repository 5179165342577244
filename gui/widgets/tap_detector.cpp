/*
 * Filters the child's mouse presses and turns them into handler calls, consuming a press only when
 * a handler for its button is set and leaving other events to the child.
 */
#include "widgets/tap_detector.h"

#include <QMouseEvent>
#include <QWidget>

namespace cvgui {

TapDetector::TapDetector(QWidget* child, Handlers handlers) : QObject(child), handlers_(std::move(handlers))
{
    child->installEventFilter(this);
}

bool TapDetector::eventFilter(QObject*, QEvent* event)
{
    if (event->type() != QEvent::MouseButtonPress && event->type() != QEvent::MouseButtonDblClick) return false;
    auto* m = static_cast<QMouseEvent*>(event);
    if (m->button() == Qt::RightButton) {
        if (!handlers_.onSecondaryTapDown) return false;
        handlers_.onSecondaryTapDown(m->position().toPoint());
        return true;
    }
    if (m->button() != Qt::LeftButton || (!handlers_.onTap && !handlers_.onDoubleTap)) return false;
    // The platform's own double-click event is only another press here.
    const bool isDouble = rule_.onPrimaryTap(qint64(m->timestamp()));
    if (isDouble && handlers_.onDoubleTap) {
        handlers_.onDoubleTap();
    } else if (handlers_.onTap) {
        handlers_.onTap();
    }
    return true;
}

} // namespace cvgui
