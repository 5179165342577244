// The main window plays the host of the GUI in-process: a close by the user
// becomes the host's "window.close" on the platform channel, and the host's
// side of "window.restart" arranges a new start once the loop has ended.
// MyApp inside it shows one full-window page (route) at a time.
#pragma once

#include <QPointer>
#include <QWidget>

#include "home/model/route.h"

namespace cvgui {

class MyApp : public QWidget {
    Q_OBJECT
public:
    MyApp(RouteOptions initial, QWidget* parent = nullptr);

    const RouteOptions& routeOptions() const { return options_; }
    // Replaces the page: the new one is built at once, the old one goes on
    // the next turn of the loop.
    void changeWindow(const RouteOptions& options);
    QWidget* page() const { return page_; }
    // The callback pages receive; safe to keep after the shell is gone.
    ChangeWindow changeWindowCallback();

private:
    void build();

    RouteOptions options_;
    QPointer<QWidget> page_;
};

class MainWindow : public QWidget {
    Q_OBJECT
public:
    static constexpr int kMinWidth = 800;
    static constexpr int kMinHeight = 600;
    static constexpr int kMaxSize = 10000;

    explicit MainWindow(QWidget* parent = nullptr);
    ~MainWindow() override;

    // Shows the shell with its first route.
    MyApp* startShell(const RouteOptions& initial);
    MyApp* shell() const { return shell_; }

    // The application ends: the next close is let through.
    void allowClose() { closeAllowed_ = true; }
    bool isCloseAllowed() const { return closeAllowed_; }
    // The host was asked for a restart ("window.restart").
    bool restartRequested() const { return restartRequested_; }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    MyApp* shell_ = nullptr;
    bool closeAllowed_ = false;
    bool restartRequested_ = false;
};

} // namespace cvgui
