// Folder work through the dialogs and operations against the real bridge,
// service and vpnsim: the tree follows the service's events.
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

#include "api/corvane_api.h"
#include "home/sidebar/mail_folders_model.h"
#include "home/sidebar/user_item_model.h"
#include "live_service.h"

namespace cvgui {
namespace {

using namespace corvane_api;

// Overlapping hits are counted too, because each search resumes one character after the last hit:
// "aaa" holds "aa" twice.
std::size_t count(const std::string& text, const std::string& what)
{
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// The entry with this title, at any depth.
const SidebarItemData* findEntry(const QList<SidebarItemData>& items, const QString& title)
{
    // The search is depth-first and the first match wins, so a title used twice would yield the
    // entry nearest the top. The result points into the list's own data, which is why the tests
    // look entries up again after a change instead of keeping the pointer.
    for (const SidebarItemData& item : items) {
        if (item.title == title) return &item;
        if (const SidebarItemData* below = findEntry(item.children, title)) return below;
    }
    return nullptr;
}

class SidebarLiveTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp skips the test body but TearDown still runs, so the cleanup has
        // to cope with a model that was never made.
        ASSERT_TRUE(live.ok()) << live.error();
        main.resize(1000, 760);
        main.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&main));
        model = std::make_unique<MailFoldersModel>(HomeContext{&pageModel, {}, &main});
        // Good status alone is not enough: the service log must also report a creation before the
        // folder rows are awaited. The log is printed on a timeout to show how far the start got.
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return corvaneApi().getStatus() == TYPE_GOOD_ && count(live.serviceLog(), "created: ") >= 1; },
            20000))
            << live.serviceLog();
        // Five top-level rows are the starting state; the first test ends by waiting for the same
        // number again.
        ASSERT_TRUE(QTest::qWaitFor([&] { return model->rowCount() == 5; }, 20000));
    }
    void TearDown() override
    {
        // The model holds pointers to the page model and the main window through its context, so
        // it goes before the windows are taken down.
        model.reset();
        // Dialogs are children of main yet windows of their own, and isWindow() tells them from
        // embedded widgets. The returned list is a copy, so deleting children does not disturb the
        // loop.
        for (QWidget* w : main.findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
            if (w->isWindow()) delete w;
        }
    }
    std::optional<int> idOf(const QString& title)
    {
        // A missing title and an entry without an id both give nullopt.
        const SidebarItemData* entry = findEntry(model->items(), title);
        return entry ? entry->id : std::nullopt;
    }
    // qWaitFor keeps the event loop running between checks, so service events can reach the model
    // meanwhile. It returns as soon as the condition holds; 20 seconds is the upper limit.
    bool waitFor(const std::function<bool()>& done) { return QTest::qWaitFor(done, 20000); }
    UserItemModel operations(const QString& name) { return UserItemModel(model->folderHandler(name)); }
    template <typename T>
    T* dialog()
    {
        // findChild gives the first match, visible or not. The exposure check is an EXPECT because
        // ASSERT macros cannot be used in a function that returns a value.
        T* d = main.findChild<T*>();
        if (d) {
            EXPECT_TRUE(QTest::qWaitForWindowExposed(d));
        }
        return d;
    }

    // Members are destroyed in reverse order, so the service outlives the window and the models
    // that talk to it.
    cvtest::LiveService live;
    HomePageModel pageModel;
    QWidget main;
    std::unique_ptr<MailFoldersModel> model;
};

TEST_F(SidebarLiveTest, CreateRenameMoveClearAndDeleteAreFollowedByTheTree)
{
    const int inbox = *model->items()[0].id;
    ASSERT_EQ(model->items()[0].type, INBOX_FOLDER);

    // Create under the inbox: the preset parent of the inbox's menu.
    ASSERT_EQ(operations(QStringLiteral("Входящие")).createItem(&main, inbox, INBOX_FOLDER), std::nullopt);
    // The nullopt above says just that the dialog was opened; the folder is made by the button
    // press below.
    auto* create = dialog<CreateItemDialog>();
    ASSERT_NE(create, nullptr);
    create->nameInput()->setText(QStringLiteral("Отчёты"));
    create->actionButton()->click();
    ASSERT_TRUE(waitFor([&] { return idOf(QStringLiteral("Отчёты")).has_value(); }));
    // The id is kept because it identifies the folder through the rename and the move that follow.
    const int reports = *idOf(QStringLiteral("Отчёты"));
    EXPECT_EQ(findEntry(model->items(), QStringLiteral("Отчёты"))->parentId, inbox);

    // A name the service refuses stays in the dialog's error line.
    ASSERT_EQ(operations(QStringLiteral("Отчёты")).renameItem(&main, reports), std::nullopt);
    auto* rename = dialog<RenameItemDialog>();
    ASSERT_NE(rename, nullptr);
    // The leading space makes the name invalid. The dialog stays open after the refusal, so the
    // second attempt uses the same pointer.
    rename->nameInput()->setText(QStringLiteral(" Сводки"));
    rename->actionButton()->click();
    EXPECT_EQ(rename->errorLine()->text(),
              QStringLiteral("Имя папки не должно начинаться или заканчиваться пробельным символом."));
    rename->nameInput()->setText(QStringLiteral("Сводки"));
    rename->actionButton()->click();
    // Finding the old id under the new title shows that the folder was renamed, not replaced by a
    // new one.
    ASSERT_TRUE(waitFor([&] { return idOf(QStringLiteral("Сводки")) == reports; }));

    // A top-level user folder through the root row.
    ASSERT_EQ(operations(QStringLiteral("Входящие")).createItem(&main, inbox, INBOX_FOLDER), std::nullopt);
    create = dialog<CreateItemDialog>();
    ASSERT_NE(create, nullptr);
    // Clicking the root row overrides the inbox preset as parent, so the new folder lands at the
    // top level and comes last there.
    create->tree()->row(0)->click();
    create->nameInput()->setText(QStringLiteral("Проекты"));
    create->actionButton()->click();
    ASSERT_TRUE(waitFor([&] { return idOf(QStringLiteral("Проекты")).has_value(); }));
    const int projects = *idOf(QStringLiteral("Проекты"));
    EXPECT_EQ(model->items().last().id, projects);
    EXPECT_EQ(model->items().last().type, USER_DEFINED_FOLDER);

    // Move the inbox's sub-folder under the user folder.
    ASSERT_EQ(operations(QStringLiteral("Сводки")).moveSideBarItemViaDialogWindow(&main, reports, INBOX_FOLDER),
              std::nullopt);
    auto* move = dialog<MoveSideBarItemDialog>();
    ASSERT_NE(move, nullptr);
    move->tree()->toggle(0);
    ASSERT_NE(move->tree()->row(projects), nullptr);
    // The folder being moved has no row of its own, so it cannot be picked as its own destination.
    EXPECT_EQ(move->tree()->row(reports), nullptr);
    move->tree()->row(projects)->click();
    move->actionButton()->click();
    // The title exists before the move as well, so the wait has to compare the parent id; presence
    // alone would end it too early.
    ASSERT_TRUE(waitFor([&] {
        const SidebarItemData* entry = findEntry(model->items(), QStringLiteral("Сводки"));
        return entry && entry->parentId == projects;
    }));

    // Clearing removes the sub-folders; deleting removes the folder.
    ASSERT_EQ(operations(QStringLiteral("Проекты")).clearItem(projects), std::nullopt);
    ASSERT_TRUE(waitFor([&] { return !idOf(QStringLiteral("Сводки")).has_value(); }));
    EXPECT_EQ(operations(QStringLiteral("Входящие")).deleteItem(inbox),
              QStringLiteral("Невозможно удалить стандартную папку для писем."));
    ASSERT_EQ(operations(QStringLiteral("Проекты")).deleteItem(projects), std::nullopt);
    ASSERT_TRUE(waitFor([&] { return model->rowCount() == 5; }));
}

TEST_F(SidebarLiveTest, TheMenuRulesFollowTheServiceAnswers)
{
    const int inbox = *model->items()[0].id;
    const int trash = *model->items()[3].id;
    ASSERT_EQ(model->items()[3].type, TRASH_FOLDER);
    EXPECT_FALSE(UserItemModel(model->folderHandler(QStringLiteral("Входящие")))
                     .isItemMakeMoveActionForSidebarItem(trash, TRASH_FOLDER, inbox, INBOX_FOLDER));
    // The folders are made straight through the API, as this test is about the drop rules and not
    // the dialogs. Parent 0 puts them at the top level.
    ASSERT_EQ(corvaneApi().createMailFolder(0, QStringLiteral("A"), USER_DEFINED_FOLDER), NO_ERROR_CREATE_ITEM);
    ASSERT_TRUE(waitFor([&] { return idOf(QStringLiteral("A")).has_value(); }));
    ASSERT_EQ(corvaneApi().createMailFolder(0, QStringLiteral("B"), USER_DEFINED_FOLDER), NO_ERROR_CREATE_ITEM);
    ASSERT_TRUE(waitFor([&] { return idOf(QStringLiteral("B")).has_value(); }));
    const int a = *idOf(QStringLiteral("A"));
    const int b = *idOf(QStringLiteral("B"));
    UserItemModel ops(model->folderHandler(QStringLiteral("A")));
    // The destination comes first and the dragged folder second, here and in moveSideBarItem: this
    // asks whether A may go into B.
    EXPECT_TRUE(ops.isItemMakeMoveActionForSidebarItem(b, USER_DEFINED_FOLDER, a, USER_DEFINED_FOLDER));
    EXPECT_FALSE(ops.isItemMakeMoveActionForSidebarItem(a, USER_DEFINED_FOLDER, a, USER_DEFINED_FOLDER));
    EXPECT_EQ(ops.moveSideBarItem(b, a), std::nullopt);
    ASSERT_TRUE(waitFor([&] {
        const SidebarItemData* entry = findEntry(model->items(), QStringLiteral("A"));
        return entry && entry->parentId == b;
    }));
    // Now A lies inside B: B may not go into A.
    EXPECT_FALSE(ops.isItemMakeMoveActionForSidebarItem(a, USER_DEFINED_FOLDER, b, USER_DEFINED_FOLDER));
}

} // namespace
} // namespace cvgui
