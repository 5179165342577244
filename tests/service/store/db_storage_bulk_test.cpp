/*
 * Checks how saves grouped into one commit behave in a store kept in an SQLite file. The tests
 * write through the store and then read cv.db through separate connections, which see only
 * committed data, so a difference between the two views shows what is still pending. BeginBulk
 * opens a group, CommitBulk writes it out and stays in the mode, and EndBulk writes the last group
 * and leaves the mode. The cases then disturb this cycle with a failing save, a store closed early
 * and a killed process, and compare the store's counts and pages with plain SQL.
 */
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "db_storage_test_util.h"

namespace storetest {
namespace {

class BulkTest : public StoreTest {
protected:
    // Null if the store is of another class, so the tests assert the result before they use it.
    // The pointer shares ownership: while a copy is held, resetting store_ alone does not close
    // the store.
    std::shared_ptr<cv::DbStorage> Db() { return std::dynamic_pointer_cast<cv::DbStorage>(store_); }

    // Runs on its own read-only connection, so it judges the file as committed. SQLite answers
    // with a single row "ok" for a sound database; an empty string means that no row came back.
    std::string IntegrityCheck()
    {
        SQLite::Database db((work_.path() / "cv.db").string(), SQLite::OPEN_READONLY);
        SQLite::Statement stmt(db, "PRAGMA integrity_check;");
        return stmt.executeStep() ? stmt.getColumn(0).getString() : std::string();
    }
};

TEST_F(BulkTest, GroupIsSeenByOthersAndAnnouncedOnlyOnceCommitted)
{
    auto db = Db();
    ASSERT_TRUE(db);
    Settle();
    ASSERT_TRUE(db->BeginBulk());
    EXPECT_TRUE(db->IsBulk());
    const uint32_t first = SaveNew(LETTER_INCOMING, inbox_, "first", "alpha");
    const uint32_t second = SaveNew(LETTER_OUTGOING, outbox_, "second", "beta");
    // Another connection (the service's) still sees the store as it was.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM letters"), 0);
    EXPECT_EQ(store_->GetLettersCount(), 2u); // this connection sees its own group

    // The commit ends the group but not the mode. The third letter therefore falls into a new
    // group, and the other connection goes on counting 2 until EndBulk makes it 3.
    ASSERT_TRUE(db->CommitBulk());
    EXPECT_TRUE(db->IsBulk());
    EXPECT_EQ(Count("SELECT COUNT(*) FROM letters"), 2);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM letters_search"), 2);
    const uint32_t third = SaveNew(LETTER_INCOMING, inbox_, "third", "gamma");
    EXPECT_EQ(Count("SELECT COUNT(*) FROM letters"), 2);
    ASSERT_TRUE(db->EndBulk());
    EXPECT_FALSE(db->IsBulk());
    // Outside the mode there is no group to end, and the call reports that with false.
    EXPECT_FALSE(db->EndBulk());
    EXPECT_EQ(Count("SELECT COUNT(*) FROM letters"), 3);

    // One event for each saved letter, in the order of the saves, across both groups: two from the
    // commit and one from the end of the mode.
    const std::vector<std::pair<int, uint32_t>> expected{
        {NEW_LETTER, first}, {NEW_LETTER, second}, {NEW_LETTER, third}};
    EXPECT_EQ(EventsUntilMarker(), expected);
    // Out of the bulk mode every save commits on its own again.
    SaveNew(LETTER_INCOMING, inbox_, "fourth", "delta");
    EXPECT_EQ(Count("SELECT COUNT(*) FROM letters"), 4);
    EXPECT_EQ(IntegrityCheck(), "ok");
}

// A failing save must undo its own writes without taking the group with it: the letters saved
// before and after it in the same group still have to be committed.
TEST_F(BulkTest, FailedSaveInsideAGroupLeavesNothingOfItself)
{
    struct Case {
        const char* situation;
        std::function<void(const LetterPtr&)> spoil;
    };
    const std::vector<Case> cases{
        // Fails after its row, search row and receipts were written.
        {"attachment not in the store", [](const LetterPtr& l) { l->SetAttachmentIds({987654}); }},
        // Fails before anything is written: no encryption without a manager.
        {"encryption impossible", [](const LetterPtr& l) { l->AddFlags(Encrypted); }},
    };
    auto db = Db();
    ASSERT_TRUE(db);
    for (const auto& c : cases) {
        // The store is shared by the cases, so the counts are taken anew for each one: the first
        // goes from 0 letters to 2, the second from 2 to 4.
        const int64_t letters = Count("SELECT COUNT(*) FROM letters");
        const int64_t receipts = Count("SELECT COUNT(*) FROM envelopes");
        Settle();
        ASSERT_TRUE(db->BeginBulk()) << c.situation;
        const uint32_t before = SaveNew(LETTER_INCOMING, inbox_, "before", "kept");
        auto bad = MakeLetter(LETTER_OUTGOING_DRAFT, drafts_, "bad", "dropped");
        bad->AddReceiver(cv::LetterReceiver(kPeer, RECEIVER_TO));
        c.spoil(bad);
        EXPECT_FALSE(store_->SaveLetter(bad, false)) << c.situation;
        // The object must not keep the id of a row that was undone, or a later save could take it
        // for a stored letter.
        EXPECT_EQ(bad->GetId(), 0u) << c.situation;
        const uint32_t after = SaveNew(LETTER_INCOMING, inbox_, "after", "kept");
        ASSERT_TRUE(db->EndBulk()) << c.situation;

        EXPECT_EQ(Count("SELECT COUNT(*) FROM letters"), letters + 2) << c.situation;
        EXPECT_EQ(Count("SELECT COUNT(*) FROM letters WHERE subject = 'bad'"), 0) << c.situation;
        EXPECT_EQ(Count("SELECT COUNT(*) FROM letters_search WHERE subject = 'bad'"), 0) << c.situation;
        // The spoiled draft is the only letter here given a receiver, so a count above the earlier
        // one would be a receipt left behind by it.
        EXPECT_EQ(Count("SELECT COUNT(*) FROM envelopes"), receipts) << c.situation;
        const std::vector<std::pair<int, uint32_t>> expected{{NEW_LETTER, before}, {NEW_LETTER, after}};
        EXPECT_EQ(EventsUntilMarker(), expected) << c.situation;
        EXPECT_EQ(IntegrityCheck(), "ok") << c.situation;
    }
}

TEST_F(BulkTest, GroupCanNotStartInsideAnotherOperationAndStartsOnce)
{
    auto db = Db();
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->BeginBulk());
    // One EndBulk below is enough to leave the mode although BeginBulk was called twice: the calls
    // are not counted.
    EXPECT_TRUE(db->BeginBulk()); // already in the mode: one group, not a nested one
    SaveNew(LETTER_INCOMING, inbox_);
    ASSERT_TRUE(db->EndBulk());
    EXPECT_FALSE(db->IsBulk());
    EXPECT_FALSE(db->CommitBulk());
    EXPECT_EQ(Count("SELECT COUNT(*) FROM letters"), 1);
}

TEST_F(BulkTest, StoreClosedInTheModeCommitsItsGroup)
{
    auto db = Db();
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->BeginBulk());
    SaveNew(LETTER_INCOMING, inbox_);
    // The fixture is the event handler, so it is taken off while the store still exists. Both
    // shared pointers must then go, since the store closes, and commits its open group, only when
    // the last owner is gone.
    store_->DelEventHandler(this);
    db.reset();
    store_.reset();
    EXPECT_EQ(Count("SELECT COUNT(*) FROM letters"), 1);
    EXPECT_EQ(IntegrityCheck(), "ok");
}

// The folder counts and first pages the list reads equal the folder walked by plain statements,
// after saves in and out of the bulk mode, reads, moves and a cleared folder.
TEST_F(BulkTest, FolderCountsAndPagesFollowTheSaves)
{
    auto db = Db();
    ASSERT_TRUE(db);
    // Compares 2 folders, 4 filters and 2 orders, 16 combinations a call. The expected values are
    // read from the file at that moment, so the lambda can be called after any step without
    // numbers worked out by hand.
    const auto expectLists = [&](const std::string& what) {
        for (uint32_t folder : {inbox_, trash_}) {
            for (uint32_t filterBy : {0u, 1u, 2u, 3u}) {
                for (uint32_t orderBy : {0u, 16u}) {
                    SCOPED_TRACE(fmt::format("{}: folder {} filter {} order {}", what, folder, filterBy, orderBy));
                    std::string where = fmt::format(" FROM letters WHERE folder_id = {}", folder);
                    // filterBy is a set of bits: 2 keeps letters with attachments, 1 keeps two
                    // letter types, and 3 asks for both at once.
                    if ((filterBy & 2) != 0) {
                        where += " AND id IN ( SELECT letter_id FROM attachments )";
                    }
                    if ((filterBy & 1) != 0) {
                        where += " AND type IN ( 1, 6 )";
                    }
                    auto filter = std::make_shared<cv::LettersFilter>();
                    filter->cache = true;
                    filter->folderId = folder;
                    filter->filterBy = filterBy;
                    filter->orderBy = static_cast<decltype(filter->orderBy)>(orderBy);
                    filter->order = static_cast<decltype(filter->order)>(1);
                    EXPECT_EQ(static_cast<int64_t>(store_->GetLettersCount(filter)), Count("SELECT COUNT(*)" + where));
                    std::vector<int64_t> expected;
                    SQLite::Database file((work_.path() / "cv.db").string(), SQLite::OPEN_READONLY);
                    // The id settles ties. Twelve letters with two senders share each name six
                    // times, and without a second key SQLite could return equal rows in any order.
                    // DESC matches the order value 1 set in the filter.
                    SQLite::Statement stmt(file, "SELECT letters.id" + where +
                                                     (orderBy == 0 ? " ORDER BY creation_date DESC, id DESC"
                                                                   : " ORDER BY ( SELECT name FROM contacts WHERE id ="
                                                                     " sender_id ) DESC, id DESC") +
                                                     " LIMIT 3");
                    while (stmt.executeStep()) {
                        expected.push_back(stmt.getColumn(0).getInt64());
                    }
                    std::vector<int64_t> listed;
                    for (const auto& letter : store_->GetLetters(filter, cv::LettersPack{0, 3})) {
                        listed.push_back(letter->GetId());
                    }
                    EXPECT_EQ(listed, expected);
                }
            }
        }
    };

    ASSERT_TRUE(db->BeginBulk());
    std::vector<uint32_t> ids;
    // The remainders make the filters overlap: letters 0, 3, 6 and 9 are unread, 0, 4 and 8 have
    // an attachment, and only 0 is both. Senders alternate, six letters each.
    for (int i = 0; i < 12; ++i) {
        auto letter = MakeLetter(i % 3 == 0 ? LETTER_INCOMING_UNREAD : LETTER_INCOMING, inbox_,
                                 fmt::format("Письмо {}", i), "Текст", i % 2 == 0 ? kSelf : kPeer);
        if (i % 4 == 0) {
            // The attachment is stored first because the letter refers to it by id, and a letter
            // naming an unknown id is not saved.
            letter->SetAttachmentIds({StoredAttachment(fmt::format("a{}.txt", i), "aaa")->GetId()});
        }
        ASSERT_TRUE(store_->SaveLetter(letter, false));
        ids.push_back(letter->GetId());
    }
    ASSERT_TRUE(db->EndBulk());
    expectLists("after the bulk group");

    // One letter becomes read and another unread, so the unread ones change from 0, 3, 6, 9 to 3,
    // 4, 6, 9. The count stays at 4, and only the pages show whether the change was followed.
    auto read = store_->GetLetter(ids[0]);
    ASSERT_TRUE(read);
    read->MarkAsRead(true);
    ASSERT_TRUE(store_->SaveLetter(read, false));
    auto unread = store_->GetLetter(ids[4]);
    ASSERT_TRUE(unread);
    unread->MarkAsRead(false);
    ASSERT_TRUE(store_->SaveLetter(unread, false));
    expectLists("after reads");

    // Takes two unread letters and two with attachments out of the inbox, so the filtered lists of
    // both folders change, not just the totals: 9 letters stay and 3 arrive.
    ASSERT_TRUE(store_->SaveLettersToFolder({ids[3], ids[4], ids[8]}, trash_));
    expectLists("after a move");

    const auto [ok, result] = store_->ClearMailFolder(trash_);
    EXPECT_TRUE(ok);
    EXPECT_EQ(result, NO_ERROR_CLEAR_ITEM);
    expectLists("after the folder was cleared");
}

// A process killed at any moment keeps every commit made before; the group open at that moment
// is gone as a whole.
TEST(StoreCrashTest, KilledProcessKeepsWhatWasCommitted)
{
    struct Case {
        const char* situation;
        bool bulk;
        int committed;
        int uncommitted;
    };
    const std::vector<Case> cases{
        {"single saves", false, 3, 0},
        {"bulk: committed group and an open one", true, 3, 2},
        {"bulk: only an open group", true, 0, 4},
    };
    for (const auto& c : cases) {
        cvtest::TempDir dir("crash");
        // The child opens its store after the fork, because an SQLite connection must not be
        // carried into another process.
        const pid_t pid = ::fork();
        ASSERT_NE(pid, -1);
        if (pid == 0) {
            auto store = cv::CreateDbStorage(dir.str(), nullptr);
            auto db = std::dynamic_pointer_cast<cv::DbStorage>(store);
            auto save = [&](int i) {
                auto letter = std::make_shared<Letter>(LETTER_INCOMING, kDate, std::to_string(i), "s", "text", kSelf);
                letter->SetFolderId(store->GetRootMailFolderId(INBOX_FOLDER));
                // The child leaves with _exit and a code of its own for each failed step. A failed
                // assertion would only return from the test body and let the child run on as a
                // second copy of the test program.
                if (!store->SaveLetter(letter, false)) ::_exit(2);
            };
            if (c.bulk && !db->BeginBulk()) ::_exit(3);
            for (int i = 0; i < c.committed; ++i) save(i);
            // In the third case nothing has been saved yet, so committing an empty group must
            // succeed too.
            if (c.bulk && !db->CommitBulk()) ::_exit(4);
            // These saves stay in the open group in the bulk cases. SIGKILL cannot be caught, so
            // no destructor runs; a normal close would commit the group and hide what is tested.
            for (int i = 0; i < c.uncommitted; ++i) save(100 + i);
            ::kill(::getpid(), SIGKILL);
            ::_exit(5);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // A child that stopped at a failed step exited by itself and was not signalled, so its
        // code is printed to tell which step it was.
        ASSERT_TRUE(WIFSIGNALED(status)) << c.situation << " exit " << WEXITSTATUS(status);
        EXPECT_EQ(WTERMSIG(status), SIGKILL) << c.situation;

        // The store is opened before the read-only connection, so that SQLite can first recover
        // what the killed process left in the directory.
        auto store = cv::CreateDbStorage(dir.str(), nullptr);
        EXPECT_EQ(store->GetLettersCount(), static_cast<uint64_t>(c.committed)) << c.situation;
        SQLite::Database db((dir.path() / "cv.db").string(), SQLite::OPEN_READONLY);
        SQLite::Statement check(db, "PRAGMA integrity_check;");
        ASSERT_TRUE(check.executeStep());
        EXPECT_EQ(check.getColumn(0).getString(), "ok") << c.situation;
        // The search rows must match the letters, so neither table may keep a part of the lost
        // group.
        SQLite::Statement search(db, "SELECT COUNT(*) FROM letters_search;");
        ASSERT_TRUE(search.executeStep());
        EXPECT_EQ(search.getColumn(0).getInt64(), c.committed) << c.situation;
    }
}

} // namespace
} // namespace storetest
