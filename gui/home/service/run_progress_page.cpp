/*
 * Drives a page over one long run: the first show starts it, and the page leaves either by a
 * confirmed cancel or by the finish. Both ways end in the same one-time leave, so whichever comes
 * first decides where the window goes.
 */
#include "home/service/run_progress_page.h"

#include <QBoxLayout>
#include <QTimer>

#include "tools/log.h"

namespace cvgui {

QVBoxLayout* pageColumn(QWidget* page)
{
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    return column;
}

RunProgressPage::RunProgressPage(ChangeWindow changeWindow, Cancel cancel, QWidget* parent)
    : QWidget(parent), boxes_(this, std::move(changeWindow)), cancel_(std::move(cancel))
{
}

void RunProgressPage::buildView(const ProgressWindowBuilder& builder, const QString& title, qint64 completed,
                                qint64 total)
{
    view_ = builder.buildComponents(
        title, [this] { onCancelPressed(); }, completed, total);
    pageColumn(this)->addWidget(view_);
}

void RunProgressPage::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // The run starts once, when the page first shows; a page opened on a
    // running run only watches it.
    if (startTried_) return;
    // Set before the start, so a show event arriving while startRun works cannot start a second
    // run.
    startTried_ = true;
    startRun();
}

void RunProgressPage::onCancelPressed()
{
    QTimer::singleShot(0, this, [this] {
        // Tested when the timer fires, not at the press: of two quick presses the second finds the
        // question open and does nothing.
        if (boxes_.isOpen() || boxes_.hasLeft()) return;
        Log::getByObj(this).debug(cancel_.log);
        boxes_.show(cancel_.question, {}, [this](std::optional<bool> yes) {
            if (!yes || !*yes) return;
            // Leaving waits until stopRun calls back, so the page stays while the stop is under
            // way.
            stopRun([this] { boxes_.leave(routeOptions(cancel_.leaveTo)); });
        });
    });
}

void RunProgressPage::finish(RouteOptions options)
{
    QTimer::singleShot(0, this, [this, options = std::move(options)] {
        boxes_.closeOpen();
        boxes_.leave(options);
    });
}

} // namespace cvgui
