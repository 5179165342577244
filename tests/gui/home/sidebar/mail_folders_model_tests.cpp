// The folder group's model over FakeService: order, unread sums, events,
// status changes, presses and the operations it hands out.
#include <QAbstractItemModelTester>
#include <QSignalSpy>
#include <gtest/gtest.h>

#include "api/event_types.h"
#include "folder_service.h"
#include "home/sidebar/mail_folders_model.h"
#include "theme/glyphs.h"

namespace cvgui {
namespace {

using cvtest::FakeFolder;
using cvtest::FolderService;
using namespace corvane_api;

// Drives the folder model with service events and direct calls, then checks three outcomes: the
// roles of its rows, the active page in the shared page model and the calls the fake service
// received. A test sets up the fake tree first and then builds the model, because the model loads
// the tree when it is made. Later changes to the fake reach the model through an event. The call
// log is cleared before a step is measured, so that earlier loads do not count.
class MailFoldersModelTest : public ::testing::Test {
protected:
    HomeContext context() { return HomeContext{&pageModel, {}, nullptr}; }
    std::unique_ptr<MailFoldersModel> make() { return std::make_unique<MailFoldersModel>(context()); }
    QModelIndex at(MailFoldersModel& m, int id) { return m.indexOfId(id); }
    // Reads a role by folder id, so the checks do not depend on where a row sits in the tree.
    QVariant role(MailFoldersModel& m, int id, int r) { return m.data(at(m, id), r); }

    FolderService service;
    HomePageModel pageModel;
};

TEST_F(MailFoldersModelTest, TopLevelFoldersFollowTheRankOrderAndUserFoldersKeepTheServiceOrder)
{
    // The order is mixed on purpose. The user folders come as 40 and then 30, with their names out
    // of alphabetical order too, so sorting them by id or by name would fail the test.
    service.tree = {{40, 5, QStringLiteral("Б"), {}},        {4, 3, QStringLiteral("Аудит"), {}},
                    {2, 1, QStringLiteral("Исходящие"), {}}, {30, 5, QStringLiteral("А"), {}},
                    {3, 2, QStringLiteral("Удаленные"), {}}, {5, 4, QStringLiteral("Черновики"), {}},
                    {1, 0, QStringLiteral("Входящие"), {}}};
    auto model = make();
    QList<int> ids;
    QList<int> glyphs;
    for (int row = 0; row < model->rowCount(); ++row) {
        ids.append(model->data(model->index(row, 0), SidebarIdRole).toInt());
        glyphs.append(model->data(model->index(row, 0), SidebarGlyphRole).toInt());
    }
    // The predefined folders come out as inbox, outbox, drafts, trash and audit, followed by the
    // user folders in the order received.
    EXPECT_EQ(ids, (QList<int>{1, 2, 5, 3, 4, 40, 30}));
    EXPECT_EQ(glyphs, (QList<int>{Glyph::kInbox, Glyph::kOutbox, Glyph::kDrafts, Glyph::kTrash, Glyph::kAudit,
                                  Glyph::kFolder, Glyph::kFolder}));
    EXPECT_EQ(model->title(), QStringLiteral("Письма"));
}

TEST_F(MailFoldersModelTest, UnreadCountsAndChildrenSumsNeverCountOutboxOrDrafts)
{
    service.tree = {
        {1, 0, QStringLiteral("Входящие"), {{10, 0, QStringLiteral("A"), {{11, 0, QStringLiteral("B"), {}}}}}},
        {2, 1, QStringLiteral("Исходящие"), {{20, 1, QStringLiteral("O"), {}}}},
        {5, 4, QStringLiteral("Черновики"), {{50, 4, QStringLiteral("D"), {}}}},
        {30,
         5,
         QStringLiteral("U"),
         {{31, 5, QStringLiteral("A1"), {}}, {32, 5, QStringLiteral("A2"), {{33, 5, QStringLiteral("A2a"), {}}}}}},
    };
    // The outbox and drafts folders have counts here as well, so that a leak into a row or a sum
    // would show.
    service.unread = {{1, 1}, {10, 3}, {11, 2}, {2, 7}, {20, 4}, {5, 6}, {50, 9}, {31, 4}};
    auto model = make();
    struct Row {
        int id;
        QVariant unread;
        QVariant childrenUnread;
    };
    // An invalid QVariant means that the row has no value for the role, which differs from a count
    // of 0.
    const QVariant none;
    // A sum covers every level below the folder but not the folder itself: folder 1 gets 3 + 2 = 5
    // from A and B, and 30 gets 4 + 0 + 0 = 4. Folder 32 has a child, but its sum is 0, so it
    // gives no value at all.
    for (const Row& row :
         {Row{1, 1, 5}, Row{10, 3, 2}, Row{11, 2, none}, Row{2, none, none}, Row{20, none, none}, Row{5, none, none},
          Row{50, none, none}, Row{30, 0, 4}, Row{31, 4, none}, Row{32, 0, none}, Row{33, 0, none}}) {
        SCOPED_TRACE(row.id);
        EXPECT_EQ(role(*model, row.id, SidebarUnreadRole), row.unread);
        EXPECT_EQ(role(*model, row.id, SidebarChildrenUnreadRole), row.childrenUnread);
    }
    // Outbox and drafts folders are never asked for.
    for (const auto& call : service.fake.calls()) {
        if (call.method != "GetLettersCount") continue;
        const auto request = call.requestAs<LettersFilterRequest>();
        // Compares the whole filter, so the request may carry no other bit next to the unread one.
        EXPECT_EQ(request.filter_by(), static_cast<quint32>(FILTER_BY_LETTER_UNREAD));
        EXPECT_FALSE(request.cache_results());
        EXPECT_TRUE(QList<quint32>({2, 20, 5, 50}).indexOf(request.mail_folder_id()) < 0) << request.mail_folder_id();
    }
    // Sub-folders: padding, parent and no glyph.
    EXPECT_EQ(role(*model, 10, SidebarPaddingRole).toDouble(), 40.0);
    // One level deeper adds 18 to the padding, from 40 to 58.
    EXPECT_EQ(role(*model, 11, SidebarPaddingRole).toDouble(), 58.0);
    EXPECT_EQ(role(*model, 11, SidebarParentIdRole).toInt(), 10);
    EXPECT_FALSE(role(*model, 11, SidebarGlyphRole).isValid());
    EXPECT_TRUE(role(*model, 11, SidebarSubItemRole).toBool());
    // A top-level folder has no parent id at all, rather than 0.
    EXPECT_FALSE(role(*model, 1, SidebarParentIdRole).isValid());
}

TEST_F(MailFoldersModelTest, EventsRecountInPlaceOrReloadTheTree)
{
    service.tree[0].children = {{10, 0, QStringLiteral("A"), {}}};
    auto model = make();
    // Checks the tree's own consistency through every change below.
    QAbstractItemModelTester tester(model.get(), QAbstractItemModelTester::FailureReportingMode::Fatal);
    // Both spies are attached after the first load, so they see only what the events cause.
    QSignalSpy resets(model.get(), &QAbstractItemModel::modelReset);
    QSignalSpy updates(model.get(), &QAbstractItemModel::dataChanged);
    struct Case {
        int event;
        bool reload;
        bool recount;
    };
    // The events fall into three groups. Changes in letters recount without fetching the tree,
    // changes in folders fetch the tree and recount, and the remaining ones cause no folder call
    // at all.
    for (const Case& c : {Case{event::UNREAD_LETTERS_IN_MAIL_FOLDER_UPDATED, false, true},
                          Case{event::LETTER_MOVED, false, true}, Case{event::LETTERS_MOVED, false, true},
                          Case{event::FOLDER_CREATED, true, true}, Case{event::FOLDER_REMOVED, true, true},
                          Case{event::FOLDER_RENAMED, true, true}, Case{event::FOLDER_CLEARED, true, true},
                          Case{event::FOLDER_MOVED, true, true}, Case{event::MAIL_FOLDER_UPDATED, false, false},
                          Case{event::NEW_LETTER, false, false}, Case{event::CONTACTS_UPDATED, false, false}}) {
        SCOPED_TRACE(c.event);
        // Cleared for each event, so the counts below belong to that event alone.
        service.fake.clearCalls();
        service.emitEvent(c.event, 10);
        EXPECT_EQ(service.fake.count("GetMailFolders"), c.reload ? 1u : 0u);
        EXPECT_EQ(service.fake.count("GetLettersCount") > 0, c.recount);
    }
    // The tree kept its shape: every change came in place.
    EXPECT_EQ(resets.count(), 0);
    EXPECT_GT(updates.count(), 0);

    // The new count changes two rows: folder 10 shows 8 itself and folder 1 shows 8 as the sum of
    // its children, still without a reset.
    service.unread[10] = 8;
    service.emitEvent(event::UNREAD_LETTERS_IN_MAIL_FOLDER_UPDATED, 10);
    EXPECT_EQ(role(*model, 10, SidebarUnreadRole).toInt(), 8);
    EXPECT_EQ(role(*model, 1, SidebarChildrenUnreadRole).toInt(), 8);
    EXPECT_EQ(resets.count(), 0);

    // A new folder changes the shape of the tree, so this reload cannot be done in place and
    // causes exactly one reset.
    service.tree.append({60, 5, QStringLiteral("Новая"), {}});
    service.emitEvent(event::FOLDER_CREATED, 60);
    EXPECT_EQ(resets.count(), 1);
    EXPECT_TRUE(at(*model, 60).isValid());
}

TEST_F(MailFoldersModelTest, OnlyTurnsIntoOrOutOfAnErrorStatusReloadAndReopenThePressedFolder)
{
    struct Case {
        const char* name;
        QList<int> statuses;
        std::size_t reloads;
    };
    // A reload happens when the status enters or leaves the error class. Good, absent, good
    // crosses that border twice and gives 2, while a stopped status counts on the same side as a
    // good one. An unknown number is skipped and not remembered: in absent, 7, absent the last
    // status is compared with the first, which gives 1.
    for (const Case& c : {Case{"good, stopped, good", {TYPE_GOOD_, VPN_STOPPED, TYPE_GOOD_}, 0},
                          Case{"first stopped", {VPN_STOPPED}, 0}, Case{"first keys absent", {VPN_KEYS_ABSENT}, 1},
                          Case{"good, keys absent, good", {TYPE_GOOD_, VPN_KEYS_ABSENT, TYPE_GOOD_}, 2},
                          Case{"keys absent twice", {VPN_KEYS_ABSENT, VPN_KEYS_ABSENT}, 1},
                          Case{"unknown numbers are ignored", {3, 64, VPN_STOPPED}, 0},
                          Case{"unknown between errors", {VPN_KEYS_ABSENT, 7, VPN_KEYS_ABSENT}, 1}}) {
        SCOPED_TRACE(c.name);
        // Each case needs a new model, because the model remembers the last status. It is built
        // before the log is cleared, so its first load is not counted.
        auto model = make();
        service.fake.clearCalls();
        for (int status : c.statuses) service.emitEvent(event::CV_STATUS_CHANGED, status);
        EXPECT_EQ(service.fake.count("GetMailFolders"), c.reloads);
    }

    auto model = make();
    model->pressFolder(model->folders()[0]);
    // Holding the old page keeps it alive, so a new page cannot get the same address and pass for
    // the old one.
    const auto opened = pageModel.activeHomePage();
    // Stopped is not an error status, so the page object must remain the same one.
    service.emitEvent(event::CV_STATUS_CHANGED, VPN_STOPPED);
    EXPECT_EQ(pageModel.activeHomePage(), opened);
    service.emitEvent(event::CV_STATUS_CHANGED, VPN_KEYS_ABSENT);
    ASSERT_NE(pageModel.activeHomePage(), opened);
    // The cast gives null for another kind of page, so it checks the page type as well.
    const auto* page = dynamic_cast<const LettersPageType*>(pageModel.activeHomePage().get());
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->folder.id(), 1u);
    // A page reopened after a status change starts without an allowed drop.
    EXPECT_FALSE(page->dropAllowed);
    EXPECT_EQ(model->lastStatus(), VPN_KEYS_ABSENT);
    // Another kind of page is left alone.
    pageModel.setActiveHomePage(std::make_shared<AboutPageType>());
    const auto about = pageModel.activeHomePage();
    // This leaves the error status, which reloads the tree as in the cases above, but there is no
    // open letters page to replace.
    service.emitEvent(event::CV_STATUS_CHANGED, TYPE_GOOD_);
    EXPECT_EQ(pageModel.activeHomePage(), about);
}

TEST_F(MailFoldersModelTest, PressingAFolderOpensItsLettersAndHighlightsItUntilAnotherPageReplacesIt)
{
    service.tree[0].children = {{10, 0, QStringLiteral("A"), {}}};
    auto model = make();
    const SidebarItemData* entry = model->itemAt(at(*model, 10));
    ASSERT_NE(entry, nullptr);
    // Presses through the entry's own callback instead of pressFolder(), so the link between a row
    // and its folder is covered too.
    entry->onPressed();
    const auto* page = dynamic_cast<const LettersPageType*>(pageModel.activeHomePage().get());
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->folder.id(), 10u);
    // The opened page carries the operations for its folder, labelled with the folder's name.
    ASSERT_TRUE(page->itemHandlers);
    EXPECT_EQ(page->itemHandlers->folderName, QStringLiteral("A"));
    EXPECT_TRUE(role(*model, 10, SidebarActiveRole).toBool());
    EXPECT_FALSE(role(*model, 1, SidebarActiveRole).toBool());

    // The highlight depends on the active page: when a page of another kind replaces the letters
    // page, the row loses it without a further press.
    pageModel.setActiveHomePage(std::make_shared<ServicePageType>());
    EXPECT_FALSE(role(*model, 10, SidebarActiveRole).toBool());
}

TEST_F(MailFoldersModelTest, AReloadedTreeReplacesThePressedFolderSoANewNameShows)
{
    service.tree.append({30, 5, QStringLiteral("Старое"), {}});
    auto model = make();
    // The last entry is folder 30, since user folders come after the predefined ones.
    model->pressFolder(model->folders().last());
    const auto before = pageModel.activeHomePage();
    service.emitEvent(event::FOLDER_CREATED, 99); // same name: the open page stays
    EXPECT_EQ(pageModel.activeHomePage(), before);
    // The fake tree is renamed before the event goes out, because the reload that the event starts
    // reads it.
    service.find(30)->name = QStringLiteral("Новое");
    service.emitEvent(event::FOLDER_RENAMED, 30);
    // The open letters page of the folder shows the new name.
    const auto* page = dynamic_cast<const LettersPageType*>(pageModel.activeHomePage().get());
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->folder.name(), QStringLiteral("Новое"));
    // The name is kept in several places: the page's folder, its handlers, the pressed folder and
    // the row title. A reload has to renew them together, or the window would show two names at
    // once.
    EXPECT_EQ(page->itemHandlers->folderName, QStringLiteral("Новое"));
    ASSERT_TRUE(model->pressedFolder());
    EXPECT_EQ(model->pressedFolder()->name(), QStringLiteral("Новое"));
    EXPECT_EQ(role(*model, 30, SidebarTitleRole).toString(), QStringLiteral("Новое"));
    EXPECT_TRUE(role(*model, 30, SidebarActiveRole).toBool());
}

TEST_F(MailFoldersModelTest, TheDialogTreeLeavesOutAFilteredSubFolderButNeverATopLevelOne)
{
    service.tree[0].children = {{10, 0, QStringLiteral("A"), {{11, 0, QStringLiteral("B"), {}}}},
                                {12, 0, QStringLiteral("C"), {}}};
    service.tree.append({30, 5, QStringLiteral("U"), {}});
    auto model = make();
    const auto handlers = model->folderHandler(QStringLiteral("x"));
    // Cleared after the model has loaded, so the zero below shows that the dialog list comes from
    // the tree already in memory.
    service.fake.clearCalls();
    const QList<SidebarItemData> all = handlers->onGetItems(std::nullopt);
    EXPECT_EQ(service.fake.count("GetMailFolders"), 0u);
    // Five predefined folders and U make six.
    EXPECT_EQ(all.size(), 6);
    EXPECT_EQ(all[0].children.size(), 2);

    // Leaving out folder 10 drops B along with it, so just C (12) remains under the inbox.
    const QList<SidebarItemData> withoutA = handlers->onGetItems(10);
    ASSERT_EQ(withoutA[0].children.size(), 1);
    EXPECT_EQ(withoutA[0].children[0].id, 12);
    // Leaving out folder 11 keeps its parent A, now without children.
    const QList<SidebarItemData> withoutB = handlers->onGetItems(11);
    EXPECT_TRUE(withoutB[0].children[0].children.isEmpty());
    // Folder 30 is at the top level, so naming it as the filter removes nothing.
    const QList<SidebarItemData> userKept = handlers->onGetItems(30);
    EXPECT_EQ(userKept.size(), 6);
    EXPECT_EQ(userKept.last().id, 30);
}

TEST_F(MailFoldersModelTest, DragFeedbackIsASignalAndNeverReopensTheLettersPage)
{
    auto model = make();
    const auto handlers = model->folderHandler(QStringLiteral("Входящие"));
    QSignalSpy feedback(&pageModel, &HomePageModel::letterDragFeedback);
    // Without a pressed folder there is no letters page to give feedback to, so no signal is sent.
    handlers->onUpdate(true, true);
    EXPECT_EQ(feedback.count(), 0); // nothing pressed yet
    model->pressFolder(model->folders()[0]);
    const auto opened = pageModel.activeHomePage();
    // Created after the press, so the page change made by the press itself is not counted.
    QSignalSpy pageChanges(&pageModel, &HomePageModel::changed);
    service.fake.clearCalls();
    handlers->onUpdate(true, true);
    handlers->onUpdate(true, false);
    handlers->onUpdate(false, std::nullopt);
    ASSERT_EQ(feedback.count(), 3);
    EXPECT_EQ(feedback[0], (QList<QVariant>{true, true}));
    EXPECT_EQ(feedback[1], (QList<QVariant>{true, false}));
    // A missing second value is sent as false.
    EXPECT_EQ(feedback[2], (QList<QVariant>{false, false}));
    EXPECT_EQ(pageChanges.count(), 0);
    // The same page object stays active, so feedback during a drag does not rebuild the list of
    // letters.
    EXPECT_EQ(pageModel.activeHomePage(), opened);
    EXPECT_TRUE(service.fake.calls().empty()); // no recount either
}

TEST_F(MailFoldersModelTest, OperationsPassTheirArgumentsAndTheServiceResultOn)
{
    auto model = make();
    auto h = model->folderHandler(QStringLiteral("x"));
    // Each result is set to a refusal and not left at its success default, so a handler that
    // ignored the answer would be caught.
    service.createResult = DUPLICATE_ITEM_NAME;
    EXPECT_EQ(h->onCreate(1, 0, QStringLiteral("Имя")), DUPLICATE_ITEM_NAME);
    const auto create = service.fake.lastRequest<CreateMailFolderRequest>("CreateMailFolder");
    EXPECT_EQ(create.parent_mail_folder_id(), 1u);
    EXPECT_EQ(create.type(), INBOX_FOLDER);
    EXPECT_EQ(create.name(), "Имя");
    service.renameResult = NOT_TRIMMED_FOR_RENAME;
    EXPECT_EQ(h->onRename(30, QStringLiteral(" x")), NOT_TRIMMED_FOR_RENAME);
    service.removeResult = FORBIDDEN_DELETE_ROOT_ITEM;
    EXPECT_EQ(h->onDelete(1), FORBIDDEN_DELETE_ROOT_ITEM);
    service.clearResult = FORBIDDEN_CLEAR_AUDIT_ITEM;
    EXPECT_EQ(h->onClear(4), FORBIDDEN_CLEAR_AUDIT_ITEM);
    service.moveResult = MOVE_ITEM_IS_NOT_ALLOWED;
    // The arguments are the letter and then the destination: 7 moves to folder 3.
    EXPECT_EQ(h->onMove(7, 3), MOVE_ITEM_IS_NOT_ALLOWED);
    EXPECT_EQ(service.fake.lastRequest<MoveLetterToMailFolderRequest>("MoveLetterToMailFolderAndHandleResponse")
                  .mail_folder_id(),
              3u);
    // The three ways of moving letters share one preset result in the fake, so it does not have to
    // be set again.
    EXPECT_EQ(h->onMoveAllItems(1, 3), MOVE_ITEM_IS_NOT_ALLOWED);
    EXPECT_EQ(h->onMoveSelectedItems({7, 8}, 3), MOVE_ITEM_IS_NOT_ALLOWED);
    // Both selected ids, 7 and 8, have to be in the one request.
    EXPECT_EQ(service.fake.lastRequest<MoveSelectedLettersToMailFolderRequest>("MoveSelectedLettersToMailFolder")
                  .source_letters_ids_size(),
              2);
    service.moveFolderResult = FORBIDDEN_MOVE_TO_CHILD_SIDEBAR_ITEM;
    EXPECT_EQ(h->onMoveSideBarItem(30, 31), FORBIDDEN_MOVE_TO_CHILD_SIDEBAR_ITEM);
    // A failed call gives the failure value.
    service.fake.fail("CreateMailFolder");
    // The fake still has the duplicate result set, so getting the SQL failure shows that the value
    // comes from the handler and not from the service.
    EXPECT_EQ(h->onCreate(1, 0, QStringLiteral("Имя")), SQL_FAILURE_CREATE_ITEM);
    // Handlers that outlive their model answer the failure value.
    model.reset();
    // The fake would still answer that the move is not allowed. The different value shows that the
    // handler notices the missing model and answers by itself.
    EXPECT_EQ(h->onMove(7, 3), LETTER_IS_NOT_SAVED);
    // The folder list has no failure value, so a vanished model gives an empty list.
    EXPECT_TRUE(h->onGetItems(std::nullopt).isEmpty());
}

TEST_F(MailFoldersModelTest, TheModelStopsListeningWhenItIsGone)
{
    auto model = make();
    // The model is destroyed before the event is sent. If it were still subscribed, a created
    // folder would make it fetch the tree, as in the event test above.
    model.reset();
    service.fake.clearCalls();
    // emitEvent() waits for the delivery, so the count is read after the event has gone out.
    service.emitEvent(event::FOLDER_CREATED, 1);
    EXPECT_EQ(service.fake.count("GetMailFolders"), 0u);
}

TEST(SidebarStatusClassTest, ClassesOfStatusNumbers)
{
    EXPECT_EQ(statusClass(TYPE_GOOD_), StatusClass::Good);
    EXPECT_EQ(statusClass(VPN_STOPPED), StatusClass::Warning);
    EXPECT_EQ(statusClass(VPN_KEYS_ABSENT), StatusClass::Error);
    // Plain numbers are classed as well as named ones: 0 is Unknown and 0x21 is Good. Unknown is a
    // class of its own, apart from Error, so an unfamiliar number is not taken for a failure.
    EXPECT_EQ(statusClass(0), StatusClass::Unknown);
    EXPECT_EQ(statusClass(0x21), StatusClass::Good);
}

} // namespace
} // namespace cvgui
