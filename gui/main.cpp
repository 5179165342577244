/*
 * Sets the Russian locale as the default, creates the Qt application and hands control to
 * runApplication.
 */
#include <QApplication>
#include <QLocale>

#include "app/application.h"
#include "app/program_pages.h"
#include "app/start_up_steps.h"

int main(int argc, char** argv)
{
    // Set before the application object exists, so widgets created later take this locale by
    // default.
    QLocale::setDefault(QLocale(QLocale::Russian, QLocale::Russia));
    QApplication app(argc, argv);
    return cvgui::runApplication(app, &cvgui::registerProgramPages, &cvgui::relaunch);
}
