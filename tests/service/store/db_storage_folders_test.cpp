/*
 * These tests run the store's folder operations against a real database: creating, removing,
 * clearing, renaming and moving mail folders, and asking where letters may go. Most are table
 * driven, with a row giving the arguments and the exact result code, and the loop also checks that
 * a refusal leaves the tree as it was. Rows of one table share one store, so a successful row
 * changes what later rows find. Where events matter, setup comes first, Settle separates it from
 * the operation, and EventsUntilMarker then yields what the operation announced. The last two
 * tests check the log line behind each refusal and how a damaged parent chain is handled.
 */
#include "db_storage_test_util.h"

namespace storetest {
namespace {

// The letter takes two bytes in UTF-8, so this name is 100 bytes long yet still accepted. The pair
// of constants therefore shows that the limit of 50 counts code points and not bytes.
const std::string kCyrillic50 = Repeat("ж", 50);
const std::string kCyrillic51 = Repeat("ж", 51);

using FolderTest = StoreTest;

// Opening an empty directory must create the roots by itself, since the test makes no folder
// before reading them.
TEST_F(FolderTest, NewStoreHasTheFivePredefinedRoots)
{
    const auto roots = store_->GetMailFolders();
    ASSERT_EQ(roots.size(), 5u);
    const std::vector<std::pair<MailFolderType, std::string>> expected = {{INBOX_FOLDER, "Входящие"},
                                                                          {OUTBOX_FOLDER, "Отправленные"},
                                                                          {TRASH_FOLDER, "Удаленные"},
                                                                          {AUDIT_FOLDER, "Аудит"},
                                                                          {DRAFTS_FOLDER, "Черновики"}};
    // Roots are compared by position, so the order GetMailFolders returns them in is checked along
    // with their kinds and names.
    for (size_t i = 0; i < roots.size(); ++i) {
        EXPECT_EQ(roots[i]->GetType(), expected[i].first);
        EXPECT_EQ(roots[i]->GetName(), expected[i].second);
        EXPECT_TRUE(store_->IsMailFolderPredefined(roots[i]->GetId(), roots[i]->GetType()));
    }
    EXPECT_EQ(store_->GetUserDefinedMailFoldersCount(), 0u);
    // Opening a store doesn't create the attachments directory.
    EXPECT_FALSE(fs::exists(Attachments()));
    // A kind that already has its root is refused as a duplicate, while a user-defined folder is
    // refused because that kind has no predefined root at all.
    EXPECT_EQ(store_->CreatePredefinedMailFolder(INBOX_FOLDER).second, PREDEFINED_ITEM_ALREADY_EXISTS);
    EXPECT_EQ(store_->CreatePredefinedMailFolder(USER_DEFINED_FOLDER).second, INVALID_PREDEFINED_ITEM_TYPE);
}

// Besides the result codes, this checks that the kind of a new folder comes from the stored
// parent, whatever kind the caller's record claims.
TEST_F(FolderTest, CreateResults)
{
    const uint32_t work = Folder(inbox_, "Work");
    const uint32_t top = Folder(0, "Top");
    struct Case {
        const char* what;
        uint32_t parent;           // 0: top level
        MailFolderType recordType; // the kind the caller's record claims
        std::string name;
        CreateItemResult result;
        // Read only for rows that succeed; for a refused row the loop moves on before looking at
        // it.
        MailFolderType storedType;
    };
    // Order matters, because folders made by earlier rows stay. Names are compared with case, so
    // "work" is accepted beside "Work", and only among siblings, so "Work" may also be created
    // inside "Work". The row "trash claimed as inbox" shows that a false kind in the record
    // doesn't get round the ban on folders in the trash.
    const std::vector<Case> cases = {
        {"empty", inbox_, INBOX_FOLDER, "", CHILD_IS_EMPTY, INBOX_FOLDER},
        {"leading blank", inbox_, INBOX_FOLDER, " Work2", NAME_NOT_TRIMMED, INBOX_FOLDER},
        {"trailing blank", inbox_, INBOX_FOLDER, "Work2 ", NAME_NOT_TRIMMED, INBOX_FOLDER},
        {"trailing tab", inbox_, INBOX_FOLDER, "Work2\t", NAME_NOT_TRIMMED, INBOX_FOLDER},
        {"inner blank", inbox_, INBOX_FOLDER, "Work 2", NO_ERROR_CREATE_ITEM, INBOX_FOLDER},
        {"50 code points", inbox_, INBOX_FOLDER, kCyrillic50, NO_ERROR_CREATE_ITEM, INBOX_FOLDER},
        {"51 code points", inbox_, INBOX_FOLDER, kCyrillic51, MAX_LENGTH_ITEM_NAME, INBOX_FOLDER},
        {"sibling name", inbox_, INBOX_FOLDER, "Work", DUPLICATE_ITEM_NAME, INBOX_FOLDER},
        {"other case", inbox_, INBOX_FOLDER, "work", NO_ERROR_CREATE_ITEM, INBOX_FOLDER},
        {"same name elsewhere", work, INBOX_FOLDER, "Work", NO_ERROR_CREATE_ITEM, INBOX_FOLDER},
        {"top-level duplicate", 0, USER_DEFINED_FOLDER, "Top", DUPLICATE_ITEM_NAME, USER_DEFINED_FOLDER},
        {"top level ignores the record's kind", 0, INBOX_FOLDER, "Top2", NO_ERROR_CREATE_ITEM, USER_DEFINED_FOLDER},
        {"kind from the stored parent", top, INBOX_FOLDER, "Child", NO_ERROR_CREATE_ITEM, USER_DEFINED_FOLDER},
        {"outbox", outbox_, OUTBOX_FOLDER, "Sent", NO_ERROR_CREATE_ITEM, OUTBOX_FOLDER},
        {"drafts", drafts_, DRAFTS_FOLDER, "Mine", NO_ERROR_CREATE_ITEM, DRAFTS_FOLDER},
        {"trash holds no folders", trash_, TRASH_FOLDER, "Bin", TREE_NOT_FOUND_FOR_CREATE, TRASH_FOLDER},
        {"audit holds no folders", audit_, AUDIT_FOLDER, "Log", TREE_NOT_FOUND_FOR_CREATE, AUDIT_FOLDER},
        {"trash claimed as inbox", trash_, INBOX_FOLDER, "Bin", TREE_NOT_FOUND_FOR_CREATE, TRASH_FOLDER},
        {"no such parent", 999, INBOX_FOLDER, "Lost", SQL_FAILURE_CREATE_ITEM, INBOX_FOLDER},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Keeps the events of the setup and of the previous row out of this row's count.
        Settle();
        const int64_t before = Count("SELECT COUNT(*) FROM folders");
        // The parent is a fresh record holding just an id and the claimed kind, not one loaded
        // from the store. Parent 0 becomes a null pointer, which asks for a top-level folder.
        auto parent = c.parent == 0 ? nullptr : std::make_shared<cv::MailFolder>(c.parent, c.recordType);
        auto [folder, result] = store_->CreateMailFolder(parent, c.name);
        EXPECT_EQ(result, c.result);
        // A refusal must return no folder, add no row and announce nothing.
        if (c.result != NO_ERROR_CREATE_ITEM) {
            EXPECT_FALSE(folder);
            EXPECT_EQ(Count("SELECT COUNT(*) FROM folders"), before);
            EXPECT_TRUE(EventsUntilMarker().empty());
            continue;
        }
        ASSERT_TRUE(folder);
        EXPECT_EQ(folder->GetType(), c.storedType);
        EXPECT_EQ(folder->GetName(), c.name);
        const auto stored = store_->GetMailFolder(folder->GetId(), false);
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->GetType(), c.storedType);
        if (parent) {
            // The new folder is also attached to the caller's record. That record was built for
            // this row with no children, so it holds exactly one even when the stored parent has
            // several.
            ASSERT_EQ(parent->GetChildren().size(), 1u);
            EXPECT_EQ(parent->GetChildren()[0]->GetId(), folder->GetId());
        }
        const auto events = EventsUntilMarker();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0], std::make_pair(static_cast<int>(FOLDER_CREATED), folder->GetId()));
    }
}

// Pins the depth limit from both sides: a folder at level 31 is accepted, the next one below it is
// not.
TEST_F(FolderTest, TreesHoldThirtyOneLevels)
{
    uint32_t parent = inbox_; // level 1
    // The root counts as level 1, so levels 2 to 31 add 30 folders.
    for (int level = 2; level <= 31; ++level) {
        parent = Folder(parent, "L" + std::to_string(level));
        ASSERT_NE(parent, 0u) << level;
    }
    auto [folder, result] = store_->CreateMailFolder(store_->GetMailFolder(parent, false), "L32");
    EXPECT_EQ(result, MAX_SUPPORTED_DEPTH_FOR_TREE);
    EXPECT_FALSE(folder);

    // The tree reads back whole: 30 levels below the root.
    auto node = store_->GetMailFolder(inbox_, true);
    // Counting starts at 1 for the root itself; 30 steps down then give 31. Each folder has a
    // single child, so following the first one visits the whole chain.
    int depth = 1;
    while (!node->GetChildren().empty()) {
        node = node->GetChildren()[0];
        ++depth;
    }
    EXPECT_EQ(depth, 31);
}

TEST_F(FolderTest, RemoveResults)
{
    // RawFolder is needed here because CreateMailFolder refuses a parent in the audit tree.
    const uint32_t auditChild = RawFolder("Old", AUDIT_FOLDER, audit_);
    struct Case {
        const char* what;
        uint32_t id;
        RemoveItemResult result;
    };
    const std::vector<Case> cases = {
        {"id 0", 0, ITEM_NOT_FOUND},
        {"unknown id", 999, ITEM_NOT_FOUND},
        {"inbox root", inbox_, FORBIDDEN_DELETE_ROOT_ITEM},
        {"trash root", trash_, FORBIDDEN_DELETE_ROOT_ITEM},
        {"audit root", audit_, FORBIDDEN_DELETE_ROOT_ITEM},
        {"audit subfolder", auditChild, FORBIDDEN_DELETE_AUDIT_ITEM},
    };
    // Each row must fail without touching the table, so the rows don't affect one another.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const int64_t before = Count("SELECT COUNT(*) FROM folders");
        const auto [ok, result] = store_->RemoveMailFolder(c.id);
        EXPECT_FALSE(ok);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(Count("SELECT COUNT(*) FROM folders"), before);
    }
    EXPECT_TRUE(EventsUntilMarker().empty());
}

// Removing a folder deletes its whole subtree but keeps the letters: those from every level end up
// directly in the trash root.
TEST_F(FolderTest, RemoveMovesTheSubtreesLettersToTrash)
{
    const uint32_t projects = Folder(0, "Projects");
    const uint32_t alpha = Folder(projects, "Alpha");
    const uint32_t beta = Folder(alpha, "Beta");
    // One letter is placed at each level, with differing types, so that a level or type the move
    // passes over would show up.
    const uint32_t l1 = SaveNew(LETTER_INCOMING, projects);
    const uint32_t l2 = SaveNew(LETTER_OUTGOING, alpha);
    const uint32_t l3 = SaveNew(LETTER_INCOMING_UNREAD, beta);
    // A folder of another kind inside the subtree, as an older store may hold it.
    const uint32_t foreign = RawFolder("Foreign", OUTBOX_FOLDER, alpha);
    // This letter lies in the folder of another kind, which shows that the subtree is followed by
    // parent and not by kind.
    const uint32_t l4 = SaveNew(LETTER_OUTGOING, foreign);
    // Without this the four events of creating and saving above could mix with the single one
    // expected from the removal.
    Settle();

    const auto [ok, result] = store_->RemoveMailFolder(projects);
    EXPECT_TRUE(ok);
    EXPECT_EQ(result, NO_ERROR_REMOVE_ITEM);
    for (uint32_t id : {projects, alpha, beta, foreign}) EXPECT_FALSE(store_->GetMailFolder(id, false)) << id;
    for (uint32_t id : {l1, l2, l3, l4}) {
        auto letter = store_->GetLetter(id);
        ASSERT_TRUE(letter) << id;
        EXPECT_EQ(letter->GetFolderId(), trash_);
    }
    EXPECT_EQ(store_->GetLetter(l3)->GetType(), LETTER_INCOMING_UNREAD); // moved, not rewritten
    const auto events = EventsUntilMarker();
    // Moved letters announce nothing; the folder announces its removal.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], std::make_pair(static_cast<int>(FOLDER_REMOVED), projects));
}

// Clearing the trash differs from clearing other folders: the letters go to the audit folder,
// their type changes to the audit counterpart and their text gets a notice in front.
TEST_F(FolderTest, ClearingTrashRewritesItsLettersIntoAudit)
{
    // Made with RawFolder since the trash accepts no subfolders through CreateMailFolder. It shows
    // that clearing takes letters from below the trash root as well and deletes the subfolder.
    const uint32_t bin = RawFolder("Bin", TRASH_FOLDER, trash_);
    const uint32_t read = SaveNew(LETTER_INCOMING, trash_);
    const uint32_t unread = SaveNew(LETTER_INCOMING_UNREAD, bin);
    const uint32_t sent = SaveNew(LETTER_OUTGOING, trash_);
    Settle();

    const auto [ok, result] = store_->ClearMailFolder(trash_);
    EXPECT_TRUE(ok);
    EXPECT_EQ(result, NO_ERROR_CLEAR_ITEM);
    EXPECT_FALSE(store_->GetMailFolder(bin, false));
    EXPECT_TRUE(store_->GetMailFolder(trash_, false));
    // Read and unread incoming letters map to different audit types, so the unread state survives
    // the rewrite.
    const std::vector<std::pair<uint32_t, LetterType>> expected = {
        {read, LETTER_INCOMING_AUDIT}, {unread, LETTER_INCOMING_AUDIT_UNREAD}, {sent, LETTER_OUTGOING_AUDIT}};
    for (const auto& [id, type] : expected) {
        auto letter = store_->GetLetter(id);
        ASSERT_TRUE(letter);
        EXPECT_EQ(letter->GetFolderId(), audit_);
        EXPECT_EQ(letter->GetType(), type);
        // A match at position 0 means the text starts with the notice; the rest of the notice
        // isn't compared.
        EXPECT_EQ(letter->GetMessage().text.rfind("Это письмо было удалено ", 0), 0u);
    }
    const auto events = EventsUntilMarker();
    const std::vector<std::pair<int, uint32_t>> want = {
        {MAIL_FOLDER_UPDATED, trash_}, {MAIL_FOLDER_UPDATED, audit_}, {FOLDER_CLEARED, trash_}};
    // The whole list is compared, so the order counts too: both folders report their update before
    // the clearing itself is announced. The removed subfolder announces nothing of its own.
    EXPECT_EQ(events, want);
}

// Clearing an ordinary folder empties it but keeps the folder itself, and its letters go to the
// trash. Audit folders can't be cleared, neither the root nor a subfolder.
TEST_F(FolderTest, ClearResults)
{
    const uint32_t work = Folder(inbox_, "Work");
    const uint32_t sub = Folder(work, "Sub");
    // The letter lies in the subfolder and not in the folder being cleared, so its move proves
    // that clearing reaches down the tree.
    const uint32_t kept = SaveNew(LETTER_INCOMING, sub);
    struct Case {
        const char* what;
        uint32_t id;
        ClearItemResult result;
    };
    // The one row that succeeds comes last; the checks after the loop look at what it left.
    const std::vector<Case> cases = {
        {"id 0", 0, ITEM_FOR_CLEAR_NOT_FOUND},
        {"unknown", 999, ITEM_FOR_CLEAR_NOT_FOUND},
        {"audit root", audit_, FORBIDDEN_CLEAR_AUDIT_ITEM},
        {"audit subfolder", RawFolder("Old", AUDIT_FOLDER, audit_), FORBIDDEN_CLEAR_AUDIT_ITEM},
        {"inbox subfolder", work, NO_ERROR_CLEAR_ITEM},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto [ok, result] = store_->ClearMailFolder(c.id);
        EXPECT_EQ(ok, c.result == NO_ERROR_CLEAR_ITEM);
        EXPECT_EQ(result, c.result);
    }
    EXPECT_TRUE(store_->GetMailFolder(work, false));
    EXPECT_FALSE(store_->GetMailFolder(sub, false));
    auto letter = store_->GetLetter(kept);
    ASSERT_TRUE(letter);
    EXPECT_EQ(letter->GetFolderId(), trash_);
    // Unlike clearing the trash, this move leaves the letter's type alone.
    EXPECT_EQ(letter->GetType(), LETTER_INCOMING);
}

// Names follow the same rules as on creation, but each refusal has a code of its own for renaming.
TEST_F(FolderTest, RenameResults)
{
    const uint32_t work = Folder(inbox_, "Work");
    Folder(inbox_, "Home");
    const uint32_t auditChild = RawFolder("Old", AUDIT_FOLDER, audit_);
    struct Case {
        const char* what;
        uint32_t id;
        std::string name;
        RenameItemResult result;
    };
    // The successful rename has to stay last, because the rows before it rely on the folder still
    // being called "Work". Renaming a folder to its own name counts as a duplicate and not as a
    // silent success.
    const std::vector<Case> cases = {
        {"empty", work, "", NAME_IS_EMPTY},
        {"leading blank", work, " Job", NOT_TRIMMED_FOR_RENAME},
        {"trailing newline", work, "Job\n", NOT_TRIMMED_FOR_RENAME},
        {"51 code points", work, kCyrillic51, MAX_LENGTH_ITEM_RENAME},
        {"unknown folder", 999, "Job", ITEM_FOR_RENAME_NOT_FOUND},
        {"own name", work, "Work", DUPLICATE_ITEM_RENAME},
        {"sibling's name", work, "Home", DUPLICATE_ITEM_RENAME},
        {"predefined root", inbox_, "Mail", FORBIDDEN_RENAME_ROOT_ITEM},
        {"audit subfolder", auditChild, "New", FORBIDDEN_RENAME_AUDIT_ITEM},
        {"50 code points", work, kCyrillic50, NO_ERROR_RENAME_ITEM},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto [ok, result] = store_->RenameMailFolder(c.id, c.name);
        EXPECT_EQ(ok, c.result == NO_ERROR_RENAME_ITEM);
        EXPECT_EQ(result, c.result);
    }
    EXPECT_EQ(store_->GetMailFolder(work, false)->GetName(), kCyrillic50);
    EXPECT_EQ(store_->GetMailFolder(inbox_, false)->GetName(), "Входящие");
    // There is no Settle in this test, so the two creations are still in the list and the rename
    // is found at index 2. The refused renames add nothing.
    const auto events = EventsUntilMarker();
    ASSERT_EQ(events.size(), 3u); // the two folders made above, then the one rename
    EXPECT_EQ(events[2], std::make_pair(static_cast<int>(FOLDER_RENAMED), work));
}

// Each row is a refused move, and together they show which reason is reported for which pair of
// folders.
TEST_F(FolderTest, MoveResults)
{
    const uint32_t work = Folder(inbox_, "Work");
    const uint32_t workChild = Folder(work, "Child");
    const uint32_t user = Folder(0, "User");
    const uint32_t user2 = Folder(0, "User2");
    // Takes the name "Work" below User2, so that moving the inbox's "Work" there collides.
    Folder(user2, "Work");
    const uint32_t drafts = Folder(drafts_, "Mine");
    struct Case {
        const char* what;
        uint32_t source;
        uint32_t destination;
        MoveSideBarItemResult result;
    };
    // Moving to the present parent is reported as a duplicate name, because the folder finds
    // itself there; the same goes for a top-level folder sent to destination 0. An unknown source
    // gives a different code when the destination is the top level than when it is a folder.
    const std::vector<Case> cases = {
        {"onto itself", work, work, SIDEBAR_ITEM_IS_ALREADY_MOVED},
        {"unknown source", 999, user, SOURCE_SIDEBAR_ITEM_IS_NOT_DEFINED},
        {"unknown destination", work, 999, DESTINATION_SIDEBAR_IS_NOT_DEFINED},
        {"user under inbox", user, inbox_, MOVE_SIDEBAR_ITEM_IS_DENIED},
        {"inbox under drafts", work, drafts, MOVE_SIDEBAR_ITEM_IS_DENIED},
        {"into trash", work, trash_, MOVE_SIDEBAR_ITEM_IS_DENIED},
        {"into audit", user, audit_, MOVE_SIDEBAR_ITEM_IS_DENIED},
        {"unknown source to top", 999, 0, SQL_FAILURE_MOVE_SIDEBAR_ITEM},
        {"onto its current parent", workChild, work, DUPLICATE_SIDEBAR_ITEM_MOVE},
        {"name taken there", work, user2, DUPLICATE_SIDEBAR_ITEM_MOVE},
        {"top-level folder to top", user, 0, DUPLICATE_SIDEBAR_ITEM_MOVE},
        {"predefined root", inbox_, user, FORBIDDEN_MOVE_PREDEFINED_SIDEBAR_ITEM},
        {"into its own child", work, workChild, FORBIDDEN_MOVE_TO_CHILD_SIDEBAR_ITEM},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto [ok, result] = store_->MoveMailFolder(c.source, c.destination);
        EXPECT_FALSE(ok);
        EXPECT_EQ(result, c.result);
    }
    // Work must still be the only child of the inbox, and Child the only one of Work, after all
    // the refusals.
    EXPECT_EQ(store_->GetMailFolder(inbox_, true)->GetChildren().size(), 1u);
    EXPECT_EQ(store_->GetMailFolder(work, true)->GetChildren().size(), 1u);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM folders WHERE type = 5"), 3);
}

// A folder moved from the inbox to a user folder changes kind together with everything below it.
// The kind is stored per folder, so each of the three has to be checked.
TEST_F(FolderTest, MoveCarriesTheSubtreeIntoTheNewKind)
{
    const uint32_t work = Folder(inbox_, "Work");
    const uint32_t child = Folder(work, "Child");
    const uint32_t grandchild = Folder(child, "Grandchild");
    const uint32_t letter = SaveNew(LETTER_INCOMING, grandchild);
    const uint32_t user = Folder(0, "User");
    Settle();

    // The bindings are not const because the second move below assigns its result to them through
    // std::tie.
    auto [ok, result] = store_->MoveMailFolder(work, user);
    EXPECT_TRUE(ok);
    EXPECT_EQ(result, NO_ERROR_MOVE_SIDEBAR_ITEM);
    for (uint32_t id : {work, child, grandchild}) {
        EXPECT_EQ(store_->GetMailFolder(id, false)->GetType(), USER_DEFINED_FOLDER) << id;
    }
    EXPECT_EQ(store_->GetMailFolder(user, true)->GetChildren().at(0)->GetId(), work);
    EXPECT_EQ(store_->GetLetter(letter)->GetFolderId(), grandchild); // letters stay where they are

    // Back out to the top level: still user-defined, now a root of its own.
    std::tie(ok, result) = store_->MoveMailFolder(work, 0);
    EXPECT_EQ(result, NO_ERROR_MOVE_SIDEBAR_ITEM);
    // Seven roots are the five predefined ones, User and the folder just moved out.
    EXPECT_EQ(store_->GetMailFolders().size(), 7u);
    const auto events = EventsUntilMarker();
    // Each move announces only the folder that was moved, not the two below it, although their
    // kind changed as well.
    const std::vector<std::pair<int, uint32_t>> want = {{FOLDER_MOVED, work}, {FOLDER_MOVED, work}};
    EXPECT_EQ(events, want);
}

// Limits moves by the size of the subtree. Under Target the chain would end at level 31, which
// CreateMailFolder still accepts, yet the move is refused.
TEST_F(FolderTest, SubtreeOfThirtyFoldersDoesNotMove)
{
    const uint32_t top = Folder(0, "Top");
    uint32_t parent = top;
    // The loop adds 29 folders below Top, each inside the one before, which makes 30 with Top
    // itself.
    for (int i = 1; i < 30; ++i) parent = Folder(parent, "F" + std::to_string(i));
    const uint32_t target = Folder(0, "Target");
    const auto [ok, result] = store_->MoveMailFolder(top, target);
    EXPECT_FALSE(ok);
    EXPECT_EQ(result, MAX_SUPPORTED_DEPTH_TREE);
    EXPECT_TRUE(store_->GetMailFolder(target, true)->GetChildren().empty());
}

TEST_F(FolderTest, FolderMoveAndCreateKinds)
{
    EXPECT_EQ(store_->GetMailFoldersTypeForCreateFolder(),
              (cv::MailFolderTypeList{INBOX_FOLDER, OUTBOX_FOLDER, DRAFTS_FOLDER, USER_DEFINED_FOLDER}));
    // Folders may go from a predefined tree to the user-defined ones but not back: the set for
    // user-defined folders holds only their own kind. The empty sets mean that folders of the
    // trash and audit kinds can't be moved anywhere.
    const std::vector<std::pair<MailFolderType, cv::MailFolderTypeSet>> cases = {
        {INBOX_FOLDER, {INBOX_FOLDER, USER_DEFINED_FOLDER}},
        {OUTBOX_FOLDER, {OUTBOX_FOLDER, USER_DEFINED_FOLDER}},
        {DRAFTS_FOLDER, {DRAFTS_FOLDER, USER_DEFINED_FOLDER}},
        {USER_DEFINED_FOLDER, {USER_DEFINED_FOLDER}},
        {TRASH_FOLDER, {}},
        {AUDIT_FOLDER, {}},
    };
    for (const auto& [kind, allowed] : cases) {
        EXPECT_EQ(store_->GetMailFoldersTypeForMoveFolder(kind), allowed) << kind;
    }
}

// Which letters may go where: the source folder's kind, or for user and trash folders the
// letters' own category, decides.
TEST_F(FolderTest, LetterMoveMatrix)
{
    const uint32_t user = Folder(0, "User");
    const uint32_t user2 = Folder(0, "User2");
    const uint32_t inboxSub = Folder(inbox_, "Sub");
    // The letters are spread over the user folder and the trash because there the letters' own
    // types count. Two read letters allow a uniform selection, and the unread one makes it mixed.
    const uint32_t read = SaveNew(LETTER_INCOMING, user);
    const uint32_t read2 = SaveNew(LETTER_INCOMING, user);
    const uint32_t unread = SaveNew(LETTER_INCOMING_UNREAD, user);
    const uint32_t outgoing = SaveNew(LETTER_OUTGOING, trash_);
    const uint32_t draft = SaveNew(LETTER_OUTGOING_DRAFT, trash_);
    const uint32_t sending = SaveNew(LETTER_OUTGOING_SENDING, user);

    struct Case {
        const char* what;
        uint32_t source;
        uint32_t destination;
        cv::IdList letters;
        // 0 allows the move, 1 means source and destination are the same, 2 and 3 that the source
        // or the destination doesn't exist, and 4 that these letters may not go there.
        uint32_t code;
    };
    // The call only answers and moves nothing, so the same letters serve in row after row. A mixed
    // selection is allowed only where each of its letters may go: outgoing and draft together may
    // leave the trash for a user folder, but not for the outbox, which takes the outgoing one
    // alone. Inbox and audit rows pass no letters, as the source's kind settles those.
    const std::vector<Case> cases = {
        {"same folder", user, user, {read}, 1},
        {"no source", 999, user, {read}, 2},
        {"no destination", user, 999, {read}, 3},
        {"read letters from user to inbox", user, inbox_, {read, read2}, 0},
        {"read letters from user to inbox subfolder", user, inboxSub, {read, read2}, 0},
        {"read letters from user to trash", user, trash_, {read, read2}, 0},
        {"read letters from user to user", user, user2, {read, read2}, 0},
        {"read and unread from user to inbox", user, inbox_, {read, unread}, 4},
        {"read and unread from user to trash", user, trash_, {read, unread}, 0},
        {"read letter from user to outbox", user, outbox_, {read}, 4},
        {"sending letter from user to outbox", user, outbox_, {sending}, 4},
        {"user letters into audit", user, audit_, {read}, 4},
        {"inbox to outbox", inbox_, outbox_, {}, 4},
        {"inbox to drafts", inbox_, drafts_, {}, 4},
        {"inbox to trash", inbox_, trash_, {}, 0},
        {"outgoing from trash to outbox", trash_, outbox_, {outgoing}, 0},
        {"outgoing from trash to inbox", trash_, inbox_, {outgoing}, 4},
        {"outgoing from trash to user", trash_, user, {outgoing}, 0},
        {"draft from trash to drafts", trash_, drafts_, {draft}, 0},
        {"mixed from trash to user", trash_, user, {outgoing, draft}, 0},
        {"mixed from trash to outbox", trash_, outbox_, {outgoing, draft}, 4},
        {"mixed from trash to trash subfolder", trash_, RawFolder("Bin", TRASH_FOLDER, trash_), {outgoing, draft}, 0},
        {"trash to audit", trash_, audit_, {outgoing, draft}, 0},
        {"audit to trash", audit_, trash_, {}, 4},
        {"audit to inbox", audit_, inbox_, {}, 4},
        {"audit to user", audit_, user, {}, 4},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(store_->GetMoveItemState(c.source, c.destination, true, c.letters), c.code) << c.what;
    }

    struct TypesCase {
        const char* what;
        MailFolderType source;
        cv::IdList letters;
        cv::MailFolderTypeSet allowed;
    };
    // An unknown id is treated like an empty selection. With no letters a user folder still offers
    // trash and user folders, while the trash offers nothing. The sets are narrower than the
    // answers above: for an outgoing letter in the trash neither trash nor audit is listed, though
    // GetMoveItemState allows both.
    const std::vector<TypesCase> typeCases = {
        {"inbox", INBOX_FOLDER, {}, {INBOX_FOLDER, TRASH_FOLDER, USER_DEFINED_FOLDER}},
        {"drafts", DRAFTS_FOLDER, {draft}, {TRASH_FOLDER, DRAFTS_FOLDER, USER_DEFINED_FOLDER}},
        {"user, read letters", USER_DEFINED_FOLDER, {read, read2}, {INBOX_FOLDER, TRASH_FOLDER, USER_DEFINED_FOLDER}},
        {"user, mixed", USER_DEFINED_FOLDER, {read, unread}, {TRASH_FOLDER, USER_DEFINED_FOLDER}},
        {"user, no letters", USER_DEFINED_FOLDER, {}, {TRASH_FOLDER, USER_DEFINED_FOLDER}},
        {"trash, outgoing", TRASH_FOLDER, {outgoing}, {OUTBOX_FOLDER, USER_DEFINED_FOLDER}},
        {"trash, no letters", TRASH_FOLDER, {}, {}},
        {"audit", AUDIT_FOLDER, {}, {}},
        {"unknown letter id", USER_DEFINED_FOLDER, {9999}, {TRASH_FOLDER, USER_DEFINED_FOLDER}},
    };
    for (const auto& c : typeCases) {
        EXPECT_EQ(store_->GetMailFoldersTypeForMoveLetters(c.source, c.letters), c.allowed) << c.what;
    }
}

// Folders made below predefined roots count as well: Top, Child, Work and Mine give 4. The
// predefined roots themselves don't, so a new store starts at 0.
TEST_F(FolderTest, UserFolderCountTakesEverySubfolder)
{
    EXPECT_EQ(store_->GetUserDefinedMailFoldersCount(), 0u);
    const uint32_t top = Folder(0, "Top");
    Folder(top, "Child");
    Folder(inbox_, "Work");
    Folder(drafts_, "Mine");
    EXPECT_EQ(store_->GetUserDefinedMailFoldersCount(), 4u);
}

} // namespace
} // namespace storetest

namespace storetest {
namespace {

using FolderLogTest = StoreTest;

// Refusals leave their line under the operation's name.
TEST_F(FolderLogTest, RefusalsAreLoggedUnderTheirOperation)
{
    struct Case {
        std::string line; // "<function>: <message>"
        std::function<void()> run;
    };
    // The name before the colon is that of the function that writes the line, which need not be
    // the one called: a name that is too long is logged by the length check, and a move onto
    // itself by GetMoveItemState. The last row shows that an unknown folder is an error even with
    // an empty list of letters.
    const std::vector<Case> cases = {
        {"CreateMailFolder: Child folder name is not defined", [&] { store_->CreateMailFolder(nullptr, ""); }},
        {"CreateMailFolder: Child folder name not trimmed", [&] { store_->CreateMailFolder(nullptr, " a"); }},
        {"IsFolderNameLengthExceeded: The length of the folder name: " + Repeat("x", 51) + " exceeds the allowed value",
         [&] { store_->CreateMailFolder(nullptr, Repeat("x", 51)); }},
        {"RemoveMailFolder: Failed to remove root folder with id '" + std::to_string(inbox_) + "' from DB",
         [&] { store_->RemoveMailFolder(inbox_); }},
        {"ClearMailFolder: Attempt to clear audit folder detected", [&] { store_->ClearMailFolder(audit_); }},
        {"RenameMailFolder: Attempt to rename preset root folder detected",
         [&] { store_->RenameMailFolder(inbox_, "Mail"); }},
        {"GetMoveItemState: Data is already in destination folder(id=" + std::to_string(inbox_) + ")",
         [&] { store_->MoveMailFolder(inbox_, inbox_); }},
        {"GetAttachment: Failed to get attachment with id '77'", [&] { store_->GetAttachment(77); }},
        {"AddAttachmentToLetter: Letter is not created", [&] { store_->AddAttachmentToLetter(1, 0); }},
        {"SaveLettersToFolder: Failed to save letters to folder with id '999'",
         [&] { store_->SaveLettersToFolder({}, 999); }},
    };
    for (const auto& c : cases) {
        // Created anew before each run, so the counts below cover this row only.
        cvtest::LogTail tail;
        c.run();
        // Any file of the store: "db_storage.cpp:", "db_storage_folders.cpp:", ...
        EXPECT_EQ(tail.Count("ERROR", std::string(" db_storage")), tail.Count("ERROR", c.line)) << c.line;
        // The comparison above would also hold with no line at all, 0 against 0. Together the two
        // checks demand exactly one error line from the store, and that it is the expected one.
        EXPECT_EQ(tail.Count("ERROR", c.line), 1u) << c.line;
    }
}

// A parent chain damaged into a loop must not make loading or creating run away.
TEST_F(FolderLogTest, LoopInTheParentChainIsBounded)
{
    // B starts out below A; the update then puts A below B, so neither chain of parents reaches a
    // root any more.
    const uint32_t a = Folder(0, "A");
    const uint32_t b = Folder(a, "B");
    {
        // The loop is written straight into the database through a second connection, since the
        // store refuses to move a folder into its own child. The block closes that connection
        // before the store is used again.
        SQLite::Database db((work_.path() / "cv.db").string(), SQLite::OPEN_READWRITE);
        db.exec("UPDATE folders SET parent_id = " + std::to_string(b) + " WHERE id = " + std::to_string(a));
    }
    EXPECT_TRUE(store_->GetMailFolder(a, true));
    // A has a parent now, so it is no longer a root, and only the five predefined ones are listed.
    EXPECT_EQ(store_->GetMailFolders().size(), 5u);
    // Climbing from B never ends at a root, so the depth limit stops it and the folder is refused
    // as too deep.
    EXPECT_EQ(store_->CreateMailFolder(store_->GetMailFolder(b, false), "C").second, MAX_SUPPORTED_DEPTH_FOR_TREE);
    // Removal has to cope with the loop too: it ends, and takes B along with A.
    EXPECT_TRUE(store_->RemoveMailFolder(a).first);
    EXPECT_FALSE(store_->GetMailFolder(b, false));
}

} // namespace
} // namespace storetest
