/*
 * Shows an empty page whose one-button message box runs the close action. fromRoute() checks the
 * options and builds the page, the constructor schedules openDialog(), and the answer returns
 * through a callback.
 */
#include "home/restrictions_for_run_page/restrictions_for_run_page.h"

#include <QTimer>

#include "widgets/confirmation_dialog.h"

namespace cvgui {

RestrictionsForRunPage::RestrictionsForRunPage(ChangeWindow changeWindow, QString message,
                                               std::function<void()> closeApp, QWidget* parent)
    : QWidget(parent), changeWindow_(std::move(changeWindow)), message_(std::move(message)),
      closeApp_(std::move(closeApp))
{
    setObjectName(QStringLiteral("restrictionsForRunPage"));
    // The zero timer opens the box from the event loop, after the constructor has returned. With
    // `this` as context, a page destroyed earlier gets no call.
    QTimer::singleShot(0, this, [this] { openDialog(); });
}

void RestrictionsForRunPage::openDialog()
{
    ConfirmationOptions options;
    options.positiveButton = QStringLiteral("Закрыть");
    options.negativeButton = std::nullopt;
    options.windowWidth = 440;
    // The answer may arrive after the page is gone, so the callback holds a guarded pointer.
    QPointer<RestrictionsForRunPage> self(this);
    dialog_ = showConfirmationDialog(
        message_, this,
        [self](std::optional<bool> answer) {
            // Dismissed without the button: the window stays, empty.
            if (!self || !answer || !self->closeApp_) return;
            self->closeApp_();
        },
        options);
}

QWidget* RestrictionsForRunPage::fromRoute(const RouteOptions& options, const ChangeWindow& changeWindow,
                                           QWidget* parent)
{
    const QVariant message = options.value(route_keys::restrictionMessage);
    const QVariant close = options.value(route_keys::callbackForCloseApp);
    // An absent key yields an invalid QVariant, so this comparison catches both missing and
    // mistyped values.
    if (message.metaType() != QMetaType::fromType<QString>()) return nullptr;
    if (close.metaType() != QMetaType::fromType<RouteAction>()) return nullptr;
    auto action = close.value<RouteAction>();
    // The type can be right while the function inside is empty.
    if (!action.run) return nullptr;
    return new RestrictionsForRunPage(changeWindow, message.toString(), std::move(action.run), parent);
}

} // namespace cvgui
