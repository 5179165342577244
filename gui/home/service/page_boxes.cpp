/*
 * Keeps one box pointer and one leaving flag for a page; an answer clears the open mark before the
 * caller's code runs, so that code may open the next box.
 */
#include "home/service/page_boxes.h"

#include <QTimer>

namespace cvgui {

PageBoxes::~PageBoxes()
{
    dying_ = true;
    if (box_) box_->reject();
}

void PageBoxes::closeOpen()
{
    if (box_) box_->reject();
    box_.clear();
    open_ = false;
}

void PageBoxes::show(const QString& message, ConfirmationOptions options, ConfirmationAnswer answer)
{
    open_ = true;
    box_ = showConfirmationDialog(
        message, page_,
        [this, guard = QPointer<QWidget>(page_), answer = std::move(answer)](std::optional<bool> value) {
            // The page guard is tested first, since once the page is gone the members behind it
            // must not be read; dying_ covers the destructor, when the page pointer may still be
            // set.
            if (!guard || dying_) return;
            open_ = false;
            box_.clear();
            if (answer) answer(value);
        },
        std::move(options));
}

void PageBoxes::showMessage(const QString& message, std::function<void()> onClose)
{
    ConfirmationOptions options;
    options.positiveButton = QStringLiteral("Закрыть");
    options.negativeButton = std::nullopt;
    show(message, options, [onClose = std::move(onClose)](std::optional<bool> value) {
        if (value && *value && onClose) onClose();
    });
}

void PageBoxes::leave(const RouteOptions& options)
{
    if (left_) return;
    // Set before the timer fires, so a second call in the same turn is dropped too.
    left_ = true;
    // Never from inside a notification or a box's answer: the next turn.
    QTimer::singleShot(0, page_, [change = changeWindow_, options] {
        if (change) change(options);
    });
}

} // namespace cvgui
