/*
 * Shows one route page at a time inside MyApp and lets MainWindow act as the host of the platform
 * channel. A user's close is refused and forwarded as "window.close"; only after allowClose() does
 * a close event go through. A page changes the route through the callback it was given, which
 * rebuilds the page in place.
 */
#include "app/main_window.h"

#include <QCloseEvent>
#include <QVBoxLayout>

#include "app/platform_channel.h"

namespace cvgui {

MyApp::MyApp(RouteOptions initial, QWidget* parent) : QWidget(parent), options_(std::move(initial))
{
    setObjectName(QStringLiteral("myApp"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    build();
}

ChangeWindow MyApp::changeWindowCallback()
{
    // The guarded pointer becomes null when the shell is destroyed, so a callback kept by a page
    // then does nothing.
    return [self = QPointer<MyApp>(this)](const RouteOptions& options) {
        if (self) self->changeWindow(options);
    };
}

void MyApp::changeWindow(const RouteOptions& options)
{
    options_ = options;
    build();
}

void MyApp::build()
{
    if (page_) {
        // Its models end their subscriptions when it goes.
        layout()->removeWidget(page_);
        page_->hide();
        // The change is often requested by the old page itself, whose code is still on the stack;
        // deleting it directly would destroy it under its own call.
        page_->deleteLater();
    }
    page_ = ManagerRoute::makeWindow(options_, changeWindowCallback(), this);
    // makeWindow may give no page; the shell then stays empty, and page_ is null.
    if (page_) {
        layout()->addWidget(page_);
        page_->show();
    }
}

MainWindow::MainWindow(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("mainWindow"));
    setAccessibleName(QStringLiteral("Telvor Corvane"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // The host's side of the channel.
    PlatformChannel::instance().setHost(
        [this](const QString& call, const QVariantList&, const PlatformChannel::ReplyCallback& reply) {
            if (call == QStringLiteral("window.restart")) {
                // Only records the wish; runApplication reads it after the loop has ended and
                // starts the new program once this window is destroyed.
                restartRequested_ = true;
                if (reply) reply(ChannelReply{true, true, {}});
            } else if (reply) {
                reply(ChannelReply{false, {}, QStringLiteral("Unknown method ") + call});
            }
        });
}

MainWindow::~MainWindow()
{
    // The host function captures this, so it is removed before the window goes; later calls get
    // the "No host window" reply.
    PlatformChannel::instance().setHost({});
}

MyApp* MainWindow::startShell(const RouteOptions& initial)
{
    // Deletes the previous shell at once, unlike a page change, so this must not be called from
    // code running inside that shell. On the first call the pointer is null and nothing happens.
    delete shell_;
    shell_ = new MyApp(initial, this);
    layout()->addWidget(shell_);
    return shell_;
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    if (closeAllowed_) {
        event->accept();
        return;
    }
    // The host never closes by itself: it tells the GUI, which decides.
    event->ignore();
    PlatformChannel::instance().handleIncoming(QStringLiteral("window.close"));
}

} // namespace cvgui
