#include <QApplication>
#include <QLocale>

#include "app/application.h"
#include "app/shell_pages.h"
#include "app/start_up_steps.h"
#include "home/letter/letter_registration.h"
#include "home/letters_list/letters_page.h"
#include "home/service/register_service_pages.h"
#include "home/sidebar/sidebar.h"
#include "migration_db/migration_pages.h"

int main(int argc, char** argv)
{
    QLocale::setDefault(QLocale(QLocale::Russian, QLocale::Russia));
    QApplication app(argc, argv);
    return cvgui::runApplication(
        app,
        [] {
            // Pages of the screens: one registration per folder.
            cvgui::registerShellPages();
            cvgui::registerServicePages();
            cvgui::registerMigrationPages();
            cvgui::registerSidebar();
            cvgui::registerLetterScreens();
            cvgui::registerLettersPage();
        },
        &cvgui::relaunch);
}
