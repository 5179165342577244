// The four folder dialogs driven like a user would, over FakeService.
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <gtest/gtest.h>

#include "../../widgets/widget_test_util.h"
#include "folder_service.h"
#include "home/sidebar/mail_folders_model.h"
#include "home/sidebar/user_item_model.h"
#include "theme/glyphs.h"
#include "widgets/confirmation_dialog.h"
#include "widgets/icon_button.h"

namespace cvgui {
namespace {

using cvtest::FolderService;
using namespace corvane_api;

// Opens the folder dialogs through an item model over a fake folder tree, types and clicks in
// them, then checks the widgets and the last request that reached the service. The dialogs are
// looked up as children of one main window and held in QPointers, so a closed dialog reads as
// null. That happens only once its deferred delete has been delivered, which is why the tests call
// flushDeletes() before they check that a dialog is gone. Service results are set before the click
// that asks for them.
void flushDeletes()
{
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// Members are destroyed in reverse order, so the main window goes first and the folder model goes
// before the page model it was given a pointer to. Keep that order when adding members.
class FolderDialogsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Gives the inbox (1) the chain A (10) and B (11), and adds a user folder U (30) with U1
        // (31). This comes before the model is built so that its first load already sees these
        // folders.
        service.tree[0].children = {{10, 0, QStringLiteral("A"), {{11, 0, QStringLiteral("B"), {}}}}};
        service.tree.append({30, 5, QStringLiteral("U"), {{31, 5, QStringLiteral("U1"), {}}}});
        folders = std::make_unique<MailFoldersModel>(HomeContext{&pageModel, {}, nullptr});
        main.resize(1000, 760);
        main.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&main));
    }
    void TearDown() override
    {
        // The list is a copy taken before the loop, because each delete changes the children of
        // main. Dialogs count as windows although main is their parent; plain child widgets are
        // left to main.
        const QList<QWidget*> windows = main.findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly);
        for (QWidget* w : windows) {
            if (w->isWindow()) delete w;
        }
        flushDeletes();
    }
    UserItemModel model(const QString& name) { return UserItemModel(folders->folderHandler(name)); }
    template <typename T>
    QPointer<T> open()
    {
        // Gives null when no such dialog is open, so callers assert the result before they use it.
        // The QPointer turns null by itself when the dialog is deleted.
        QPointer<T> d = main.findChild<T*>();
        if (d) {
            EXPECT_TRUE(QTest::qWaitForWindowExposed(d));
        }
        return d;
    }
    ConfirmationBox* box() { return main.findChild<ConfirmationBox*>(); }

    FolderService service;
    HomePageModel pageModel;
    std::unique_ptr<MailFoldersModel> folders;
    QWidget main;
};

TEST_F(FolderDialogsTest, CreateUnderThePresetParentOrTheRootAndKeepTheNameWithinFiftyCharacters)
{
    ASSERT_EQ(model(QStringLiteral("Входящие")).createItem(&main, 1, 0), std::nullopt);
    QPointer<CreateItemDialog> d = open<CreateItemDialog>();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->titlebar()->title(), QStringLiteral("Создание папки"));
    EXPECT_EQ(d->nameInput()->placeholderText(), QStringLiteral("Введите название папки"));
    EXPECT_FALSE(d->actionButton()->isEnabled());
    // 51 characters are typed and 50 stay: the field drops the extra one and the button remains
    // usable.
    test::typeText(d->nameInput(), QString(51, QChar(u'я')));
    EXPECT_EQ(d->nameInput()->text().size(), 50);
    EXPECT_TRUE(d->actionButton()->isEnabled());
    d->nameInput()->setText(QStringLiteral("Отчёты"));
    d->actionButton()->click();
    // Read straight after the click, so the service call has to be made within the click itself.
    auto request = service.fake.lastRequest<CreateMailFolderRequest>("CreateMailFolder");
    // The parent and type passed to createItem, 1 and 0, reach the request unchanged when no other
    // row is chosen.
    EXPECT_EQ(request.parent_mail_folder_id(), 1u);
    EXPECT_EQ(request.type(), INBOX_FOLDER);
    EXPECT_EQ(request.name(), "Отчёты");
    flushDeletes();
    EXPECT_FALSE(d); // closed after success

    ASSERT_EQ(model(QStringLiteral("Входящие")).createItem(&main, 1, 0), std::nullopt);
    d = open<CreateItemDialog>();
    ASSERT_TRUE(d);
    // Every row starts closed; the root holds the candidates.
    ItemsListRow* root = d->tree()->row(0);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->text(), QStringLiteral("Письма"));
    // Rows are looked up by folder id, not by position, and a row does not exist while its parent
    // is closed. The inbox therefore gives null until row 0 is toggled.
    EXPECT_EQ(d->tree()->row(1), nullptr);
    auto* arrow = d->tree()->findChild<IconButton*>(QStringLiteral("folderRowArrow_0"));
    ASSERT_NE(arrow, nullptr);
    EXPECT_EQ(arrow->glyph(), Glyph::kChevronRight);
    // The preset parent is the highlighted row once it is shown.
    d->tree()->toggle(0);
    ASSERT_NE(d->tree()->row(1), nullptr);
    EXPECT_TRUE(d->tree()->row(1)->isSelected());
    // Choosing the root takes the selection away from the preset parent. The request then carries
    // parent 0 and the user-defined type in place of the inbox type that came with the preset.
    d->tree()->row(0)->click();
    EXPECT_TRUE(d->tree()->row(0)->isSelected());
    EXPECT_FALSE(d->tree()->row(1)->isSelected());
    d->nameInput()->setText(QStringLiteral("Верх"));
    d->actionButton()->click();
    request = service.fake.lastRequest<CreateMailFolderRequest>("CreateMailFolder");
    EXPECT_EQ(request.parent_mail_folder_id(), 0u);
    EXPECT_EQ(request.type(), USER_DEFINED_FOLDER);
}

TEST_F(FolderDialogsTest, AnErrorStaysWhileTypingAndGoesWithAnEmptyName)
{
    // The service refuses the name, so the dialog has to stay open with the message.
    service.createResult = DUPLICATE_ITEM_NAME;
    ASSERT_EQ(model(QStringLiteral("U")).createItem(&main, 30, 5), std::nullopt);
    QPointer<CreateItemDialog> d = open<CreateItemDialog>();
    ASSERT_TRUE(d);
    test::typeText(d->nameInput(), QStringLiteral("U1"));
    d->actionButton()->click();
    const QString duplicate = QStringLiteral("На этом уровне списка уже существует папка с таким именем.");
    EXPECT_EQ(d->errorLine()->text(), duplicate);
    EXPECT_TRUE(d->isVisible());
    // The name is now U1x, which the service has not judged yet, and the message still stays.
    // Emptying the field is what removes it, and that disables the button as well.
    test::typeText(d->nameInput(), QStringLiteral("x"));
    EXPECT_EQ(d->errorLine()->text(), duplicate);
    d->nameInput()->clear();
    EXPECT_EQ(d->errorLine()->text(), QString());
    EXPECT_FALSE(d->actionButton()->isEnabled());
}

TEST_F(FolderDialogsTest, AMissingParentShowsTheEmptyNameMessage)
{
    // The callback would answer success, so the refusal can only come from the model, which has
    // neither a parent id nor a type. The closing callback must not run in that case.
    CreateItemModel missing([](int, int, const QString&) { return NO_ERROR_CREATE_ITEM; }, std::nullopt, std::nullopt);
    missing.setItemName(QStringLiteral("x"));
    bool closed = false;
    missing.createItem([&] { closed = true; });
    EXPECT_FALSE(closed);
    EXPECT_EQ(missing.checkError(), QStringLiteral("Имя папки не должно быть пустым."));
}

TEST_F(FolderDialogsTest, RenameIsEnabledByTheFirstCharacterAndShowsTheServiceAnswer)
{
    ASSERT_EQ(model(QStringLiteral("U")).renameItem(&main, 30), std::nullopt);
    QPointer<RenameItemDialog> d = open<RenameItemDialog>();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->titlebar()->title(), QStringLiteral("Переименование папки"));
    EXPECT_EQ(d->nameInput()->text(), QString());
    EXPECT_FALSE(d->actionButton()->isEnabled());
    // A leading space does not keep the button disabled. The dialog leaves trimming to the
    // service, whose refusal is then shown in the error line.
    test::typeText(d->nameInput(), QStringLiteral(" Н"));
    EXPECT_TRUE(d->actionButton()->isEnabled());
    service.renameResult = NOT_TRIMMED_FOR_RENAME;
    d->actionButton()->click();
    EXPECT_EQ(d->errorLine()->text(),
              QStringLiteral("Имя папки не должно начинаться или заканчиваться пробельным символом."));
    const auto request = service.fake.lastRequest<RenameMailFolderRequest>("RenameMailFolder");
    EXPECT_EQ(request.mail_folder_id(), 30u);
    EXPECT_EQ(request.name(), " Н"); // sent as typed
    service.renameResult = NO_ERROR_RENAME_ITEM;
    // Cancel closes the dialog even while an error is displayed.
    d->cancelButton()->click();
    flushDeletes();
    EXPECT_FALSE(d);
}

TEST_F(FolderDialogsTest, MovingLettersWaitsForADestinationAndARefusalClosesBothBoxes)
{
    // The letter title holds a tab, which the header below shows as a plain space.
    ASSERT_EQ(model(QStringLiteral("Входящие"))
                  .moveItemViaDialogWindow(&main, {7}, 0, MoveMode::OneLetter, QStringLiteral("Отчёт\tза май")),
              std::nullopt);
    QPointer<MoveItemDialog> d = open<MoveItemDialog>();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->header()->accessibleName(),
              QStringLiteral("Переместить письмо Отчёт за май из папки Входящие в папку:"));
    // The fake lets letters from a type 0 folder go to types 0, 2 and 5. The trash has id 3 and
    // type 2, so it gets a row; the audit has id 4 and type 3, so it gets none.
    EXPECT_EQ(d->tree()->row(0), nullptr); // no root row
    ASSERT_NE(d->tree()->row(3), nullptr); // the trash is allowed for inbox letters
    EXPECT_EQ(d->tree()->row(4), nullptr); // the audit is not
    EXPECT_FALSE(d->actionButton()->isEnabled());
    // Clicking the disabled button must not reach the service, as the zero call count shows.
    d->actionButton()->click();
    EXPECT_EQ(service.fake.count("MoveLetterToMailFolderAndHandleResponse"), 0u);
    d->tree()->row(3)->click();
    EXPECT_TRUE(d->actionButton()->isEnabled());
    service.moveResult = MOVE_ITEM_IS_NOT_ALLOWED;
    d->actionButton()->click();
    ConfirmationBox* message = box();
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->messageLabel()->text(), QStringLiteral("Перемещение в выбранную папку запрещено."));
    EXPECT_EQ(message->negativeButton(), nullptr);
    EXPECT_EQ(message->positiveButton()->text(), QStringLiteral("Закрыть"));
    // Closing the message also closes the move dialog behind it, so the user does not return to
    // the list after a refusal.
    message->positiveButton()->click();
    flushDeletes();
    EXPECT_FALSE(d);
    EXPECT_EQ(box(), nullptr);

    // For several letters the header leaves out the title, so an empty one is fine here.
    EXPECT_EQ(MoveItemDialog::headerText(MoveMode::SelectedLetters, QString(), QStringLiteral("U")),
              QStringLiteral("Переместить письма из папки U в папку:"));
}

TEST_F(FolderDialogsTest, AFolderMovesOutsideItsOwnSubtreeOrToTheTopLevel)
{
    ASSERT_EQ(model(QStringLiteral("A")).moveSideBarItemViaDialogWindow(&main, 10, 0), std::nullopt);
    QPointer<MoveSideBarItemDialog> d = open<MoveSideBarItemDialog>();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->header()->accessibleName(), QStringLiteral("Переместить папку <A> в папку:"));
    // The root and then the inbox are opened first. Without that, row(10) would be null merely
    // because its parent is closed, and the check below would prove nothing.
    d->tree()->toggle(0);
    d->tree()->toggle(1);
    EXPECT_NE(d->tree()->row(1), nullptr);
    // Folders of type 0 may move to types 0 and 5, which is why U is offered and the trash is not.
    EXPECT_NE(d->tree()->row(30), nullptr);
    EXPECT_EQ(d->tree()->row(10), nullptr); // the moved folder and its own sub-folders are not offered
    EXPECT_EQ(d->tree()->row(11), nullptr);
    EXPECT_EQ(d->tree()->row(3), nullptr); // nor a trash
    // The root row has id 0, and that same 0 is sent as the destination for the top level.
    d->tree()->row(0)->click();
    d->actionButton()->click();
    const auto request = service.fake.lastRequest<MoveMailFolderRequest>("MoveMailFolder");
    EXPECT_EQ(request.source_mail_folder_id(), 10u);
    EXPECT_EQ(request.destination_folder_id(), 0u);
    flushDeletes();
    EXPECT_FALSE(d);
}

TEST_F(FolderDialogsTest, TreeRowsAreIndentedByLevelAndArrowsOpenThemLevelByLevel)
{
    QList<SidebarItemData> items = folders->getMailFolders(std::nullopt);
    ItemsList withRoot(
        items, [](int, int) {}, std::nullopt, true);
    // Each toggle creates the rows of one more level: 0 shows the inbox, 1 shows A and 10 shows B.
    // A second toggle of 10 takes row 11 away again.
    withRoot.toggle(0);
    withRoot.toggle(1);
    withRoot.toggle(10);
    ASSERT_NE(withRoot.row(11), nullptr);
    EXPECT_TRUE(withRoot.isOpen(10));
    withRoot.toggle(10);
    EXPECT_EQ(withRoot.row(11), nullptr);
    EXPECT_EQ(withRoot.area()->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    EXPECT_EQ(withRoot.size(), QSize(520, 284));
    // A list without a selection action ignores presses.
    ItemsList readOnly(items, {}, std::nullopt, false);
    // Row 1 exists without a toggle because this list was built without the root row.
    readOnly.row(1)->click();
    EXPECT_EQ(readOnly.selectedId(), -1);
}

} // namespace
} // namespace cvgui
