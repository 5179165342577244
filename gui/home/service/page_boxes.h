// The one message or question box a full-window page may have open, and the
// page's single way out: the window changes at most once per page.
#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

#include "home/model/route.h"
#include "widgets/confirmation_dialog.h"

namespace cvgui {

class PageBoxes {
public:
    PageBoxes(QWidget* page, ChangeWindow changeWindow) : page_(page), changeWindow_(std::move(changeWindow)) {}
    // A page that goes takes its box with it, unanswered.
    ~PageBoxes();
    PageBoxes(const PageBoxes&) = delete;
    PageBoxes& operator=(const PageBoxes&) = delete;

    bool isOpen() const { return open_; }
    ConfirmationBox* box() const { return box_; }
    // Closes the open box without an answer.
    void closeOpen();
    // Marks a box open and shows it; the mark clears when it closes.
    void show(const QString& message, ConfirmationOptions options, ConfirmationAnswer answer);
    // Shows the single-button "Закрыть" box.
    void showMessage(const QString& message, std::function<void()> onClose);

    // Changes the window once; later calls (a finish after a cancel, say) do nothing.
    void leave(const RouteOptions& options);
    bool hasLeft() const { return left_; }

private:
    QWidget* page_;
    ChangeWindow changeWindow_;
    QPointer<ConfirmationBox> box_;
    bool open_ = false;
    bool left_ = false;
    bool dying_ = false;
};

} // namespace cvgui
