// The sidebar control: widths, groups, badges, arrows, presses, synthetic
// drags onto entries and the folder menu, over FakeService.
#include <QContextMenuEvent>
#include <QDragEnterEvent>
#include <QLabel>
#include <QMenu>
#include <QMimeData>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <gtest/gtest.h>

#include "api/event_types.h"
#include "folder_service.h"
#include "home/model/drag_mime.h"
#include "home/sidebar/sidebar.h"
#include "theme/glyphs.h"
#include "widgets/confirmation_dialog.h"
#include "widgets/icon_button.h"

namespace cvgui {
namespace {

using cvtest::FolderService;
using namespace corvane_api;

// Objects released with deleteLater() normally wait for the event loop to delete them. Sending the
// DeferredDelete events by hand removes them at once, and the null receiver covers objects of the
// whole thread.
void flushDeletes()
{
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

TEST(SidebarBadgeTest, LabelsAndWidths)
{
    struct Case {
        std::optional<int> own;
        std::optional<int> children;
        std::optional<QString> label;
        int width;
    };
    // The label joins the own and the sub-folder count. Numbers above 99 become "99+", while 99 is
    // still written out. The width is 32 while both parts have one digit and 58 as soon as either
    // is longer: 9 and 9 give 32, 3 and 10 give 58. A zero own count appears only beside a
    // sub-folder count; alone it gives no badge.
    for (const Case& c : {Case{5, std::nullopt, QStringLiteral("5"), 32}, Case{0, 7, QStringLiteral("0 + 7"), 32},
                          Case{120, 3, QStringLiteral("99+ + 3"), 58}, Case{99, std::nullopt, QStringLiteral("99"), 58},
                          Case{9, 9, QStringLiteral("9 + 9"), 32}, Case{3, 10, QStringLiteral("3 + 10"), 58},
                          Case{0, std::nullopt, std::nullopt, 0}, Case{std::nullopt, std::nullopt, std::nullopt, 0}}) {
        SCOPED_TRACE(c.label.value_or(QStringLiteral("none")).toStdString());
        const auto badge = sidebarBadge(c.own, c.children);
        ASSERT_EQ(badge.has_value(), c.label.has_value());
        // Rows that expect no badge end here, since neither the badge nor the label may be
        // dereferenced.
        if (!badge) continue;
        EXPECT_EQ(badge->label, *c.label);
        EXPECT_EQ(badge->width, c.width);
    }
}

class SidebarTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The fields are id, type, name and children. This makes inbox 1 > A 10 > B 11, and the
        // next line adds the user folder U 30 > U1 31.
        service.tree[0].children = {{10, 0, QStringLiteral("A"), {{11, 0, QStringLiteral("B"), {}}}}};
        service.tree.append({30, 5, QStringLiteral("U"), {{31, 5, QStringLiteral("U1"), {}}}});
        // The inbox has 4 unread letters of its own and 3 + 2 = 5 below it. The outbox gets 5 as
        // well, to show that its count is not displayed.
        service.unread = {{1, 4}, {10, 3}, {11, 2}, {2, 5}};
        main.resize(900, 700);
        // The sidebar is built after the service data is filled in, so its first load already
        // finds these folders. main is its parent and deletes it.
        sidebar = new Sidebar(HomeContext{&pageModel, {}, &main}, &main);
        main.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&main));
    }
    void TearDown() override
    {
        // A registered letter editor opener captures local variables of its test by reference, and
        // registerSidebar leaves a factory behind. Both must be gone before the next test runs.
        HomePageParts::clear();
        for (QWidget* w : main.findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
            if (w->isWindow()) delete w;
        }
        flushDeletes();
    }
    SidebarItemWidget* entry(const QString& name) { return sidebar->findChild<SidebarItemWidget*>(name); }
    // The object name carries the folder id, so a lookup gives null when the folder has no entry
    // at the moment, for example under a closed parent.
    SidebarItemWidget* folder(int id) { return entry(QStringLiteral("sidebarFolder_%1").arg(id)); }
    void sync()
    {
        // Entries waiting for deletion go first, because findChild would still find them under the
        // same object name. The remaining posted events run afterwards.
        flushDeletes();
        QCoreApplication::processEvents();
    }
    // A drag that enters the entry, moves over it `moves` times and drops or leaves.
    Qt::DropAction dragOnto(SidebarItemWidget* target, const QMimeData& data, int moves, bool drop)
    {
        // The helper sends the events directly to the entry, without a real drag. A refused enter
        // or move ends the sequence, so a drop reaches the entry only after it has accepted
        // everything before.
        const QPoint at(20, 10);
        QDragEnterEvent enter(at, Qt::MoveAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(target, &enter);
        bool accepted = enter.isAccepted();
        for (int i = 0; i < moves && accepted; ++i) {
            // Each move is one pixel further right, from x = 20 to x = 24 for five moves, so the
            // positions differ while staying on the entry.
            QDragMoveEvent move(at + QPoint(i, 0), Qt::MoveAction, &data, Qt::LeftButton, Qt::NoModifier);
            QApplication::sendEvent(target, &move);
            accepted = move.isAccepted();
        }
        if (drop && accepted) {
            QDropEvent dropEvent(at, Qt::MoveAction, &data, Qt::LeftButton, Qt::NoModifier);
            QApplication::sendEvent(target, &dropEvent);
            // A drop the entry does not accept counts as ignored, whatever action the event still
            // carries.
            return dropEvent.isAccepted() ? dropEvent.dropAction() : Qt::IgnoreAction;
        }
        // The leave is sent just to an entry that had accepted the drag; after a refusal the entry
        // gets neither a leave nor a drop.
        if (accepted) {
            QDragLeaveEvent leave;
            QApplication::sendEvent(target, &leave);
        }
        return Qt::IgnoreAction;
    }

    // The service is declared first and therefore destroyed last, after main has deleted the
    // sidebar that uses it.
    FolderService service;
    HomePageModel pageModel;
    QWidget main;
    Sidebar* sidebar = nullptr;
};

TEST_F(SidebarTest, ExpandedAndCollapsedForms)
{
    EXPECT_TRUE(sidebar->expanded());
    EXPECT_EQ(sidebar->width(), 256);
    EXPECT_EQ(sidebar->folderGroup()->titleLabel()->text(), QStringLiteral("Письма"));
    EXPECT_EQ(sidebar->serviceGroup()->titleLabel()->text(), QStringLiteral("Сервис"));
    EXPECT_EQ(sidebar->menuGroup()->titleLabel(), nullptr);
    EXPECT_EQ(entry(QStringLiteral("sidebarToggle"))->width(), 52);
    EXPECT_EQ(entry(QStringLiteral("sidebarNewLetter"))->width(), 204);
    ASSERT_NE(folder(1), nullptr);
    // Own 4, then 3 from A and 2 from B: the second number sums the whole subtree and not just the
    // direct children.
    EXPECT_EQ(folder(1)->badge()->text(), QStringLiteral("4 + 5"));
    EXPECT_EQ(folder(1)->badge()->width(), 32);
    EXPECT_FALSE(folder(2)->badge()->isVisible()); // the outbox is never counted
    EXPECT_EQ(folder(10), nullptr);                // sub-folders start closed
    // Hidden entries are skipped; those a user can see need a name for screen readers.
    for (QWidget* w : sidebar->findChildren<SidebarItemWidget*>()) {
        if (w->isVisible()) {
            EXPECT_FALSE(w->accessibleName().isEmpty()) << w->objectName().toStdString();
        }
    }

    // The spy is set before the click, so the one signal it records belongs to this collapse. Its
    // argument is the new expanded state.
    QSignalSpy expanded(sidebar, &HomeSidebar::expandedChanged);
    entry(QStringLiteral("sidebarToggle"))->click();
    sync();
    ASSERT_EQ(expanded.count(), 1);
    EXPECT_FALSE(expanded[0][0].toBool());
    EXPECT_EQ(sidebar->width(), 52);
    // The collapsed form has no room for group titles or number badges: the labels are absent, not
    // merely hidden, and the count is reduced to a dot.
    EXPECT_EQ(sidebar->folderGroup()->titleLabel(), nullptr);
    EXPECT_EQ(sidebar->serviceGroup()->titleLabel(), nullptr);
    EXPECT_EQ(folder(1)->width(), 52);
    EXPECT_EQ(folder(1)->badge(), nullptr);
    // The dot shows the entry's own unread letters only.
    EXPECT_TRUE(folder(1)->hasDot());
    EXPECT_FALSE(folder(30)->hasDot()); // unread letters only in a sub-folder
    EXPECT_FALSE(folder(5)->hasDot());  // drafts are not counted
    // Raising the count of U1 changes what lies below U but not U's own count, so U must stay
    // without a dot even after the event.
    service.unread[31] = 6;
    service.emitEvent(event::UNREAD_LETTERS_IN_MAIL_FOLDER_UPDATED, 31);
    EXPECT_FALSE(folder(30)->hasDot());
    entry(QStringLiteral("sidebarToggle"))->click();
    sync();
    EXPECT_EQ(sidebar->width(), 256);
}

TEST_F(SidebarTest, ArrowsOpenALevelWithoutPressingAndOpenFoldersSurviveReloadsAndCollapsing)
{
    // The page is remembered to show that an arrow press opens the level without counting as a
    // press on the folder.
    const auto before = pageModel.activeHomePage();
    ASSERT_NE(folder(1)->arrow(), nullptr);
    EXPECT_EQ(folder(1)->arrow()->glyph(), Glyph::kArrowDown);
    folder(1)->arrow()->click();
    sync();
    EXPECT_EQ(pageModel.activeHomePage(), before);
    // Entries are looked up again after sync() because opening a level may replace the widgets.
    ASSERT_NE(folder(10), nullptr);
    EXPECT_EQ(folder(11), nullptr); // one level at a time
    EXPECT_EQ(folder(1)->arrow()->glyph(), Glyph::kArrowUp);
    EXPECT_EQ(folder(10)->badge()->text(), QStringLiteral("3 + 2"));

    // The fake's tree is changed before the event is sent, as the event carries just the id and
    // the sidebar has to find the new folder in the service's data.
    service.tree.append({40, 5, QStringLiteral("Новая"), {}});
    service.emitEvent(event::FOLDER_CREATED, 40);
    sync();
    ASSERT_NE(folder(40), nullptr);
    EXPECT_NE(folder(10), nullptr);

    entry(QStringLiteral("sidebarToggle"))->click();
    sync();
    EXPECT_EQ(folder(10), nullptr); // collapsed: no sub-folders
    // Which folders are open is remembered while the sidebar is collapsed, so A reappears without
    // another arrow press.
    entry(QStringLiteral("sidebarToggle"))->click();
    sync();
    EXPECT_NE(folder(10), nullptr);

    // A recount changes the shown entries in place.
    SidebarItemWidget* inbox = folder(1);
    // 120 is cut to "99+" and the 3 + 2 below stay 5, which moves the badge from the narrow to the
    // wide form.
    service.unread[1] = 120;
    service.emitEvent(event::UNREAD_LETTERS_IN_MAIL_FOLDER_UPDATED, 1);
    sync();
    // The same pointer proves that the entry was updated and not rebuilt.
    EXPECT_EQ(folder(1), inbox);
    EXPECT_EQ(inbox->badge()->text(), QStringLiteral("99+ + 5"));
    EXPECT_EQ(inbox->badge()->width(), 58);
}

TEST_F(SidebarTest, PressesOpenPagesAndMoveTheHighlight)
{
    entry(QStringLiteral("sidebarAbout"))->click();
    sync();
    EXPECT_EQ(kindOf(pageModel.activeHomePage()), HomePageKind::About);
    EXPECT_TRUE(entry(QStringLiteral("sidebarAbout"))->item().isActive);
    folder(30)->click();
    sync();
    EXPECT_EQ(kindOf(pageModel.activeHomePage()), HomePageKind::Letters);
    EXPECT_FALSE(entry(QStringLiteral("sidebarAbout"))->item().isActive);
    EXPECT_TRUE(folder(30)->item().isActive);
    // Only the user folder of these two can be dragged; the inbox is a standard folder and stays
    // in place.
    EXPECT_TRUE(folder(30)->isDraggable());
    EXPECT_FALSE(folder(1)->isDraggable());
    entry(QStringLiteral("sidebarService"))->click();
    sync();
    EXPECT_EQ(kindOf(pageModel.activeHomePage()), HomePageKind::Service);
    // The service page takes the highlight away from the folder but does not give it to its own
    // entry.
    EXPECT_FALSE(folder(30)->item().isActive);
    EXPECT_FALSE(entry(QStringLiteral("sidebarService"))->item().isActive);
    entry(QStringLiteral("sidebarAddressBook"))->click();
    EXPECT_EQ(kindOf(pageModel.activeHomePage()), HomePageKind::AddressBook);

    int opened = 0;
    // The opener stands in for the letter editor. It must receive this window's page model and no
    // draft, because the button starts a new letter.
    HomePageParts::setLetterEditorOpener([&](const HomeContext& context, const std::optional<Letter>& draft) {
        EXPECT_EQ(context.pageModel, &pageModel);
        EXPECT_FALSE(draft.has_value());
        ++opened;
    });
    entry(QStringLiteral("sidebarNewLetter"))->click();
    EXPECT_EQ(opened, 1);
}

TEST_F(SidebarTest, DroppedLettersAskTheServiceOncePerEntryAndMoveByCount)
{
    folder(1)->click(); // the letters page of the inbox is open
    sync();
    // The spies and the cleared call list come after the inbox is opened, so they record nothing
    // but the drags.
    QSignalSpy feedback(&pageModel, &HomePageModel::letterDragFeedback);
    QSignalSpy pageChanges(&pageModel, &HomePageModel::changed);
    service.fake.clearCalls();
    // One letter with id 7, dragged out of the inbox (id 1, type 0).
    const auto one = lettersMimeData(DraggedLetters{{7}, 1, 0});
    EXPECT_EQ(dragOnto(folder(3), *one, 5, true), Qt::MoveAction);
    // One enter, five moves and a drop cause a single type request: the answer is kept for the
    // entry while the drag is over it. Asking on each move would send a request for nearly every
    // pixel.
    EXPECT_EQ(service.fake.count("GetMailFoldersTypeForMoveLetterWithCheckType"), 1u);
    EXPECT_EQ(service.fake.count("MoveLetterToMailFolderAndHandleResponse"), 1u);
    EXPECT_EQ(service.fake.lastRequest<MoveLetterToMailFolderRequest>("MoveLetterToMailFolderAndHandleResponse")
                  .mail_folder_id(),
              3u);
    // Several letters go through the call for selections, while a single one used the call for one
    // letter.
    const auto three = lettersMimeData(DraggedLetters{{7, 8, 9}, 1, 0});
    EXPECT_EQ(dragOnto(folder(30), *three, 2, true), Qt::MoveAction);
    EXPECT_EQ(service.fake.count("MoveSelectedLettersToMailFolder"), 1u);
    EXPECT_EQ(pageChanges.count(), 0); // no re-opening of the letters page
    ASSERT_GE(feedback.count(), 2);
    // The first flag says that a drag is going on, the second whether the entry under it would
    // take the letters.
    EXPECT_EQ(feedback[0], (QList<QVariant>{true, true}));

    // The audit is no destination for inbox letters; leaving turns an allowed entry to deny.
    feedback.clear();
    EXPECT_EQ(dragOnto(folder(4), *one, 1, true), Qt::IgnoreAction);
    // The enter is refused at once, so the helper sends no move, drop or leave and one signal is
    // the whole feedback.
    EXPECT_EQ(feedback.count(), 1);
    EXPECT_EQ(feedback[0], (QList<QVariant>{true, false}));
    feedback.clear();
    dragOnto(folder(3), *one, 1, false);
    // The enter reports allow and the leave reports deny. The move in between adds no signal
    // because the answer has not changed.
    ASSERT_EQ(feedback.count(), 2);
    EXPECT_EQ(feedback[1], (QList<QVariant>{true, false}));
    // Entries that are no folders refuse everything.
    service.fake.clearCalls();
    EXPECT_EQ(dragOnto(entry(QStringLiteral("sidebarService")), *one, 1, true), Qt::IgnoreAction);
    EXPECT_EQ(dragOnto(entry(QStringLiteral("sidebarNewLetter")), *one, 1, true), Qt::IgnoreAction);
    // The text is the number of a real letter id, but without the letters' own data format the
    // folder must refuse it.
    QMimeData text;
    text.setText(QStringLiteral("7"));
    EXPECT_EQ(dragOnto(folder(3), text, 1, true), Qt::IgnoreAction);
    // These refusals are decided without the service: none of the three drags may cause a request.
    EXPECT_TRUE(service.fake.calls().empty());

    // A refused move shows its message; closing it clears the drag state.
    service.moveResult = MOVE_ITEM_IS_NOT_ALLOWED;
    feedback.clear();
    // The type check still allows the trash, so the refusal comes from the move itself, after the
    // drop. This is the path that needs a message box.
    dragOnto(folder(3), *one, 1, true);
    auto* message = main.findChild<ConfirmationBox*>();
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->messageLabel()->text(), QStringLiteral("Перемещение в выбранную папку запрещено."));
    message->positiveButton()->click();
    ASSERT_FALSE(feedback.isEmpty());
    EXPECT_EQ(feedback.last(), (QList<QVariant>{false, false}));
}

TEST_F(SidebarTest, ADraggedFolderIsAllowedOnlyOutsideItselfAndFeedsTheDragState)
{
    SidebarModel* model = sidebar->sidebarModel();
    QSignalSpy states(model, &SidebarModel::draggableStateChanged);
    // U has to be open, since its sub-folder serves as a drop target below.
    folder(30)->arrow()->click();
    sync();
    const auto u = folderMimeData(DraggedFolder{30, 5});
    EXPECT_EQ(dragOnto(folder(30), *u, 1, true), Qt::IgnoreAction); // onto itself
    EXPECT_EQ(dragOnto(folder(31), *u, 1, true), Qt::IgnoreAction); // onto its own sub-folder
    EXPECT_EQ(dragOnto(folder(1), *u, 1, true), Qt::IgnoreAction);  // user folders stay user folders
    EXPECT_EQ(model->draggableState(), DraggableStateSideBarItem::Deny);
    // The three refusals happen while hovering, so no move request may have left the sidebar.
    EXPECT_EQ(service.fake.count("MoveMailFolder"), 0u);

    // U1 goes to the new user folder V: an allowed move, as V is a user folder outside U1.
    const auto u1 = folderMimeData(DraggedFolder{31, 5});
    service.tree.append({40, 5, QStringLiteral("V"), {}});
    service.emitEvent(event::FOLDER_CREATED, 40);
    sync();
    QSignalSpy letterFeedback(&pageModel, &HomePageModel::letterDragFeedback);
    dragOnto(folder(40), *u1, 1, false);
    EXPECT_EQ(letterFeedback.count(), 0); // a folder drag says nothing to the letters page
    ASSERT_GE(states.count(), 2);
    // The last two states are read from the end because the refused drags above were recorded too.
    // The enter gives Allow and the leave gives Deny.
    EXPECT_EQ(states[states.count() - 2][0].value<DraggableStateSideBarItem>(), DraggableStateSideBarItem::Allow);
    EXPECT_EQ(model->draggableState(), DraggableStateSideBarItem::Deny); // after the leave
    EXPECT_EQ(dragOnto(folder(40), *u1, 1, true), Qt::MoveAction);
    const auto request = service.fake.lastRequest<MoveMailFolderRequest>("MoveMailFolder");
    // The dragged folder is the source and the entry under the drop becomes its new parent.
    EXPECT_EQ(request.source_mail_folder_id(), 31u);
    EXPECT_EQ(request.destination_folder_id(), 40u);
}

TEST_F(SidebarTest, EntriesAreNotRebuiltWhileAFolderOfOursIsDragged)
{
    SidebarItemWidget* user = folder(30);
    // A rebuild would delete the entry the drag started from. While the flag is set, the created
    // folder is therefore held back and the old widget must survive.
    sidebar->sidebarModel()->setDragging(true);
    service.tree.append({40, 5, QStringLiteral("V"), {}});
    service.emitEvent(event::FOLDER_CREATED, 40);
    sync();
    EXPECT_EQ(folder(30), user);
    EXPECT_EQ(folder(40), nullptr);
    // Ending the drag carries out the postponed rebuild, so V appears without a second event.
    sidebar->sidebarModel()->setDragging(false);
    sync();
    EXPECT_NE(folder(40), nullptr);
}

TEST_F(SidebarTest, TheFolderMenuEnablesEntriesByKindAndContent)
{
    // Only the inbox and U1 hold letters. "Move letters" is thus enabled for these two and
    // disabled for the empty folders, such as A and U.
    service.total = {{1, 3}, {31, 2}};
    struct Case {
        int id;
        QList<bool> enabled; // create, rename, move folder, move letters, clear, delete
    };
    // Both parents are opened first, because the table includes sub-folders 10 and 31, which have
    // no entries while closed.
    folder(1)->arrow()->click();
    folder(30)->arrow()->click();
    sync();
    // Standard folders can be neither renamed, moved nor deleted. The trash accepts no new
    // sub-folder but can be cleared, and the audit allows nothing. Clearing does not depend on
    // letters being there: the empty A offers it too.
    for (const Case& c :
         {Case{1, {true, false, false, true, true, false}}, Case{2, {true, false, false, false, true, false}},
          Case{3, {false, false, false, false, true, false}}, Case{4, {false, false, false, false, false, false}},
          Case{30, {true, true, true, false, true, true}}, Case{31, {true, true, true, true, true, true}},
          Case{10, {true, true, true, false, true, true}}}) {
        SCOPED_TRACE(c.id);
        ASSERT_NE(folder(c.id), nullptr);
        SideBarItemHandler handler(folder(c.id)->item().itemHandlers, c.id, folder(c.id)->item().type);
        const PopupMenuEntries entries = handler.menuEntries(sidebar);
        // Six actions and two dividers. The dividers have empty titles and are left out of the
        // enabled list, so that it lines up with the six columns of the table.
        ASSERT_EQ(entries.size(), 8);
        QStringList titles;
        QList<bool> enabled;
        for (const auto& e : entries) {
            titles.append(e->title);
            if (e->type != PopupMenuEntryType::Divider) enabled.append(e->enabled);
        }
        EXPECT_EQ(titles,
                  (QStringList{QStringLiteral("Создать папку"), QString(), QStringLiteral("Переименовать папку"),
                               QStringLiteral("Переместить папку"), QStringLiteral("Переместить письма"), QString(),
                               QStringLiteral("Очистить папку"), QStringLiteral("Удалить папку")}));
        EXPECT_EQ(enabled, c.enabled);
    }
    // No menu for entries that are not folders.
    SideBarItemHandler service(nullptr, std::nullopt, std::nullopt);
    // The local handler hides the fixture's member of the same name until the end of this test.
    // Without handlers, id and type the menu is empty.
    EXPECT_TRUE(service.menuEntries(sidebar).isEmpty());
    QTest::mouseClick(entry(QStringLiteral("sidebarService")), Qt::RightButton);
    EXPECT_EQ(sidebar->findChild<QMenu*>(), nullptr);
    QTest::mouseClick(folder(1), Qt::RightButton);
    QMenu* menu = sidebar->findChild<QMenu*>();
    ASSERT_NE(menu, nullptr);
    // The first menu is deleted explicitly; otherwise the last check could find it instead of the
    // one opened by the key.
    menu->close();
    delete menu;
    // The menu key opens it too.
    QContextMenuEvent key(QContextMenuEvent::Keyboard, QPoint(5, 5), folder(30)->mapToGlobal(QPoint(5, 5)));
    QApplication::sendEvent(folder(30), &key);
    EXPECT_NE(sidebar->findChild<QMenu*>(), nullptr);
}

TEST_F(SidebarTest, ClearingAndDeletingAskFirstAndCancelDoesNothing)
{
    // The trash has a question of its own that does not mention the folder's name, as its letters
    // go to the audit instead of the trash.
    EXPECT_EQ(SideBarItemHandler::clearQuestion(TRASH_FOLDER, QStringLiteral("Удаленные")),
              QStringLiteral("Письма будут перемещены в папку Аудит, тело писем и вложения будут удалены."));
    EXPECT_EQ(SideBarItemHandler::clearQuestion(USER_DEFINED_FOLDER, QStringLiteral("U")),
              QStringLiteral("При очистке папки U все письма из нее и вложенных папок будут перемещены в папку "
                             "Удаленные. Вложенные папки будут удалены."));

    SideBarItemHandler handler(folder(30)->item().itemHandlers, 30, 5);
    PopupMenuEntries entries = handler.menuEntries(sidebar);
    // The index counts dividers as well: 0 create, 1 divider, 2 rename, 3 move folder, 4 move
    // letters, 5 divider, 6 clear, 7 delete.
    PopupMenu::tap(entries, 7); // "Удалить папку"
    auto* question = main.findChild<ConfirmationBox*>();
    ASSERT_NE(question, nullptr);
    EXPECT_EQ(question->messageLabel()->text(), SideBarItemHandler::deleteQuestion(QStringLiteral("U")));
    EXPECT_EQ(question->positiveButton()->text(), QStringLiteral("Удалить"));
    question->negativeButton()->click();
    // The closed question is deleted before the next lookup. Otherwise findChild could return it
    // in place of a new box, and the check for no box would fail.
    flushDeletes();
    EXPECT_EQ(service.fake.count("RemoveMailFolder"), 0u);
    EXPECT_EQ(main.findChild<ConfirmationBox*>(), nullptr);

    // The entries made before are used again: a cancelled action does not use up the menu.
    PopupMenu::tap(entries, 6); // "Очистить папку"
    question = main.findChild<ConfirmationBox*>();
    ASSERT_NE(question, nullptr);
    EXPECT_EQ(question->positiveButton()->text(), QStringLiteral("Очистить"));
    // The failure is set before the confirmation because the request is sent when the positive
    // button is pressed.
    service.clearResult = SQL_FAILURE_CLEAR_ITEM;
    question->positiveButton()->click();
    flushDeletes();
    EXPECT_EQ(service.fake.count("ClearMailFolder"), 1u);
    // After the flush the question is gone, so the box found here is the error message for the
    // failed clearing.
    auto* message = main.findChild<ConfirmationBox*>();
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(
        message->messageLabel()->text(),
        QStringLiteral("Не удалось очистить папку. Ошибка при удалении вложенной папки. Обратитесь к администратору."));
}

TEST_F(SidebarTest, RegistrationMakesTheHomePageBuildThisSidebar)
{
    registerSidebar();
    const SidebarFactory factory = HomePageParts::sidebarFactory();
    ASSERT_TRUE(factory);
    // The factory is called without a parent, so the test owns the sidebar and the unique_ptr
    // deletes it.
    std::unique_ptr<HomeSidebar> made(factory(HomeContext{&pageModel, {}, &main}, nullptr));
    EXPECT_NE(dynamic_cast<Sidebar*>(made.get()), nullptr);
}

TEST(FolderDragImageTest, TheGlyphFollowsTheState)
{
    // Both images use the same name, so a difference between them can come only from the state.
    const QImage allow = folderDragImage(QStringLiteral("U"), DraggableStateSideBarItem::Allow).toImage();
    const QImage deny = folderDragImage(QStringLiteral("U"), DraggableStateSideBarItem::Deny).toImage();
    EXPECT_EQ(allow.size(), QSize(316, 52));
    EXPECT_NE(allow, deny);
}

} // namespace
} // namespace cvgui
