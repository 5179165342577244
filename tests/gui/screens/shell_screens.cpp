// Screens of the application shell: the home page with each status bar, the
// about page, the address book and the restriction page's box.
#include <QCoreApplication>
#include <QPainter>
#include <QPushButton>
#include <QTest>

#include <memory>

#include "api/contacts_api.h"
#include "app/main_window.h"
#include "app/shell_pages.h"
#include "app/start_route.h"
#include "fake_service.h"
#include "home/home_page/home_page.h"
#include "home/restrictions_for_run_page/restrictions_for_run_page.h"
#include "screens/screen_registry.h"
#include "widgets/confirmation_dialog.h"

using namespace cvgui;
using namespace cvgui::screens;

namespace {

// A service with a few contacts and the own node; lives while the screens render.
cvtest::FakeService& service()
{
    // Built on the first call and shared by all later ones. It is held by a raw pointer that is
    // never deleted, so it outlives the windows of all screens and is not torn down at exit.
    static cvtest::FakeService* fake = [] {
        auto* f = new cvtest::FakeService();
        corvane_api::ContactList list;
        const char* names[] = {"Бухгалтерия", "Канцелярия", "Склад", "Охрана", "Отдел кадров", "Юридический отдел"};
        quint32 id = 0x0A000001;
        for (const char* name : names) {
            auto* contact = list.add_items();
            // Ids count up from 0x0A000001, so the six names end at 0x0A000006. The own node set
            // below repeats the first id and name and is therefore also found in the list.
            contact->set_id(id++);
            contact->set_name(name);
        }
        f->answer("GetContacts", list);
        corvane_api::Contact self;
        self.set_id(0x0A000001);
        self.set_name("Бухгалтерия");
        f->answer("GetSelfContact", self);
        corvane_api::CorvaneStatusResponse status;
        status.set_status(corvane_api::TYPE_GOOD_);
        f->answer("GetStatus", status);
        // Loading comes after the answers are registered, so that the contact requests find them.
        ContactsApi::instance().load();
        return f;
    }();
    return *fake;
}

QPixmap home(StatusMessage status, std::shared_ptr<const HomePageType> active = nullptr)
{
    service();
    // Registrations and page parts are global and survive from one screen to the next. They are
    // emptied first so that registerShellPages() starts from nothing.
    ManagerRoute::clearRegistrations();
    HomePageParts::clear();
    registerShellPages();
    auto* window = new MainWindow;
    window->resize(1100, 680);
    MyApp* shell = window->startShell(routeOptions(RouteInfo::home));
    auto* page = qobject_cast<HomePage*>(shell->page());
    // The fake reports a good status for every screen, so the wanted status bar is set straight on
    // the page's model, once the shell has created the page.
    page->statusModel()->setStatusMessage(status);
    // Without an active page given, the home page keeps the one it starts with; the about and
    // address book screens pass theirs here.
    if (active) page->pageModel()->setActiveHomePage(std::move(active));
    return grabWidget(window, QSize(1100, 680));
}

} // namespace

CORVANE_GUI_SCREEN("shell_home_status_good")
{
    return home(StatusMessage::GOOD);
}

CORVANE_GUI_SCREEN("shell_home_status_vpn_stopped")
{
    return home(StatusMessage::VPN_STOPPED);
}

CORVANE_GUI_SCREEN("shell_home_status_keys_absent")
{
    return home(StatusMessage::VPN_KEYS_ABSENT);
}

CORVANE_GUI_SCREEN("shell_home_status_api_error")
{
    return home(StatusMessage::CV_API_ERROR);
}

CORVANE_GUI_SCREEN("shell_home_status_new_version")
{
    return home(StatusMessage::NEW_VERSION);
}

CORVANE_GUI_SCREEN("shell_about")
{
    return home(StatusMessage::GOOD, std::make_shared<AboutPageType>());
}

CORVANE_GUI_SCREEN("shell_address_book")
{
    return home(StatusMessage::GOOD, std::make_shared<AddressBookPageType>());
}

CORVANE_GUI_SCREEN("shell_restriction")
{
    service();
    ManagerRoute::clearRegistrations();
    registerShellPages();
    auto* window = new MainWindow;
    window->resize(900, 600);
    RouteOptions options = routeOptions(RouteInfo::restriction);
    options.insert(route_keys::restrictionMessage,
                   QStringLiteral("Ключи Telvor не установлены. Обратитесь к администратору сети Telvor."));
    // The route carries a close action as well as the message. An empty one keeps the test process
    // running if the page calls it.
    options.insert(route_keys::callbackForCloseApp, QVariant::fromValue(RouteAction{[] {}}));
    auto* page = qobject_cast<RestrictionsForRunPage*>(window->startShell(options)->page());
    window->show();
    (void)QTest::qWaitForWindowExposed(window);
    // The dialog may not exist yet at the first poll, so the null test has to come before
    // isOpened().
    waitFor([page] { return page->dialog() != nullptr && page->dialog()->isOpened(); });
    QCoreApplication::processEvents();
    QPixmap pm = window->grab();
    {
        // The block ends the painter before pm is returned; a pixmap should not be handed on while
        // a painter is active on it.
        QPainter p(&pm);
        ConfirmationBox* box = page->dialog();
        p.drawPixmap(box->mapToGlobal(QPoint(0, 0)) - window->mapToGlobal(QPoint(0, 0)), box->grab());
    }
    // The box is reached through the page inside this window, so the window is deleted after the
    // box has been painted.
    delete window;
    return pm;
}
