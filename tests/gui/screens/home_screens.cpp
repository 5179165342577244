// The whole home page as the program shows it: the shell's window with the
// sidebar over a served folder tree; the README's picture.
#include <QTest>

#include "api/contacts_api.h"
#include "app/main_window.h"
#include "app/shell_pages.h"
#include "home/home_page/home_page.h"
#include "home/sidebar/folder_service.h"
#include "home/sidebar/sidebar.h"
#include "screens/screen_registry.h"
#include "widgets/icon_button.h"

using namespace cvgui;
using namespace cvgui::screens;

// Builds the whole home page over a FolderService and faked contact and status answers, then
// returns a picture of it. The answers are set first, the contacts are loaded from them, and the
// page parts are registered before the window starts its shell on the home route. Registrations
// are process-wide, so they are cleared both before and after the picture is taken.
CORVANE_GUI_SCREEN("home")
{
    cvtest::FolderService service;
    service.tree[1].name = QStringLiteral("Отправленные");
    service.tree[0].children = {{10, 0, QStringLiteral("Отдел кадров"), {{11, 0, QStringLiteral("Приказы"), {}}}},
                                {12, 0, QStringLiteral("Бухгалтерия"), {}}};
    service.tree.append({30, 5, QStringLiteral("Проекты"), {{31, 5, QStringLiteral("Архив"), {}}}});
    // Unread counts are keyed by folder id, sub-folders included: 11 is a child of 10, and 31 a
    // child of 30.
    service.unread = {{1, 7}, {10, 3}, {11, 2}, {12, 1}, {31, 4}};
    corvane_api::ContactList contacts;
    auto* contact = contacts.add_items();
    contact->set_id(0x0A000002);
    contact->set_name("Канцелярия");
    service.fake.answer("GetContacts", contacts);
    corvane_api::Contact self;
    self.set_id(0x0A000001);
    self.set_name("Бухгалтерия");
    service.fake.answer("GetSelfContact", self);
    corvane_api::CorvaneStatusResponse status;
    status.set_status(corvane_api::TYPE_GOOD_);
    service.fake.answer("GetStatus", status);
    ContactsApi::instance().load();

    // Screens run one after another in one process, so anything an earlier one registered is
    // dropped before the shell pages and sidebar are added.
    ManagerRoute::clearRegistrations();
    HomePageParts::clear();
    registerShellPages();
    registerSidebar();
    auto* window = new MainWindow;
    window->setWindowTitle(QStringLiteral("Telvor Corvane"));
    window->startShell(routeOptions(RouteInfo::home));
    window->resize(1100, 680);
    window->show();
    (void)QTest::qWaitForWindowExposed(window);
    // The inbox opened to show its sub-folders.
    if (auto* inbox = window->findChild<SidebarItemWidget*>(QStringLiteral("sidebarFolder_1"))) {
        (void)waitFor([inbox] { return inbox->arrow() != nullptr; });
        inbox->arrow()->click();
    }
    // Plain event processing may leave deleteLater() objects alive, so they are flushed explicitly
    // and cannot appear in the picture.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
    const QPixmap pixmap = grabWidget(window, QSize(1100, 680));
    // grabWidget has already deleted the window, so no live page loses its registrations here.
    ManagerRoute::clearRegistrations();
    HomePageParts::clear();
    return pixmap;
}
