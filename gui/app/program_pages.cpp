/*
 * Runs the registration of each page group in turn; it has to happen before the first route is
 * built, since pages are created from these registrations.
 */
#include "app/program_pages.h"

#include "app/shell_pages.h"
#include "home/letter/letter_registration.h"
#include "home/letters_list/letters_page.h"
#include "home/service/register_service_pages.h"
#include "home/sidebar/sidebar.h"
#include "migration_db/migration_pages.h"

namespace cvgui {

void registerProgramPages()
{
    registerShellPages();
    registerServicePages();
    registerMigrationPages();
    registerSidebar();
    registerLetterScreens();
    registerLettersPage();
}

} // namespace cvgui
