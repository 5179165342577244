// Shown when the program must not be used: an empty page whose message box
// offers only closing the program.
#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>

#include "home/model/route.h"
#include "widgets/confirmation_dialog.h"

namespace cvgui {

class RestrictionsForRunPage : public QWidget {
    Q_OBJECT
public:
    RestrictionsForRunPage(ChangeWindow changeWindow, QString message, std::function<void()> closeApp,
                           QWidget* parent = nullptr);

    const QString& message() const { return message_; }
    // The message box, once it is open.
    ConfirmationBox* dialog() const { return dialog_; }

    // The route's page, or nullptr when the message or the close action is
    // missing or of the wrong type.
    static QWidget* fromRoute(const RouteOptions& options, const ChangeWindow& changeWindow, QWidget* parent);

private:
    void openDialog();

    ChangeWindow changeWindow_;
    QString message_;
    std::function<void()> closeApp_;
    QPointer<ConfirmationBox> dialog_;
};

} // namespace cvgui
