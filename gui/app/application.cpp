#include "app/application.h"

#include <QApplication>

#include <memory>

#include "api/start_up.h"
#include "app/app_close_channel.h"
#include "app/main_window.h"
#include "app/start_route.h"
#include "app/start_up_steps.h"
#include "theme/theme.h"

namespace cvgui {

int runApplication(QApplication& app, const PageRegistrations& registerPages, const Relauncher& relauncher)
{
    installRussianTexts(app);
    // Also registers the Roboto faces that PDF documents are written with.
    Theme::apply(app);

    auto window = std::make_unique<MainWindow>();
    window->setWindowTitle(QStringLiteral("Telvor Corvane"));
    window->setMinimumSize(MainWindow::kMinWidth, MainWindow::kMinHeight);
    window->setMaximumSize(MainWindow::kMaxSize, MainWindow::kMaxSize);

    // Work directory, log, preferences and the service's log level.
    openLogAndPreferences();

    int code = 0;
    bool restart = false;
    {
        AppCloseChannel closeChannel([&window] {
            window->allowClose();
            QCoreApplication::exit(0);
        });
        if (registerPages) registerPages();
        window->startShell(decideStartRoute());
        window->resize(1280, 800);
        window->show();
        code = app.exec();
        restart = window->restartRequested();
    }
    window.reset();
    // The old window is gone; exactly one new program.
    if (restart && relauncher) {
        relauncher(QCoreApplication::applicationFilePath(), QCoreApplication::arguments().mid(1));
    }
    return code;
}

} // namespace cvgui
