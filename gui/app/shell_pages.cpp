/*
 * Registers factories, not pages: the home and restriction pages with the route manager, the about
 * and address-book pages with the home page. Each widget is created only when its factory is
 * called, with the parent given then.
 */
#include "app/shell_pages.h"

#include "home/about/about_page.h"
#include "home/addressbook/address_book_page.h"
#include "home/home_page/home_page.h"
#include "home/model/home_parts.h"
#include "home/restrictions_for_run_page/restrictions_for_run_page.h"
#include "widgets/input_controls.h"

namespace cvgui {

void registerShellPages(FileChooser* chooser)
{
    ManagerRoute::registerPage(RouteInfo::home, [](const RouteOptions&, const ChangeWindow& changeWindow,
                                                   QWidget* parent) { return new HomePage(changeWindow, parent); });
    ManagerRoute::registerPage(RouteInfo::restriction, &RestrictionsForRunPage::fromRoute);
    // The factory below keeps this pointer, so a chooser passed in must outlive every later
    // creation of the about page, not just this call.
    FileChooser* saveDialog = chooser != nullptr ? chooser : &FileChooser::standard();
    HomePageParts::setPageFactory(HomePageKind::About, [saveDialog](const HomeContext&, QWidget* parent) {
        return new AboutPage(*saveDialog, {}, parent);
    });
    HomePageParts::setPageFactory(HomePageKind::AddressBook,
                                  [](const HomeContext&, QWidget* parent) { return new AddressBookPage(parent); });
}

} // namespace cvgui
