// Screens of the sidebar, its folder menu and the four folder dialogs, over a
// served folder tree.
#include <QBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QTest>

#include "home/sidebar/folder_service.h"
#include "home/sidebar/sidebar.h"
#include "screens/screen_registry.h"
#include "widgets/confirmation_dialog.h"
#include "widgets/icon_button.h"

using namespace cvgui;
using namespace cvgui::screens;

namespace {

// Gives the tree its nested and edge cases: folder 10 holds 11, folder 12 has a name too long for
// the sidebar, and 30 holds 31. The first entry's children are replaced, so the service must
// already have one entry.
void serveTree(cvtest::FolderService& service)
{
    service.tree[0].children = {{10, 0, QStringLiteral("Отдел кадров"), {{11, 0, QStringLiteral("Приказы"), {}}}},
                                {12, 0, QStringLiteral("Бухгалтерия и очень длинное имя вложенной папки"), {}}};
    service.tree.append({30, 5, QStringLiteral("Проекты"), {{31, 5, QStringLiteral("Архив"), {}}}});
    service.tree.append({40, 5, QStringLiteral("Личное"), {}});
    // Maps folder ids to counts. Folder 30 has 0 while its child 31 has 4, and 12 has a
    // three-digit count, so the badges can be compared.
    service.unread = {{1, 7}, {10, 3}, {11, 2}, {12, 120}, {3, 1}, {30, 0}, {31, 4}, {40, 12}};
    service.total = {{1, 20}, {30, 5}};
}

// A main window with the sidebar on the left and a plain pane beside it.
struct Home {
    explicit Home(bool expanded)
    {
        serveTree(service);
        main = makeMainWindow(QSize(900, 640));
        auto* row = new QHBoxLayout(main);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(0);
        sidebar = new Sidebar(HomeContext{&pageModel, {}, main});
        row->addWidget(sidebar);
        auto* pane = new QLabel(QStringLiteral("Список писем"));
        pane->setAlignment(Qt::AlignCenter);
        row->addWidget(pane, 1);
        main->show();
        (void)QTest::qWaitForWindowExposed(main);
        // Folder 1 is unfolded and folder 30 selected by real clicks. Events are settled after
        // each one, and the next widget is looked up afresh, because a click may rebuild the rows.
        folder(1)->arrow()->click();
        settle();
        folder(30)->click();
        settle();
        if (!expanded) {
            sidebar->findChild<SidebarItemWidget*>(QStringLiteral("sidebarToggle"))->click();
            settle();
        }
    }
    // The destructor body runs before the members are destroyed, so the sidebar is gone before the
    // service and the pageModel it points to.
    ~Home() { delete main; }
    SidebarItemWidget* folder(int id)
    {
        // Rows are found by object name, such as sidebarFolder_30. The result is null if no such
        // row exists at the moment.
        return sidebar->findChild<SidebarItemWidget*>(QStringLiteral("sidebarFolder_%1").arg(id));
    }
    void settle()
    {
        // processEvents() does not by itself carry out deleteLater() here, so deferred deletions
        // are sent first. Otherwise findChild() could return a row that is about to vanish.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
    }

    cvtest::FolderService service;
    HomePageModel pageModel;
    QWidget* main = nullptr;
    Sidebar* sidebar = nullptr;
};

// Runs one folder dialog from start to picture: open sets the service's answer and starts the
// dialog, the dialog is found by its type T under the main window, and act fills it in and presses
// its button. If no dialog appears, the result is a null pixmap.
template <typename T>
QPixmap dialogScreen(const std::function<void(Home&)>& open, const std::function<void(T*)>& act)
{
    Home home(true);
    open(home);
    T* dialog = home.main->findChild<T*>();
    if (!dialog) return {};
    (void)QTest::qWaitForWindowExposed(dialog);
    act(dialog);
    home.settle();
    QList<QWidget*> above{dialog};
    // The answer may raise a message box. It is looked for after settle(), and without one the
    // picture shows just the window and the dialog.
    if (auto* box = home.main->findChild<ConfirmationBox*>()) {
        (void)waitFor([box] { return box->isOpened(); });
        above.append(box);
    }
    return composite(home.main, above);
}

} // namespace

CORVANE_GUI_SCREEN("sidebar_expanded")
{
    Home home(true);
    return home.main->grab();
}

CORVANE_GUI_SCREEN("sidebar_collapsed")
{
    Home home(false);
    return home.main->grab();
}

CORVANE_GUI_SCREEN("sidebar_folder_menu")
{
    Home home(true);
    SidebarItemWidget* target = home.folder(30);
    // The menu must open without blocking, because the lines after the click find it, grab it and
    // close it.
    QTest::mouseClick(target, Qt::RightButton, Qt::NoModifier, QPoint(40, 18));
    QMenu* menu = home.sidebar->findChild<QMenu*>();
    if (!menu) return {};
    (void)QTest::qWaitForWindowExposed(menu);
    const QPixmap pm = composite(home.main, {menu});
    menu->close();
    return pm;
}

CORVANE_GUI_SCREEN("folder_create_dialog")
{
    return dialogScreen<CreateItemDialog>(
        [](Home& home) {
            home.service.createResult = corvane_api::DUPLICATE_ITEM_NAME;
            UserItemModel(home.folder(1)->item().itemHandlers).createItem(home.sidebar, 1, 0);
        },
        [](CreateItemDialog* d) {
            d->tree()->toggle(0);
            d->tree()->toggle(1);
            // The name is that of folder 10 in serveTree(), which suits the duplicate answer; the
            // refusal itself comes from createResult.
            d->nameInput()->setText(QStringLiteral("Отдел кадров"));
            d->actionButton()->click();
        });
}

CORVANE_GUI_SCREEN("folder_rename_dialog")
{
    return dialogScreen<RenameItemDialog>(
        [](Home& home) {
            home.service.renameResult = corvane_api::NOT_TRIMMED_FOR_RENAME;
            UserItemModel(home.folder(30)->item().itemHandlers).renameItem(home.sidebar, 30);
        },
        [](RenameItemDialog* d) {
            // The leading space is deliberate and matches the NOT_TRIMMED_FOR_RENAME answer set
            // above.
            d->nameInput()->setText(QStringLiteral(" Проекты 2027"));
            d->actionButton()->click();
        });
}

CORVANE_GUI_SCREEN("folder_move_letters_dialog")
{
    return dialogScreen<MoveItemDialog>(
        [](Home& home) {
            home.service.moveResult = corvane_api::MOVE_ITEM_IS_NOT_ALLOWED;
            UserItemModel(home.folder(1)->item().itemHandlers)
                .moveItemViaDialogWindow(home.sidebar, {7}, 0, MoveMode::OneLetter, QStringLiteral("Отчёт за май"));
        },
        [](MoveItemDialog* d) {
            // The branch is toggled before row 10 is asked for, since that folder is nested and
            // its row depends on what is unfolded.
            d->tree()->toggle(1);
            d->tree()->row(10)->click();
            d->actionButton()->click();
        });
}

CORVANE_GUI_SCREEN("folder_move_folder_dialog")
{
    return dialogScreen<MoveSideBarItemDialog>(
        [](Home& home) {
            home.service.moveFolderResult = corvane_api::DUPLICATE_SIDEBAR_ITEM_MOVE;
            // Folder 31 lies under 30, whose arrow Home does not click, so its handlers are taken
            // from the model by name and not from a sidebar row.
            UserItemModel(home.sidebar->mailFoldersModel()->folderHandler(QStringLiteral("Архив")))
                .moveSideBarItemViaDialogWindow(home.sidebar, 31, 5);
        },
        [](MoveSideBarItemDialog* d) {
            d->tree()->toggle(0);
            d->tree()->row(40)->click();
            d->actionButton()->click();
        });
}
