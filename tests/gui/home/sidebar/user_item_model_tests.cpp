// Folder operations and their messages over FakeService.
#include <QLabel>
#include <QPushButton>
#include <gtest/gtest.h>

#include "folder_service.h"
#include "home/sidebar/mail_folders_model.h"
#include "home/sidebar/result_messages.h"
#include "home/sidebar/user_item_model.h"
#include "widgets/confirmation_dialog.h"

namespace cvgui {
namespace {

using cvtest::FolderService;
using namespace corvane_api;

// A null text in the table means that the value must have no message. Callers name E themselves,
// since it cannot be deduced from a braced list.
template <typename E>
void expectMessages(const std::vector<std::pair<E, const char*>>& table)
{
    for (const auto& [value, text] : table) {
        // The trace adds the numeric value to a failure, since the table rows look alike in the
        // output.
        SCOPED_TRACE(static_cast<int>(value));
        const std::optional<QString> message = resultMessage(value);
        if (text == nullptr) {
            EXPECT_FALSE(message.has_value());
        } else {
            // The check is fatal because the message is dereferenced next. It leaves just this
            // helper, so the tables that follow in the test are still checked.
            ASSERT_TRUE(message.has_value());
            EXPECT_EQ(message->toStdString(), text);
        }
    }
    // A value the GUI does not know has no message either.
    EXPECT_FALSE(resultMessage(static_cast<E>(99)).has_value());
}

TEST(ResultMessagesTest, EveryResultHasItsMessageAndSuccessHasNone)
{
    // These texts are shared by several result types, and keeping them in one place makes sure
    // that the tables expect identical wording.
    const char* const kCommit = "Не удалось сохранить изменения в базе данных. Обратитесь к администратору.";
    const char* const kNoTree = "Дерево папок не найдено. Обратитесь к администратору.";
    const char* const kDuplicate = "На этом уровне списка уже существует папка с таким именем.";
    const char* const kTrim = "Имя папки не должно начинаться или заканчиваться пробельным символом.";
    // Different results may share one text: an SQL failure and an unknown error both say that the
    // folder could not be created. A message therefore cannot be mapped back to its result.
    expectMessages<CreateItemResult>(
        {{NO_ERROR_CREATE_ITEM, nullptr},
         {CHILD_IS_EMPTY, "Имя папки не должно быть пустым."},
         {MAX_SUPPORTED_DEPTH_FOR_TREE, "Невозможно создать более 30 уровней вложенных папок."},
         {MAX_LENGTH_ITEM_NAME, "Имя папки не должно быть длиннее 50 символов."},
         {INVALID_PREDEFINED_ITEM_TYPE, "Недопустимый тип стандартной папки."},
         {DUPLICATE_ITEM_NAME, kDuplicate},
         {SQL_FAILURE_CREATE_ITEM, "Не удалось создать папку. Обратитесь к администратору."},
         {PREDEFINED_ITEM_ALREADY_EXISTS, "Стандартная папка этого типа уже существует."},
         {CREATE_ITEM_UNKNOWN_ERROR, "Не удалось создать папку. Обратитесь к администратору."},
         {TREE_NOT_FOUND_FOR_CREATE, kNoTree},
         {NAME_NOT_TRIMMED, kTrim}});
    expectMessages<RenameItemResult>(
        {{NO_ERROR_RENAME_ITEM, nullptr},
         {ITEM_FOR_RENAME_NOT_FOUND, "Папка для переименования не найдена."},
         {FORBIDDEN_RENAME_ROOT_ITEM, "Невозможно переименовать стандартную папку для писем."},
         {NAME_IS_EMPTY, "Имя папки не должно быть пустым."},
         {MAX_LENGTH_ITEM_RENAME, "Имя папки не должно быть длиннее 50 символов."},
         {DUPLICATE_ITEM_RENAME, kDuplicate},
         {SQL_FAILURE_RENAME_ITEM, "Не удалось переименовать папку. Обратитесь к администратору."},
         {SQL_COMMIT_FAILURE_RENAME_ITEM, kCommit},
         {RENAME_ITEM_UNKNOWN_ERROR, "Не удалось переименовать папку. Обратитесь к администратору."},
         {NOT_TRIMMED_FOR_RENAME, kTrim},
         {FORBIDDEN_RENAME_AUDIT_ITEM, "Невозможно переименовать папку из каталога Аудит."}});
    expectMessages<ClearItemResult>(
        {{NO_ERROR_CLEAR_ITEM, nullptr},
         {ITEM_FOR_CLEAR_NOT_FOUND, "Папка для очистки не найдена."},
         {FORBIDDEN_CLEAR_AUDIT_ITEM, "Невозможно очистить содержимое папки Аудит."},
         {SQL_FAILURE_CLEAR_ITEM,
          "Не удалось очистить папку. Ошибка при удалении вложенной папки. Обратитесь к администратору."},
         {ERROR_SAVE_LETTER_CLEAR_ACTION,
          "Не удалось очистить папку. Ошибка при удалении писем. Обратитесь к администратору."},
         {SQL_COMMIT_FAILURE_CLEAR_ITEM, kCommit},
         {CLEAR_ITEM_UNKNOWN_ERROR, "Не удалось очистить содержимое папки. Обратитесь к администратору."}});
    expectMessages<RemoveItemResult>(
        {{NO_ERROR_REMOVE_ITEM, nullptr},
         {ITEM_NOT_FOUND, "Папка для удаления не найдена."},
         {FORBIDDEN_DELETE_ROOT_ITEM, "Невозможно удалить стандартную папку для писем."},
         {SQL_FAILURE_REMOVE_ITEM, "Не удалось удалить папку. Обратитесь к администратору."},
         {ERROR_SAVE_LETTER_REMOVE_ACTION, "Не удалось удалить письма. Обратитесь к администратору."},
         {SQL_COMMIT_FAILURE_REMOVE_ITEM, kCommit},
         {REMOVE_ITEM_UNKNOWN_ERROR, "Не удалось удалить папку. Обратитесь к администратору."},
         {FORBIDDEN_DELETE_AUDIT_ITEM, "Невозможно удалить папку из каталога Аудит."}});
    // These results concern letters, so the texts speak of letters. The table below covers moving
    // a folder and has its own enum and wording.
    expectMessages<MoveItemResult>(
        {{NO_ERROR_MOVE_ITEM, nullptr},
         {MOVED_ITEM_NOT_FOUND, "Письмо для перемещения не найдено."},
         {ITEM_IS_ALREADY_MOVED, "Письмо уже перемещено."},
         {DESTINATION_IS_NOT_DEFINED, "Не удалось определить папку для перемещения письма."},
         {MOVE_ITEM_IS_NOT_ALLOWED, "Перемещение в выбранную папку запрещено."},
         {LETTER_IS_NOT_SAVED, "Ошибка сохранения письма. Обратитесь к администратору."},
         {SOURCE_IS_NOT_DEFINED, "Папка для перемещения писем не найдена."},
         {MOVE_ITEM_UNKNOWN_ERROR, "Ошибка сохранения письма. Обратитесь к администратору."},
         {TREE_NOT_FOUND_FOR_MOVE, kNoTree},
         {RESTRICT_TO_MOVE_SENDING_LETTER, "Невозможно переместить письмо, находящееся в процессе отправки."}});
    // Two refusals, the general denial and the move to the trash or the audit, read the same,
    // while a move into a child folder gets a more precise text.
    expectMessages<MoveSideBarItemResult>(
        {{NO_ERROR_MOVE_SIDEBAR_ITEM, nullptr},
         {SIDEBAR_ITEM_IS_ALREADY_MOVED, "Папка уже перемещена."},
         {DESTINATION_SIDEBAR_IS_NOT_DEFINED, "Не удалось определить папку для перемещения."},
         {MOVE_SIDEBAR_ITEM_IS_DENIED, "Перемещение в выбранную папку запрещено."},
         {SQL_FAILURE_MOVE_SIDEBAR_ITEM, "Не удалось переместить папку. Обратитесь к администратору."},
         {SOURCE_SIDEBAR_ITEM_IS_NOT_DEFINED, "Не удалось определить перемещаемую папку."},
         {MOVE_SIDEBAR_ITEM_UNKNOWN_ERROR, "Не удалось переместить папку. Обратитесь к администратору."},
         {TREE_NOT_FOUND_FOR_MOVE_SIDEBAR_ITEM, kNoTree},
         {FORBIDDEN_MOVE_PREDEFINED_SIDEBAR_ITEM, "Невозможно переместить стандартную папку для писем."},
         {DUPLICATE_SIDEBAR_ITEM_MOVE, kDuplicate},
         {MAX_SUPPORTED_DEPTH_TREE, "Невозможно создать более 30 уровней вложенных папок."},
         {SQL_COMMIT_FAILURE_MOVE_SIDEBARITEM, kCommit},
         {FORBIDDEN_MOVE_TO_TRASH_OR_AUDIT_ITEM, "Перемещение в выбранную папку запрещено."},
         {SQL_FAILURE_UPDATE_PARENT_ID, "Не удалось переместить папку. Обратитесь к администратору."},
         {SQL_FAILURE_UPDATE_TYPE, "Не удалось переместить папку. Обратитесь к администратору."},
         {FORBIDDEN_MOVE_TO_CHILD_SIDEBAR_ITEM, "Невозможно переместить в дочернюю папку."}});
}

class UserItemModelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // inbox 1 > A 10 > B 11; user U 30 > U1 31; user V 40.
        service.tree[0].children = {{10, 0, QStringLiteral("A"), {{11, 0, QStringLiteral("B"), {}}}}};
        service.tree.append({30, 5, QStringLiteral("U"), {{31, 5, QStringLiteral("U1"), {}}}});
        service.tree.append({40, 5, QStringLiteral("V"), {}});
        // The context has no window here; the operations that open a dialog receive main as an
        // argument instead.
        folders = std::make_unique<MailFoldersModel>(HomeContext{&pageModel, {}, nullptr});
        main.resize(900, 700);
        main.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&main));
    }
    void TearDown() override
    {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (w != &main && w->parentWidget() == &main) delete w;
        }
        for (QObject* o : main.children()) {
            if (auto* w = qobject_cast<QWidget*>(o); w && w->isWindow()) delete w;
        }
    }
    UserItemModel model(const QString& name = QStringLiteral("U"))
    {
        // Each call wraps a newly requested handler, so a test that changes a handler of its own
        // does not pass that change to a later model().
        return UserItemModel(folders->folderHandler(name));
    }
    template <typename T>
    T* dialog()
    {
        // Null means that no dialog is open, which the tests use to show that an operation was
        // refused before it opened one.
        return main.findChild<T*>();
    }

    // The fake service comes first so that it is destroyed last, after the folders model and the
    // window.
    FolderService service;
    HomePageModel pageModel;
    std::unique_ptr<MailFoldersModel> folders;
    QWidget main;
};

TEST_F(UserItemModelTest, DroppedLettersMoveOneByOneOrAsASelection)
{
    // The two counters hold the expected number of calls to the single-letter and the selection
    // method.
    struct Case {
        QList<int> ids;
        int destination;
        std::size_t single;
        std::size_t selected;
        std::optional<QString> message;
    };
    // The number of ids picks the call: {7} uses the single-letter move and {7, 8, 9} the
    // selection move. Destination 0 counts as no folder and an empty list as no letter; both are
    // answered with a message and without a request.
    for (const Case& c : {Case{{7}, 30, 1, 0, std::nullopt}, Case{{7, 8, 9}, 30, 0, 1, std::nullopt},
                          Case{{7}, 0, 0, 0, QStringLiteral("Не удалось определить папку для перемещения письма.")},
                          Case{{}, 30, 0, 0, QStringLiteral("Письмо для перемещения не найдено.")}}) {
        SCOPED_TRACE(c.ids.size());
        // The recorded calls are cleared for each row, so the counts below belong to one move.
        service.fake.clearCalls();
        EXPECT_EQ(model().moveItems(c.destination, c.ids), c.message);
        EXPECT_EQ(service.fake.count("MoveLetterToMailFolderAndHandleResponse"), c.single);
        EXPECT_EQ(service.fake.count("MoveSelectedLettersToMailFolder"), c.selected);
    }
    // From here on the input is valid and the fake refuses, so the message must come from the
    // service's result and not from a check made beforehand.
    service.moveResult = RESTRICT_TO_MOVE_SENDING_LETTER;
    EXPECT_EQ(model().moveItems(30, {7}),
              QStringLiteral("Невозможно переместить письмо, находящееся в процессе отправки."));
    // The fake records a request even when it answers with a refusal, so the ids can still be
    // compared.
    const auto request =
        service.fake.lastRequest<MoveLetterToMailFolderRequest>("MoveLetterToMailFolderAndHandleResponse");
    EXPECT_EQ(request.letter_id(), 7u);
    EXPECT_EQ(request.mail_folder_id(), 30u);
}

TEST_F(UserItemModelTest, MissingHandlersAndIdsGiveTheUnknownOrNotFoundMessages)
{
    // Without a handler the operations cannot reach the service. Each returns the unknown error of
    // its own result type, and the drop check answers no.
    UserItemModel none(nullptr);
    EXPECT_EQ(none.createItem(&main, 1, 0), resultMessage(CREATE_ITEM_UNKNOWN_ERROR));
    EXPECT_EQ(none.renameItem(&main, 30), resultMessage(RENAME_ITEM_UNKNOWN_ERROR));
    EXPECT_EQ(none.clearItem(30), resultMessage(CLEAR_ITEM_UNKNOWN_ERROR));
    EXPECT_EQ(none.deleteItem(30), resultMessage(REMOVE_ITEM_UNKNOWN_ERROR));
    EXPECT_EQ(none.moveItems(30, {1}), resultMessage(MOVE_ITEM_UNKNOWN_ERROR));
    EXPECT_EQ(none.moveSideBarItem(30, 31), resultMessage(MOVE_SIDEBAR_ITEM_UNKNOWN_ERROR));
    EXPECT_FALSE(none.isItemMakeMoveActionForSidebarItem(30, 5, 40, 5));

    auto handlers = folders->folderHandler(QStringLiteral("U"));
    // Only the selected-letters callback is removed. The operation that needs it must fail, while
    // one using a different callback keeps working.
    handlers->onMoveSelectedItems = nullptr;
    UserItemModel partial(handlers);
    EXPECT_EQ(partial.moveItemViaDialogWindow(&main, {7, 8}, 0, MoveMode::SelectedLetters),
              resultMessage(MOVE_ITEM_UNKNOWN_ERROR));
    // The whole-folder move does not need the selected-letters move.
    EXPECT_EQ(partial.moveItemViaDialogWindow(&main, {30}, 5, MoveMode::WholeFolder), std::nullopt);
    // The nullopt above means that a dialog was opened, not that letters were moved.
    EXPECT_NE(dialog<MoveItemDialog>(), nullptr);

    // An empty id list leaves nothing to move from, and the handler is complete here, so the
    // answer is the specific message and not the unknown error.
    EXPECT_EQ(model().moveItemViaDialogWindow(&main, {}, 0, MoveMode::OneLetter),
              QStringLiteral("Папка для перемещения писем не найдена."));
    EXPECT_EQ(model().clearItem(std::nullopt), QStringLiteral("Папка для очистки не найдена."));
    EXPECT_EQ(model().deleteItem(std::nullopt), QStringLiteral("Папка для удаления не найдена."));
    // The destination comes first and the moved folder second. Id 0 is treated like a missing id,
    // so the source is reported here and the destination in the next check.
    EXPECT_EQ(model().moveSideBarItem(30, 0), QStringLiteral("Не удалось определить перемещаемую папку."));
    EXPECT_EQ(model().moveSideBarItem(std::nullopt, 31),
              QStringLiteral("Не удалось определить папку для перемещения."));
    // The same operations with real ids return nullopt, which shows that the messages above were
    // caused by the missing ids.
    EXPECT_EQ(model().clearItem(30), std::nullopt);
    EXPECT_EQ(model().deleteItem(30), std::nullopt);
    EXPECT_EQ(model().moveSideBarItem(40, 31), std::nullopt);
}

TEST_F(UserItemModelTest, CandidateTreesKeepOnlyTopLevelFoldersOfTheAllowedTypes)
{
    const auto handlers = folders->folderHandler(QStringLiteral("x"));
    // The ids are dereferenced unchecked, as the folders listed here have one. The order is kept,
    // so the comparisons below also check the sequence.
    const auto ids = [](const QList<SidebarItemData>& items) {
        QList<int> out;
        for (const auto& i : items) out.append(*i.id);
        return out;
    };
    // The standard folders 1 to 5 have the types 0 to 4 and user folders have type 5. The list {0,
    // 1, 4, 5} therefore keeps 1, 2, 5 and both user folders and drops the trash (3) and the audit
    // (4).
    EXPECT_EQ(ids(UserItemModel::getItems(*handlers, {0, 1, 4, 5})), (QList<int>{1, 2, 5, 30, 40}));
    // Type 2 brings in the trash, and type 5 again both user folders.
    EXPECT_EQ(ids(UserItemModel::getItems(*handlers, {2, 5})), (QList<int>{3, 30, 40}));
    // Sub-folders come with their top-level folder whatever their type list says.
    EXPECT_EQ(UserItemModel::getItems(*handlers, {0})[0].children[0].children[0].id, 11);
    // An empty type list allows nothing; it does not mean "no filter".
    EXPECT_TRUE(UserItemModel::getItems(*handlers, {}).isEmpty());

    // With no allowed type there is no destination to offer. The operation reports the missing
    // tree instead of opening a dialog with nothing to choose.
    service.createTypes = {};
    EXPECT_EQ(model().createItem(&main, 1, 0), QStringLiteral("Дерево папок не найдено. Обратитесь к администратору."));
    EXPECT_EQ(dialog<CreateItemDialog>(), nullptr);
    // A failing request ends in the same message as an empty list. It is this method that has to
    // fail, because moving a whole folder asks it for the allowed types.
    service.fake.fail("GetMailFoldersTypeForMoveLetters");
    EXPECT_EQ(model().moveItemViaDialogWindow(&main, {30}, 5, MoveMode::WholeFolder),
              QStringLiteral("Дерево папок не найдено. Обратитесь к администратору."));
}

TEST_F(UserItemModelTest, TheMoveModeChoosesTheServiceListAndTheDialogsMove)
{
    // The first method name is the request that fetches the allowed folder types, the second the
    // move sent by the dialog's button.
    struct Case {
        MoveMode mode;
        QList<int> ids;
        const char* typesMethod;
        const char* moveMethod;
    };
    // The mode decides which move is sent, not the number of letters: SelectedLetters with just
    // {7} still uses the selection call. This differs from moveItems, where one id leads to the
    // single-letter call. For WholeFolder the id is that of the source folder, 30, and not of a
    // letter.
    for (const Case& c :
         {Case{MoveMode::OneLetter,
               {7},
               "GetMailFoldersTypeForMoveLetterWithCheckType",
               "MoveLetterToMailFolderAndHandleResponse"},
          Case{MoveMode::SelectedLetters,
               {7},
               "GetMailFoldersTypeForMoveLetterWithCheckType",
               "MoveSelectedLettersToMailFolder"},
          Case{MoveMode::SelectedLetters,
               {7, 8},
               "GetMailFoldersTypeForMoveLetterWithCheckType",
               "MoveSelectedLettersToMailFolder"},
          Case{MoveMode::WholeFolder, {30}, "GetMailFoldersTypeForMoveLetters", "MoveAllLettersToMailFolder"}}) {
        SCOPED_TRACE(c.moveMethod);
        service.fake.clearCalls();
        ASSERT_EQ(model().moveItemViaDialogWindow(&main, c.ids, 5, c.mode, QStringLiteral("Тема")), std::nullopt);
        // The allowed types are fetched once, when the dialog is opened.
        EXPECT_EQ(service.fake.count(c.typesMethod), 1u);
        auto* d = dialog<MoveItemDialog>();
        ASSERT_NE(d, nullptr);
        // Folder 40 is a destination in each of the four cases: it is a user folder and not the
        // source of the whole-folder move.
        d->tree()->row(40)->click();
        d->actionButton()->click();
        EXPECT_EQ(service.fake.count(c.moveMethod), 1u);
        // The sum over the three move methods shows that the expected call was the only move, with
        // no second one beside it.
        EXPECT_EQ(service.fake.count("MoveLetterToMailFolderAndHandleResponse") +
                      service.fake.count("MoveSelectedLettersToMailFolder") +
                      service.fake.count("MoveAllLettersToMailFolder"),
                  1u);
        // The dialog is deleted before the next row, as dialog() would otherwise find this one
        // again.
        delete d;
    }
}

TEST_F(UserItemModelTest, AFolderMayBeDroppedOnlyOutsideItsOwnSubtreeUnderAnAllowedFolder)
{
    // The target comes before the dragged folder, in the order of the method's arguments.
    struct Case {
        const char* name;
        int target;
        int targetType;
        int dragged;
        int draggedType;
        bool allowed;
    };
    // Two rules have to agree. The target must lie outside the dragged subtree: 30 may go neither
    // onto itself nor onto its child 31, and 10 not onto 11. The target's type must also suit the
    // dragged folder: user folder 30 may not enter the inbox, while inbox sub-folder 10 may go
    // under user folder 30 but not into the trash.
    for (const Case& c : {Case{"user onto user", 40, 5, 30, 5, true}, Case{"onto itself", 30, 5, 30, 5, false},
                          Case{"onto its own sub-folder", 31, 5, 30, 5, false},
                          Case{"sub-folder onto another user folder", 40, 5, 31, 5, true},
                          Case{"user folder into the inbox", 1, 0, 30, 5, false},
                          Case{"inbox sub-folder onto a user folder", 30, 5, 10, 0, true},
                          Case{"inbox sub-folder onto its own child", 11, 0, 10, 0, false},
                          Case{"inbox sub-folder onto the trash", 3, 2, 10, 0, false}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(model().isItemMakeMoveActionForSidebarItem(c.target, c.targetType, c.dragged, c.draggedType),
                  c.allowed);
    }
    // Without a target id there is nothing to drop onto, so the answer is no even though both
    // types would fit.
    EXPECT_FALSE(model().isItemMakeMoveActionForSidebarItem(std::nullopt, 5, 30, 5));
    // Letters: only the target's type against the service's list for the letters.
    EXPECT_TRUE(model().isItemMakeMoveAction(2, {7}, 0));
    // Type 3 is the audit, which is not in the list for inbox letters, while the trash (type 2)
    // just before it is.
    EXPECT_FALSE(model().isItemMakeMoveAction(3, {7}, 0));
    EXPECT_TRUE(model().isItemMakeMoveAction(0, {7}, 0)); // the letters' own kind of folder
    // A target without a type, such as a sidebar entry that is no folder, never takes letters.
    EXPECT_FALSE(model().isItemMakeMoveAction(std::nullopt, {7}, 0));
    // The service needs both the type of the source folder and the letters' ids to work out its
    // list, so both must arrive unchanged.
    const auto request =
        service.fake.lastRequest<MailFoldersTypeForMoveLetterRequest>("GetMailFoldersTypeForMoveLetterWithCheckType");
    EXPECT_EQ(request.source_type(), 0u);
    ASSERT_EQ(request.letters_ids_size(), 1);
    EXPECT_EQ(request.letters_ids(0), 7u);
}

} // namespace
} // namespace cvgui
