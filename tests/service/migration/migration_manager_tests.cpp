// The migration manager, its state rules and its stages, run from real old-edition directories
// into a real mail store.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <stdexcept>

#include "migration/message_migration_helper.h"
#include "migration/migration_stages.h"
#include "migration/migration_state_controller.h"
#include "migration_store_util.h"
#include "pipe_release.h"

namespace cv::mtest {
namespace {

// Checks the migration at three levels: the state controller alone on a prepared store, single
// stages with a context made by hand, and whole runs through the manager. Each test writes an old
// directory, migrates it into a store in a temporary directory, and then reads the database
// through a separate reader, so what counts is what reached the disk. The stored state ties the
// tests together: 2 marks a started run, 3 a failed or cancelled one that may be repeated, 4 a
// finished one and 5 a store that can't take a migration. A manager needs its stores before it can
// run, and setting the callback prepares the run and drops an earlier cancellation.
class MigrationTest : public ::testing::Test {
protected:
    void SetUp() override { Environment::Get(); }

    // Returns a manager ready to run, with the output store already open and its schema in place.
    // The source of the own contact can be replaced, which lets a test play a service without its
    // own node.
    std::shared_ptr<MigrationManager> Manager(MigrationManager::SelfContactSource self = GetSelfContactFromVpn)
    {
        auto manager = std::make_shared<MigrationManager>(std::move(self));
        manager->SetStorages(std::make_shared<OldVersionStorage>(in_.str()), OpenOutput(out_.path()));
        manager->SetCallback(callback_);
        return manager;
    }

    // Puts one letter (and with it a contact) into the output store.
    void SaveOneLetter(const StoragePtr& store)
    {
        auto letter = std::make_shared<cv::Letter>(corvane_api::LETTER_INCOMING, 1500000000, "1", "s", "t", kPeerNode);
        letter->SetFolderId(store->GetRootMailFolderId(corvane_api::INBOX_FOLDER));
        store->SyncContacts({std::make_shared<Contact>(kPeerNode, "Peer node")});
        // A fatal assertion leaves only this helper, not the calling test, so callers that depend
        // on the letter check the count themselves.
        ASSERT_TRUE(store->SaveLetter(letter, false));
    }

    TempDir in_{"in"};
    TempDir out_{"out"};
    std::shared_ptr<RecordingCallback> callback_ = std::make_shared<RecordingCallback>();
};

// The stored state is looked at before the contents: 4 and 5 are refused whatever the store holds,
// while the lower states go on to the check for emptiness.
TEST_F(MigrationTest, StartStateDependsOnStoredValueAndContents)
{
    // One row gives the stored state and contents before the call, then the answer and the state
    // expected afterwards.
    struct Case {
        int32_t state;
        bool letter;
        bool folder;
        MigrationResult expected;
        int64_t after;
    };
    // An empty store in state 0 to 3 moves to 2. A refusal changes nothing: state 1 with a letter
    // stays 1 and state 3 with a folder stays 3. State 4 with both is still reported as already
    // performed and not as a store that isn't empty.
    const Case cases[] = {
        {1, false, false, corvane_api::MIGRATION_SUCCESS, 2},
        {0, false, false, corvane_api::MIGRATION_SUCCESS, 2},
        {2, false, false, corvane_api::MIGRATION_SUCCESS, 2},
        {3, false, false, corvane_api::MIGRATION_SUCCESS, 2},
        {4, false, false, corvane_api::MIGRATION_IS_ALREADY_PERFORMED, 4},
        {5, false, false, corvane_api::MIGRATION_CAN_NOT_BE_PERFORMED, 5},
        {1, true, false, corvane_api::OUTPUT_STORAGE_IS_NOT_EMPTY, 1},
        {3, false, true, corvane_api::OUTPUT_STORAGE_IS_NOT_EMPTY, 3},
        {4, true, true, corvane_api::MIGRATION_IS_ALREADY_PERFORMED, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("state {} letter {} folder {}", c.state, c.letter, c.folder));
        TempDir dir("state");
        auto store = OpenOutput(dir.path());
        ASSERT_TRUE(store->UpdateParameter(kMigrationStateKey, c.state));
        if (c.letter) SaveOneLetter(store);
        if (c.folder) {
            auto [folder, code] = store->CreateMailFolder(std::make_shared<MailFolder>(0), "Мои");
            ASSERT_TRUE(folder) << code;
        }
        EXPECT_EQ(MigrationStateController(store).PrepareStartState(), c.expected);
        // Read by path while the store is still open, which shows that the new state was written
        // to the database and not just kept in memory.
        EXPECT_EQ(StoreFile(dir.path()).Param(kMigrationStateKey), c.after);
    }
}

// Goes through result codes one by one, each on a store that is marked as started and holds a
// letter, a folder and an attachment file, to see which results wipe the store and which state
// they leave.
TEST_F(MigrationTest, FinalStateClearsTheStoreAfterFailures)
{
    struct Case {
        MigrationResult result;
        bool cleared;
        int64_t state;
    };
    // Three groups are kept apart. Success and the refusals must never delete a user's mail; the
    // two refusals that come from the stored state don't touch that state either, so the 2 set
    // below remains. The code 100 stands for a value outside the known results: it marks the run
    // as failed but clears nothing.
    std::vector<Case> cases{{corvane_api::MIGRATION_SUCCESS, false, 4},
                            {corvane_api::MIGRATION_IS_ALREADY_PERFORMED, false, 2},
                            {corvane_api::MIGRATION_CAN_NOT_BE_PERFORMED, false, 2},
                            {corvane_api::OUTPUT_STORAGE_IS_NOT_EMPTY, false, 5},
                            {corvane_api::MISSING_ARGUMENT, false, 3},
                            {corvane_api::OUTPUT_STORAGE_CLEARING_FAILED, false, 3},
                            {corvane_api::MIGRATION_IS_RUNNING_NOW, false, 3},
                            {corvane_api::UNKNOWN_ERROR, true, 3},
                            {static_cast<MigrationResult>(100), false, 3}};
    // The rest are failures in the middle of a run, among them 23 for cancellation. What such a
    // run wrote is incomplete, so it is removed and state 3 allows another attempt.
    for (int code : {3, 4, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 23}) {
        cases.push_back({static_cast<MigrationResult>(code), true, 3});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.result));
        TempDir dir("final");
        auto store = OpenOutput(dir.path());
        ASSERT_TRUE(store->UpdateParameter(kMigrationStateKey, 2));
        SaveOneLetter(store);
        auto [folder, code] = store->CreateMailFolder(std::make_shared<MailFolder>(0), "Мои");
        ASSERT_TRUE(folder) << code;
        // Written straight to disk and not recorded in the database, so its removal shows that the
        // whole directory is deleted and not just the files the store knows of.
        WriteFile(dir / "attachments" / "body1", "text");
        MigrationStateController(store).UpdateFinalState(c.result);
        StoreFile file(dir.path());
        EXPECT_EQ(file.Param(kMigrationStateKey), c.state);
        EXPECT_EQ(file.Letters(), c.cleared ? 0 : 1);
        EXPECT_EQ(file.UserFolders(), c.cleared ? 0 : 1);
        EXPECT_EQ(fs::exists(dir / "attachments"), !c.cleared);
        // Contacts and the predefined roots stay.
        EXPECT_EQ(file.Int("SELECT COUNT(*) FROM contacts"), 1);
        // The five predefined roots have the types 0 to 4 and no parent. The bound on the type
        // leaves out a user's top-level folder, which has type 5.
        EXPECT_EQ(file.Int("SELECT COUNT(*) FROM folders WHERE parent_id IS NULL AND type < 5"), 5);
    }
}

// Uses the same filled store as the test of final states, but asks for the clean-up that follows
// when the process died before it could write a final state.
TEST_F(MigrationTest, RunCutShortWithItsProcessIsClearedAtStartUp)
{
    // Only a run still marked as started is undone; every other state keeps the store.
    struct Case {
        int64_t state;
        bool recovered;
        int64_t after;
    };
    // Only state 2 means that nobody wrote an ending. It becomes 3, the same state as after a
    // failure that was handled, so the next start treats both alike.
    const Case cases[] = {{0, false, 0}, {1, false, 1}, {2, true, 3}, {3, false, 3}, {4, false, 4}, {5, false, 5}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        TempDir dir("interrupted");
        auto store = OpenOutput(dir.path());
        ASSERT_TRUE(store->UpdateParameter(kMigrationStateKey, c.state));
        SaveOneLetter(store);
        auto [folder, code] = store->CreateMailFolder(std::make_shared<MailFolder>(0), "Мои");
        ASSERT_TRUE(folder) << code;
        WriteFile(dir / "attachments" / "body1", "text");
        EXPECT_EQ(MigrationStateController(store).RecoverInterruptedRun(), c.recovered);
        StoreFile file(dir.path());
        EXPECT_EQ(file.Param(kMigrationStateKey), c.after);
        EXPECT_EQ(file.Letters(), c.recovered ? 0 : 1);
        EXPECT_EQ(file.UserFolders(), c.recovered ? 0 : 1);
        // A finished or never started store must keep its attachment files, so the check is on the
        // file itself and not only on the directory.
        EXPECT_EQ(fs::exists(dir / "attachments" / "body1"), !c.recovered);
        if (c.recovered) {
            // The run may start again.
            EXPECT_EQ(MigrationStateController(store).PrepareStartState(), corvane_api::MIGRATION_SUCCESS);
        }
    }
}

// The four counts have the same type, so a swapped argument would compile; the order is migrated,
// drafts, encrypted, omitted folders.
void ExpectStatistics(const StoreFile& file, int64_t total, int64_t drafts, int64_t encrypted, int64_t omitted)
{
    EXPECT_EQ(file.Param(kStatsTotalLettersKey), total);
    EXPECT_EQ(file.Param(kStatsDraftsKey), drafts);
    EXPECT_EQ(file.Param(kStatsEncryptedSkippedKey), encrypted);
    EXPECT_EQ(file.Param(kStatsSkippedFromOmittedFoldersKey), omitted);
}

// Covers a complete run from end to end: the order of the reports, the counts in the store, the
// untouched input, and what happens when the same manager is asked again.
TEST_F(MigrationTest, GeneratedStoreMigratesThenFurtherRunsAreRefused)
{
    const auto expected = test::GenerateOldStorage({in_.str(), 400, 11});
    // Taken before the run and compared after it, to show that the migration leaves the old
    // directory as it found it.
    const auto before = Snapshot(in_.path());
    auto manager = Manager();
    EXPECT_EQ(manager->Run(), corvane_api::MIGRATION_SUCCESS);

    const auto calls = callback_->Calls();
    // The expected list holds starts, totals and finishes but no progress, which the recorder
    // keeps apart and LastProgress returns. Stage 0 announces the sum of the three inputs, stages
    // 1 and 2 announce no total, and stages 3 to 5 announce their own. Each stage closes with
    // result 0 before the next one opens.
    std::vector<std::string> expectedCalls{"start"};
    for (int tag = 0; tag <= 5; ++tag) {
        expectedCalls.push_back(fmt::format("stage {}", tag));
        if (tag == 0) {
            expectedCalls.push_back(
                fmt::format("total 0 {}", expected.inputLetters + expected.inputAttachments + expected.inputReceipts));
        }
        if (tag >= 3) {
            const uint64_t total = tag == 3   ? expected.inputLetters
                                   : tag == 4 ? expected.inputAttachments
                                              : expected.inputReceipts;
            expectedCalls.push_back(fmt::format("total {} {}", tag, total));
        }
        expectedCalls.push_back(fmt::format("stage {} done 0", tag));
    }
    expectedCalls.push_back("finish 0");
    EXPECT_EQ(calls, expectedCalls);
    // The count must end exactly at the total, for example 400/400 for 400 input letters, with
    // skipped letters counted as handled too.
    EXPECT_EQ(callback_->LastProgress(3), fmt::format("{0}/{0}", expected.inputLetters));

    StoreFile file(out_.path());
    EXPECT_EQ(file.Check(), "ok");
    EXPECT_EQ(file.Param(kMigrationStateKey), 4);
    ExpectStatistics(file, expected.totalLetters, expected.drafts, expected.encryptedSkipped,
                     expected.skippedFromOmittedFolders);
    EXPECT_EQ(file.Letters(), expected.totalLetters);
    EXPECT_EQ(file.Int("SELECT COUNT(*) FROM envelopes"), static_cast<int64_t>(expected.receipts));
    EXPECT_EQ(file.Int("SELECT COUNT(*) FROM attachments"), static_cast<int64_t>(expected.attachments));
    // Compared before the refused runs, so it speaks for the run that really read the whole input.
    EXPECT_EQ(Snapshot(in_.path()), before);

    // Refused runs keep the state and the statistics of the run that happened.
    for (int i = 0; i < 2; ++i) {
        // A refused run does no counting, so it must not overwrite the statistics with zeros.
        EXPECT_EQ(manager->Run(), corvane_api::MIGRATION_IS_ALREADY_PERFORMED);
        EXPECT_EQ(file.Param(kMigrationStateKey), 4);
        ExpectStatistics(file, expected.totalLetters, expected.drafts, expected.encryptedSkipped,
                         expected.skippedFromOmittedFolders);
        EXPECT_EQ(file.Letters(), expected.totalLetters);
    }
    EXPECT_EQ(callback_->Calls().back(), "finish 5");
}

// The first refusal comes from the contents and moves the state to 5; the second comes from that
// state alone. After that the store stays closed to the migration without its contents being
// looked at again.
TEST_F(MigrationTest, StoreWithALetterIsRefusedThenMarkedImpossible)
{
    test::GenerateOldStorage({in_.str(), 20, 2});
    auto manager = Manager();
    {
        // The manager has already opened this store, so the letter arrives over a second
        // connection, which the block closes before the run.
        auto store = OpenOutput(out_.path());
        SaveOneLetter(store);
        // A made-up count that no run here could produce; finding 77 at the end shows that refused
        // runs leave the statistics alone.
        store->UpdateParameter(kStatsTotalLettersKey, 77);
    }
    StoreFile file(out_.path());
    EXPECT_EQ(manager->Run(), corvane_api::OUTPUT_STORAGE_IS_NOT_EMPTY);
    EXPECT_EQ(file.Param(kMigrationStateKey), 5);
    EXPECT_EQ(manager->Run(), corvane_api::MIGRATION_CAN_NOT_BE_PERFORMED);
    EXPECT_EQ(file.Param(kMigrationStateKey), 5);
    EXPECT_EQ(file.Letters(), 1);
    EXPECT_EQ(file.Param(kStatsTotalLettersKey), 77);
    // Refused runs report a start and a finish with no stage in between. The codes 7 and 6 are the
    // two results returned above.
    EXPECT_EQ(callback_->Calls(), (std::vector<std::string>{"start", "finish 7", "start", "finish 6"}));
}

// Cancels from inside a progress report, on the run's own thread, so the place where the run stops
// is the same every time.
TEST_F(MigrationTest, CancelledRunClearsTheStoreAndCanBeRunAgain)
{
    const auto expected = test::GenerateOldStorage({in_.str(), 300, 5});
    auto manager = Manager();
    callback_->onProgress = [&](uint32_t tag, uint32_t done) {
        if (tag == 4 && done == 50) manager->Cancel();
    };
    EXPECT_EQ(manager->Run(), corvane_api::MIGRATION_CANCELLED);
    // The flag set at 50 is seen only when the next attachment is taken up, and that one is still
    // counted, hence 51.
    EXPECT_EQ(callback_->LastProgress(4), fmt::format("51/{}", expected.inputAttachments));
    EXPECT_EQ(callback_->Calls().back(), "finish 23");
    StoreFile file(out_.path());
    EXPECT_EQ(file.Check(), "ok");
    EXPECT_EQ(file.Param(kMigrationStateKey), 3);
    EXPECT_EQ(file.Letters(), 0);
    EXPECT_EQ(file.UserFolders(), 0);
    EXPECT_FALSE(fs::exists(out_ / "attachments"));
    // The statistics count what was done before the stop.
    ExpectStatistics(file, expected.totalLetters, expected.drafts, expected.encryptedSkipped,
                     expected.skippedFromOmittedFolders);

    callback_->onProgress = nullptr;
    // Setting the callback again drops the cancellation and prepares the next run. The manager
    // keeps the stores it already has, and the state 3 lets it start.
    manager->SetCallback(callback_);
    EXPECT_EQ(manager->Run(), corvane_api::MIGRATION_SUCCESS);
    EXPECT_EQ(file.Letters(), expected.totalLetters);
    EXPECT_EQ(file.Param(kMigrationStateKey), 4);
    EXPECT_EQ(file.Check(), "ok");
}

// A run cut short after its letters were saved (their search rows waiting for the receipts)
// must not leave the store holding back the rows of the letters that come later.
TEST_F(MigrationTest, LettersSavedAfterACancelledRunAreSearchable)
{
    test::GenerateOldStorage({in_.str(), 300, 5});
    auto manager = std::make_shared<MigrationManager>(GetSelfContactFromVpn);
    // Opened here and not by the helper, because the test needs the very store object that the
    // manager runs on. A store opened anew would not show whether the cancelled run left that
    // object holding back search rows.
    const auto store = OpenOutput(out_.path());
    manager->SetStorages(std::make_shared<OldVersionStorage>(in_.str()), store);
    manager->SetCallback(callback_);
    callback_->onProgress = [&](uint32_t tag, uint32_t done) {
        if (tag == 4 && done == 50) manager->Cancel();
    };
    ASSERT_EQ(manager->Run(), corvane_api::MIGRATION_CANCELLED);
    SaveOneLetter(store);
    StoreFile file(out_.path());
    ASSERT_EQ(file.Letters(), 1);
    // The store has exactly one letter at this point, so the inner query yields a single id, and a
    // count of 1 means that its search row was written at once.
    EXPECT_EQ(file.Int("SELECT COUNT(*) FROM letters_search WHERE rowid = ( SELECT id FROM letters )"), 1);
}

// The lifetime of the cancel flag: it is raised once, dropped when a run is prepared and dropped
// again when the run it stopped has ended.
TEST_F(MigrationTest, CancelFlagIsSetOnceAndDroppedWhenTheNextRunIsPrepared)
{
    test::GenerateOldStorage({in_.str(), 10, 5});
    auto manager = Manager();
    // True means that this call raised the flag; false means that it was already up.
    EXPECT_TRUE(manager->Cancel());
    EXPECT_FALSE(manager->Cancel());
    // Without this call the flag raised above would stop the run that follows.
    manager->SetCallback(callback_);
    EXPECT_EQ(manager->Run(), corvane_api::MIGRATION_SUCCESS);
    // A cancellation that comes after the run was prepared stops it at the first item.
    TempDir other("out2");
    manager->SetStorages(std::make_shared<OldVersionStorage>(in_.str()), OpenOutput(other.path()));
    auto second = std::make_shared<RecordingCallback>();
    manager->SetCallback(second);
    // The order matters: the callback is set first and the cancellation comes after, so no
    // preparation lies between it and the run.
    EXPECT_TRUE(manager->Cancel());
    EXPECT_EQ(manager->Run(), corvane_api::MIGRATION_CANCELLED);
    // Stage 0 stops before it reports a single item, so a cancellation made in advance costs no
    // pass over the input.
    EXPECT_EQ(second->ProgressCount(0), 0u);
    EXPECT_EQ(second->Calls().back(), "finish 23");
    EXPECT_EQ(StoreFile(other.path()).Param(kMigrationStateKey), 3);
    // The flag does not outlive the run it stopped.
    EXPECT_TRUE(manager->Cancel());
}

// The exception starts in the progress hook, deep inside a stage. The run has to do its usual
// clean-up and report a finish before it lets the exception through to the caller.
TEST_F(MigrationTest, RunEndedByAnExceptionClearsTheStoreAndPassesTheException)
{
    const auto expected = test::GenerateOldStorage({in_.str(), 200, 9});
    auto manager = Manager();
    callback_->onProgress = [](uint32_t tag, uint32_t done) {
        // Thrown in the attachment stage, after letters and folders were already saved, so there
        // is something to clear.
        if (tag == 4 && done == 10) throw std::runtime_error("reporter broke");
    };
    EXPECT_THROW(manager->Run(), std::runtime_error);
    // 255 is reported because no result code exists for a run that left by an exception; listeners
    // still get their finish.
    EXPECT_EQ(callback_->Calls().back(), "finish 255");
    StoreFile file(out_.path());
    EXPECT_EQ(file.Param(kMigrationStateKey), 3);
    EXPECT_EQ(file.Letters(), 0);
    EXPECT_EQ(file.UserFolders(), 0);
    EXPECT_EQ(file.Check(), "ok");

    callback_->onProgress = nullptr;
    manager->SetCallback(callback_);
    // The manager and its stores must be usable after the exception, with no transaction or flag
    // left over from the broken run.
    EXPECT_EQ(manager->Run(), corvane_api::MIGRATION_SUCCESS);
    EXPECT_EQ(file.Letters(), expected.totalLetters);
}

// The own contact is needed before the first write. Without it the contact stage fails, and not
// even the contacts from the old letters are added.
TEST_F(MigrationTest, NoOwnNodeFailsTheContactStageWithoutWriting)
{
    test::GenerateOldStorage({in_.str(), 30, 4});
    int asked = 0;
    auto manager = Manager([&asked]() -> ContactPtr {
        ++asked;
        return nullptr;
    });
    EXPECT_EQ(manager->Run(), corvane_api::CONTACT_MIGRATION_FAILED);
    EXPECT_EQ(asked, 2); // at construction, and again when the run found none
    StoreFile file(out_.path());
    EXPECT_EQ(file.Param(kMigrationStateKey), 3);
    EXPECT_EQ(file.Int("SELECT COUNT(*) FROM contacts"), 0);
    EXPECT_EQ(file.Letters(), 0);
    EXPECT_EQ(callback_->Calls().back(), "finish 12");
}

// The manager is used without a callback throughout, so each report inside the run has to cope
// with its absence.
TEST_F(MigrationTest, RunWithoutCallbackOrStoresReportsNothing)
{
    test::GenerateOldStorage({in_.str(), 30, 4});
    MigrationManager manager(GetSelfContactFromVpn);
    // The input is checked before the output; with both missing, the input error is the one
    // returned.
    EXPECT_EQ(manager.Run(), corvane_api::INVALID_INPUT_STORAGE);
    EXPECT_FALSE(manager.OpenInputStorage((in_ / "missing").string()));
    EXPECT_TRUE(manager.OpenInputStorage(in_.str()));
    EXPECT_EQ(manager.Run(), corvane_api::INVALID_OUTPUT_STORAGE);
    // A plain file given as the store's directory makes the opening fail, since no database can be
    // created beneath it.
    WriteFile(out_ / "file", "x");
    EXPECT_FALSE(manager.OpenOutputStorage((out_ / "file").string()));
    // A failed opening does not spoil the manager; the next successful one supplies the store for
    // the run.
    EXPECT_TRUE(manager.OpenOutputStorage(out_.str()));
    EXPECT_EQ(manager.Run(), corvane_api::MIGRATION_SUCCESS);
    EXPECT_EQ(StoreFile(out_.path()).Param(kMigrationStateKey), 4);
}

// ---- Contact and folder stages ----

TEST_F(MigrationTest, ContactStageAddsObsoleteContactsAndTheOwnNodeOnce)
{
    // The output already knows A0A and B0B. The letters name B0B, which is known, C0C, which is
    // not, and the own node, so one sender has to be skipped, one added and one treated specially.
    OldDir old(in_.path());
    old.Letter(10, OldDir::kInbox, "a", 0x50, 0x00000B0B);
    old.Letter(11, OldDir::kInbox, "b", 0x50, 0x00000C0C);
    old.Letter(12, OldDir::kOutbox, "c", 0x04, kSelfNode);
    auto output = OpenOutput(out_.path());
    ASSERT_TRUE(
        output->SyncContacts({std::make_shared<Contact>(0x00000A0A, "A"), std::make_shared<Contact>(0x00000B0B, "B")}));
    auto context = std::make_shared<MigrationContext>();
    // The stage takes the own node from the context, which has to be filled before Migrate is
    // called.
    context->self_contact = std::make_shared<Contact>(kSelfNode, kSelfName);
    ContactMigrationStage stage(context);
    EXPECT_EQ(stage.Migrate(std::make_shared<OldVersionStorage>(in_.str()), output), corvane_api::MIGRATION_SUCCESS);

    // Name and removed mark are compared together by id. C0C is known only from an old letter, so
    // it takes the name from there and is marked removed; the own node was a sender too, yet it is
    // added as a live contact under its own name.
    std::map<uint32_t, std::pair<std::string, bool>> contacts;
    for (const auto& c : output->GetContacts()) contacts[c->GetId()] = {c->GetName(), c->IsRemoved()};
    const std::map<uint32_t, std::pair<std::string, bool>> expected{
        {0x0A0A, {"A", false}}, {0x0B0B, {"B", false}}, {0x0C0C, {"Узел", true}}, {kSelfNode, {kSelfName, false}}};
    EXPECT_EQ(contacts, expected);

    // A second pass finds everything known and writes nothing new.
    EXPECT_EQ(stage.Migrate(std::make_shared<OldVersionStorage>(in_.str()), output), corvane_api::MIGRATION_SUCCESS);
    // Still the four from the first pass: A0A, B0B, C0C and the own node.
    EXPECT_EQ(output->GetContacts().size(), 4u);
}

// Flattens the folder tree into sorted lines that can be compared in one go. The type is printed
// only in front of a root, as in 0:Входящие/Проекты/Отчёты. Sorting makes the result independent
// of the order in which the store returns its folders.
std::vector<std::string> FolderPaths(const StoragePtr& store)
{
    std::vector<std::string> paths;
    // Held in a std::function because the lambda calls itself through that name, which a plain
    // auto variable would not allow.
    std::function<void(const MailFolderPtr&, const std::string&)> walk = [&](const MailFolderPtr& f,
                                                                             const std::string& prefix) {
        const std::string path = prefix.empty() ? fmt::format("{}:{}", static_cast<int>(f->GetType()), f->GetName())
                                                : prefix + "/" + f->GetName();
        paths.push_back(path);
        for (const auto& child : f->GetChildren()) walk(child, path);
    };
    for (const auto& root : store->GetMailFolders()) walk(root, "");
    std::sort(paths.begin(), paths.end());
    return paths;
}

// Folders below a predefined root move along with it, a folder directly below the old root becomes
// a top-level user folder, and the import tree is left out with everything in it.
TEST_F(MigrationTest, FolderStageMapsPredefinedRootsAndSkipsTheImportTree)
{
    OldDir old(in_.path());
    old.Writer().AddFolder(20, "Проекты", 0, OldDir::kInbox);
    // The spaces and the tab around the name must be gone in the store, so the expected path ends
    // in plain Отчёты.
    old.Writer().AddFolder(21, "  Отчёты\t", 5, 20); // below the top level the old type does not matter
    old.Writer().AddFolder(22, "Старое", 0, OldDir::kImport);
    old.Writer().AddFolder(23, "Архив", 0, OldDir::kRoot);
    auto output = OpenOutput(out_.path());
    auto context = std::make_shared<MigrationContext>();
    FolderMigrationStage stage(context);
    EXPECT_EQ(stage.Migrate(std::make_shared<OldVersionStorage>(in_.str()), output), corvane_api::MIGRATION_SUCCESS);
    EXPECT_EQ(FolderPaths(output),
              (std::vector<std::string>{"0:Входящие", "0:Входящие/Проекты", "0:Входящие/Проекты/Отчёты",
                                        "1:Отправленные", "2:Удаленные", "3:Аудит", "4:Черновики", "5:Архив"}));
    // The skipped ids are kept so that the letter stage can tell a letter of an omitted folder
    // from one whose folder is unknown: the first is counted and passed over, the second ends the
    // run.
    EXPECT_EQ(context->skipped_folders, (std::unordered_set<uint32_t>{OldDir::kImport, 22}));
    // Eight are the five predefined folders and the new folders 20, 21 and 23; folder 22 is in the
    // skipped set instead.
    EXPECT_EQ(context->folder_map.size(), 8u);
    // The old root has no counterpart in the new store: its children become roots themselves.
    EXPECT_EQ(context->folder_map.count(OldDir::kRoot), 0u);
    EXPECT_EQ(context->folder_map.at(OldDir::kInbox), output->GetRootMailFolderId(corvane_api::INBOX_FOLDER));
}

// Old data may hold more than one root. The type of each decides where it goes: type 2 joins the
// store's inbox, and type 1 becomes a user folder at the top level.
TEST_F(MigrationTest, FolderStageWithSeveralRootsMapsEachByItsType)
{
    OldDir old(in_.path(), false);
    // A root is its own parent.
    old.Writer().AddFolder(1, "Корень", 1, 1);
    old.Writer().AddFolder(2, "Входящие", 2, 2);
    old.Writer().AddFolder(3, "Ещё входящие", 2, 3);
    old.Writer().AddFolder(4, "Папка", 0, 3);
    auto output = OpenOutput(out_.path());
    auto context = std::make_shared<MigrationContext>();
    FolderMigrationStage stage(context);
    EXPECT_EQ(stage.Migrate(std::make_shared<OldVersionStorage>(in_.str()), output), corvane_api::MIGRATION_SUCCESS);
    const auto paths = FolderPaths(output);
    EXPECT_NE(std::find(paths.begin(), paths.end(), "5:Корень"), paths.end());
    EXPECT_NE(std::find(paths.begin(), paths.end(), "0:Входящие/Папка"), paths.end());
    // Folders 2 and 3 both have the old type 2, so they share one inbox in the store. That is why
    // folder 4, which lies in folder 3, shows up directly under Входящие.
    EXPECT_EQ(context->folder_map.at(2), context->folder_map.at(3));
}

// A name that the store refuses fails the whole stage. Leaving the folder out would strand its
// letters, which could then not be placed.
TEST_F(MigrationTest, FolderStageFailsOnNamesTheStoreRefuses)
{
    const std::vector<std::pair<std::string, std::string>> cases{
        {"Отчёт", " Отчёт "},            // duplicates once trimmed
        {"Отчёт", "Отчёт"},              // plain duplicates
        {"Отчёт", "   "},                // nothing left after trimming
        {"Отчёт", std::string(51, 'x')}, // too long
    };
    for (const auto& [first, second] : cases) {
        SCOPED_TRACE(second);
        // Fresh directories for each pair, since folders left from the previous case would cause
        // clashes of their own.
        TempDir in("fin");
        TempDir out("fout");
        {
            // The block closes the old directory's writer before the stage opens the same data for
            // reading.
            OldDir old(in.path());
            old.Writer().AddFolder(30, first, 0, OldDir::kInbox);
            // Both folders lie under the inbox, so they are siblings, and the duplicate check
            // applies to them.
            old.Writer().AddFolder(31, second, 0, OldDir::kInbox);
        }
        auto context = std::make_shared<MigrationContext>();
        FolderMigrationStage stage(context);
        EXPECT_EQ(stage.Migrate(std::make_shared<OldVersionStorage>(in.str()), OpenOutput(out.path())),
                  corvane_api::FOLDER_MIGRATION_FAILED);
    }
}

// The flag is up before any stage begins. Each one must notice it before its first write, so the
// maps and the contact list are still empty afterwards.
TEST_F(MigrationTest, StagesStopAtOnceWhenCancelled)
{
    OldDir old(in_.path());
    old.Letter(10, OldDir::kInbox);
    old.File(100, 10, "a.bin", "data");
    old.Receipt(200, 10);
    auto input = std::make_shared<OldVersionStorage>(in_.str());
    auto output = OpenOutput(out_.path());
    auto context = std::make_shared<MigrationContext>();
    context->self_contact = std::make_shared<Contact>(kSelfNode, kSelfName);
    // All five stages share this context, so one flag stops them all.
    context->cancelled = true;
    std::vector<std::shared_ptr<MigrationStage>> stages{
        std::make_shared<ContactMigrationStage>(context), std::make_shared<FolderMigrationStage>(context),
        std::make_shared<LetterMigrationStage>(context), std::make_shared<AttachmentMigrationStage>(context),
        std::make_shared<ReceiptMigrationStage>(context)};
    for (const auto& stage : stages) {
        SCOPED_TRACE(stage->GetTag());
        stage->SetCallback(callback_);
        // Execute and not Migrate is called here, because the progress checked below is reported
        // to the callback set on the stage.
        EXPECT_EQ(stage->Execute(input, output), corvane_api::MIGRATION_CANCELLED);
    }
    EXPECT_TRUE(context->folder_map.empty());
    EXPECT_TRUE(context->letter_map.empty());
    EXPECT_EQ(output->GetContacts().size(), 0u);
    // The letter, attachment and receipt stages count the item they stopped at.
    for (uint32_t tag : {3u, 4u, 5u}) EXPECT_EQ(callback_->LastProgress(tag), "1/1") << tag;
}

// ---- Letter, attachment and receipt stages ----

TEST_F(MigrationTest, LetterStageSortsLettersByKind)
{
    // Four letters for four outcomes: 10 is migrated as it is, 11 is skipped as encrypted, 12 is
    // skipped for its folder, and 13 becomes a draft.
    OldDir old(in_.path());
    old.Letter(10, OldDir::kInbox, "incoming");
    old.Letter(11, OldDir::kInbox, "encrypted", 0x51);
    old.Letter(12, OldDir::kImport, "omitted");
    old.Letter(13, OldDir::kDrafts, "draft", 0x00, kPeerNode);
    // One receipt belongs to a letter that is migrated and two to letters that are not, so only
    // the first may reach the store.
    old.Receipt(200, 13);
    old.Receipt(201, 11);
    old.Receipt(202, 12);
    // Its parent 999 does not exist. No letter lies in this folder, and the run has to succeed in
    // spite of it.
    old.Writer().Exec("INSERT INTO FOLDER(ID, NAME, TYPE, PARENT_ID) VALUES (40, 'Оторвана', 0, 999)");
    auto manager = Manager();
    EXPECT_EQ(manager->Run(), corvane_api::MIGRATION_SUCCESS);
    StoreFile file(out_.path());
    // Two letters are migrated, the incoming one and the draft; the draft counts in the total as
    // well as in its own figure. One is skipped as encrypted and one for its omitted folder.
    ExpectStatistics(file, 2, 1, 1, 1);
    EXPECT_EQ(file.Letters(), 2);
    // The old row names the peer as the sender, but a draft is always the owner's, so the sender
    // is replaced.
    EXPECT_EQ(file.Int(fmt::format("SELECT sender_id FROM letters WHERE subject = 'draft'")), kSelfNode);
    // The draft's receipt names its new sender; receipts of letters not migrated are dropped.
    EXPECT_EQ(file.Int("SELECT COUNT(*) FROM envelopes"), 1);
    EXPECT_EQ(file.Int("SELECT sender_id FROM envelopes"), kSelfNode);
    // The receipt must follow the draft to its new id, which need not be the old 13.
    EXPECT_EQ(file.Int("SELECT letter_id FROM envelopes"), file.Int("SELECT id FROM letters WHERE subject = 'draft'"));
    EXPECT_EQ(file.Check(), "ok");
}

// A letter whose folder is neither mapped nor skipped has no place to go, and the run gives up
// instead of losing it silently.
TEST_F(MigrationTest, LetterInAnUnknownFolderAbortsTheRun)
{
    OldDir old(in_.path());
    old.Letter(10, OldDir::kInbox);
    old.Letter(11, 999);
    auto manager = Manager();
    EXPECT_EQ(manager->Run(), corvane_api::CAN_NOT_DETECT_MAIL_FOLDER);
    StoreFile file(out_.path());
    EXPECT_EQ(file.Letters(), 0);
    EXPECT_EQ(file.Param(kMigrationStateKey), 3);
    // Letter 10 was counted before letter 11 ended the run. The count stays at 1 although the
    // clearing removed the letter, so the statistics tell how far a failed run got.
    EXPECT_EQ(file.Param(kStatsTotalLettersKey), 1);
}

// Needed for characters that take several bytes in UTF-8, where the filling constructor of
// std::string, which repeats a single char, is of no use.
std::string Repeat(const std::string& unit, size_t times)
{
    std::string s;
    s.reserve(unit.size() * times);
    for (size_t i = 0; i < times; ++i) s += unit;
    return s;
}

// Each case is one letter with one body file. The outcome depends on the size after conversion to
// UTF-8, on the recorded size and on the first bytes; the result is text in the letter, a file
// beside the store, or only a flag.
TEST_F(MigrationTest, BodyFilesBecomeTextsBodyFilesOrFlags)
{
    struct Case {
        const char* what;
        std::string bytes;    // Windows-1251 bytes of the old body file
        int64_t recordedSize; // -1: the real size
        std::string subject;
        std::string text; // expected text
        uint32_t flags;
        std::string attachment; // expected attachment name, empty when none is added
        uint64_t bodySize;      // expected size of the body file's row
    };
    // 100,000 bytes in the old encoding, one for each letter, but 200,000 in UTF-8. It goes over
    // the limit only because the converted text is measured; 100,000 ASCII bytes still fit.
    const std::string cyrillic = test::ToCp1251(Repeat("ж", 100000));
    // The limit is inclusive: 100,000 bytes stay in the letter and 100,001 go to a file. Such a
    // letter has flag 1, an empty text and an attachment named after its subject, or letter.txt
    // when the subject is empty. Flag 4 marks a packed body, which is neither converted nor
    // attached. A recorded size of 0 wins over the bytes really present, so the word ignored never
    // shows up.
    const std::vector<Case> cases{
        {"short text", test::ToCp1251("Привет, мир"), -1, "s1", "Привет, мир", 0, "", 0},
        {"60000 ascii", std::string(60000, 'a'), -1, "s2", std::string(60000, 'a'), 0, "", 0},
        {"exactly the limit", std::string(100000, 'b'), -1, "s3", std::string(100000, 'b'), 0, "", 0},
        {"one byte over", std::string(100001, 'c'), -1, "s4", "", 1, "s4.txt", 100001},
        {"cyrillic over the limit", cyrillic, -1, "", "", 1, "letter.txt", 200000},
        {"packed", "ORVKPACK" + std::string(500, '\x01'), -1, "s6", "", 4, "", 0},
        {"zero byte ends the text", std::string("abc\0def", 7), -1, "s7", "abc", 0, "", 0},
        {"0x98 is dropped",
         "a\x98"
         "b",
         -1, "s8", "ab", 0, "", 0},
        {"recorded empty", "ignored", 0, "s9", "", 0, "", 0},
        {"empty file", "", -1, "s10", "", 0, "", 0},
        {"nothing but a zero byte", std::string(1, '\0'), -1, "s11", "", 0, "", 0},
    };
    OldDir old(in_.path());
    for (size_t i = 0; i < cases.size(); ++i) {
        // Letters get the ids 100 to 110, body files 1100 to 1110 and ordinary attachments 2100 to
        // 2110, so no two files share an id.
        const int64_t id = 100 + static_cast<int64_t>(i);
        old.Letter(id, OldDir::kInbox, cases[i].subject);
        old.File(1000 + id, id, "blank.txt", cases[i].bytes, cases[i].recordedSize);
        // An ordinary attachment beside every body shows that the special treatment goes by the
        // name blank.txt and leaves other files alone.
        old.File(2000 + id, id, "other.doc", "doc");
    }
    const auto before = Snapshot(in_.path());
    auto manager = Manager();
    ASSERT_EQ(manager->Run(), corvane_api::MIGRATION_SUCCESS);
    StoreFile file(out_.path());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The subject links an old letter to its new row, as the store gives out its own ids; for
        // that each case needs a different subject, and just one may be empty.
        const std::string where = fmt::format("FROM letters WHERE subject = '{}'", c.subject);
        const int64_t id = file.Int("SELECT id " + where);
        // COALESCE lets a text stored as NULL pass as empty, since the case table makes no
        // difference between the two.
        EXPECT_EQ(file.Text("SELECT COALESCE(message, '') " + where), c.text);
        EXPECT_EQ(file.Int("SELECT flags " + where), c.flags);
        EXPECT_EQ(
            file.Text(fmt::format(
                "SELECT group_concat(name, '|') FROM attachments WHERE letter_id = {} AND name != 'other.doc'", id)),
            c.attachment.empty() ? "<none>" : c.attachment);
        EXPECT_EQ(
            file.Int(fmt::format("SELECT COUNT(*) FROM attachments WHERE letter_id = {} AND name = 'other.doc'", id)),
            1);
        if (!c.attachment.empty()) {
            // The file is named after the letter's new id, so it can't clash with the body of
            // another letter.
            const fs::path body = out_ / "attachments" / fmt::format("body{}", id);
            EXPECT_EQ(
                file.Text(fmt::format("SELECT external_path FROM attachments WHERE letter_id = {} AND name = '{}'", id,
                                      c.attachment)),
                body.string());
            // The size is checked twice, on disk and in the attachment's row, and both must be the
            // size after conversion.
            EXPECT_EQ(fs::file_size(body), c.bodySize);
            EXPECT_EQ(file.Int(fmt::format("SELECT size FROM attachments WHERE letter_id = {} AND name = '{}'", id,
                                           c.attachment)),
                      static_cast<int64_t>(c.bodySize));
        }
    }
    // The letter with the empty subject is the long Cyrillic one; its file has to hold the UTF-8
    // text and not the old bytes.
    EXPECT_EQ(
        ReadFile(out_ / "attachments" / fmt::format("body{}", file.Int("SELECT id FROM letters WHERE subject = ''"))),
        Repeat("ж", 100000));
    EXPECT_EQ(Snapshot(in_.path()), before);
    EXPECT_EQ(file.Check(), "ok");
}

// Distinguishes a body that is absent, which costs the letter nothing but its text, from one that
// is present but can't be read, which fails the run and clears the store.
TEST_F(MigrationTest, UnreadableBodyFilesFailTheAttachmentStage)
{
    enum class Kind { Directory, Pipe, Missing };
    struct Case {
        const char* what;
        Kind kind; // what lies where the body file should be
        MigrationResult expected;
    };
    // A directory opens but can't be read; a named pipe is not opened at all (it
    // would wait for a writer forever).
    const Case cases[] = {{"directory", Kind::Directory, corvane_api::CAN_NOT_READ_ATTACHMENT},
                          {"named pipe", Kind::Pipe, corvane_api::CAN_NOT_OPEN_ATTACHMENT},
                          // A missing file is skipped, not a failure.
                          {"missing", Kind::Missing, corvane_api::MIGRATION_SUCCESS}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir in("bin");
        TempDir out("bout");
        {
            OldDir old(in.path());
            old.Letter(10, OldDir::kInbox);
            // The recorded size is 10 although no bytes are given, because a recorded size of 0
            // would count as an empty body and the file would never be opened.
            old.File(500, 10, "blank.txt", "", 10, false);
        }
        const fs::path body = in / "Files" / "500.dat";
        if (c.kind == Kind::Directory) fs::create_directories(body);
        if (c.kind == Kind::Pipe) {
            // mkfifo creates only the last part of a path, so the directory has to exist first.
            fs::create_directories(body.parent_path());
            ASSERT_EQ(::mkfifo(body.c_str(), 0600), 0);
        }
        MigrationManager manager(GetSelfContactFromVpn);
        manager.SetStorages(std::make_shared<OldVersionStorage>(in.str()), OpenOutput(out.path()));
        // Watches the pipe during the run, so that a run which does open it is let go and fails
        // the check below instead of hanging the test.
        test::PipeRelease release(body.string());
        EXPECT_EQ(manager.Run(), c.expected);
        EXPECT_FALSE(release.Released()) << "the run waited on a named pipe";
        StoreFile file(out.path());
        // The letter had already been saved when its body failed, so a count of 0 shows that it
        // was taken back.
        EXPECT_EQ(file.Letters(), c.expected == corvane_api::MIGRATION_SUCCESS ? 1 : 0);
        EXPECT_EQ(file.Int("SELECT COUNT(*) FROM attachments"), 0);
    }
}

TEST_F(MigrationTest, BodyFileThatCanNotBeCreatedFailsTheRun)
{
    OldDir old(in_.path());
    old.Letter(10, OldDir::kInbox);
    // 150,000 bytes are over the limit for text in the letter, so the run has to create a body
    // file and meets the obstacle.
    old.File(500, 10, "blank.txt", std::string(150000, 'z'));
    // The store is opened before the obstacle is put in place, so that the failure comes from
    // saving the body and not from opening the store.
    auto output = OpenOutput(out_.path());
    // A plain file where the attachments directory should be.
    WriteFile(out_ / "attachments", "in the way");
    MigrationManager manager(GetSelfContactFromVpn);
    manager.SetStorages(std::make_shared<OldVersionStorage>(in_.str()), output);
    EXPECT_EQ(manager.Run(), corvane_api::CAN_NOT_SAVE_ATTACHMENT);
    EXPECT_EQ(StoreFile(out_.path()).Letters(), 0);
}

// The store takes the saves in groups of a batch; a failure after some groups were committed
// still leaves an empty store, and the run can be made again.
TEST_F(MigrationTest, FailureAfterCommittedBatchesClearsTheStore)
{
    struct Case {
        const char* what;
        bool badLetter;     // a letter in an unknown folder after 2,500 good ones
        bool badAttachment; // an unreadable body file after 2,500 good attachments
        MigrationResult expected;
    };
    const Case cases[] = {
        {"letter stage", true, false, corvane_api::CAN_NOT_DETECT_MAIL_FOLDER},
        {"attachment stage", false, true, corvane_api::CAN_NOT_READ_ATTACHMENT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir in("batch-in");
        TempDir out("batch-out");
        {
            OldDir old(in.path());
            // One transaction around all the inserts; committing thousands of rows one at a time
            // would make SQLite sync to disk for each.
            old.Writer().Begin();
            // Letters take the ids 10 to 2509 and their bodies 30000 to 32499. The faulty items
            // use 9000, 9001 and 40000, well clear of both ranges.
            for (int i = 0; i < 2500; ++i) old.Letter(10 + i, OldDir::kInbox, fmt::format("s{}", i));
            for (int i = 0; i < 2500; ++i) old.File(30000 + i, 10 + i, "blank.txt", fmt::format("text {}", i));
            // Added last, so that earlier groups are already committed when the run reaches it. A
            // rollback alone would then not empty the store; the rows have to be deleted.
            if (c.badLetter) old.Letter(9000, 999);
            if (c.badAttachment) {
                old.Letter(9001, OldDir::kInbox);
                old.File(40000, 9001, "blank.txt", "", 10, false);
            }
            old.Writer().Commit();
        }
        // A directory in place of the body file can be opened but not read, which fails in the
        // attachment stage after all the letters were saved.
        if (c.badAttachment) fs::create_directories(in / "Files" / "40000.dat");
        auto output = OpenOutput(out.path());
        MigrationManager manager(GetSelfContactFromVpn);
        manager.SetStorages(std::make_shared<OldVersionStorage>(in.str()), output);
        EXPECT_EQ(manager.Run(), c.expected);
        {
            StoreFile file(out.path());
            EXPECT_EQ(file.Letters(), 0);
            // The search index is a table of its own, so rows left there would find letters that
            // no longer exist.
            EXPECT_EQ(file.Int("SELECT COUNT(*) FROM letters_search"), 0);
            EXPECT_EQ(file.Int("SELECT COUNT(*) FROM attachments"), 0);
            EXPECT_EQ(file.Param(kMigrationStateKey), 3);
            EXPECT_EQ(file.Check(), "ok");
        }
        // The same store, without the faulty item, takes the whole run.
        if (c.badAttachment) fs::remove_all(in / "Files" / "40000.dat");
        // The bad letter is a row in the old database and can't be taken out as the directory can,
        // so this case ends here.
        if (c.badLetter) continue;
        // The same output store is used again, which shows that the failed run left it open to
        // further writes.
        manager.SetStorages(std::make_shared<OldVersionStorage>(in.str()), output);
        EXPECT_EQ(manager.Run(), corvane_api::MIGRATION_SUCCESS);
        StoreFile file(out.path());
        // The 2,500 good letters and letter 9001. That letter's body is now missing, which is no
        // failure, so it comes over without a text and the search below finds 2,500 and not 2,501.
        EXPECT_EQ(file.Letters(), 2501);
        EXPECT_EQ(file.Int("SELECT COUNT(*) FROM letters_search WHERE message LIKE 'text %'"), 2500);
        EXPECT_EQ(file.Check(), "ok");
    }
}

// Makes more receipts and attachments than are saved in one group and checks for exact totals, so
// a last group that was never written would show up as missing rows.
TEST_F(MigrationTest, ManyReceiptsAndAttachmentsGoInBatches)
{
    OldDir old(in_.path());
    old.Writer().Begin();
    for (int letter = 0; letter < 5; ++letter)
        old.Letter(10 + letter, OldDir::kOutbox, fmt::format("l{}", letter), 0x04, kSelfNode);
    // The remainder spreads the items over the letters 10 to 14, which gives each one 520 receipts
    // and 420 attachments. Consecutive items thus belong to different letters.
    for (int i = 0; i < 2600; ++i) old.Receipt(10000 + i, 10 + i % 5);
    for (int i = 0; i < 2100; ++i) old.File(30000 + i, 10 + i % 5, fmt::format("f{}.bin", i), "x");
    old.Writer().Commit();
    auto manager = Manager();
    EXPECT_EQ(manager->Run(), corvane_api::MIGRATION_SUCCESS);
    StoreFile file(out_.path());
    EXPECT_EQ(file.Int("SELECT COUNT(*) FROM envelopes"), 2600);
    EXPECT_EQ(file.Int("SELECT COUNT(*) FROM attachments"), 2100);
    EXPECT_EQ(file.Int("SELECT COUNT(DISTINCT letter_id) FROM envelopes"), 5);
    EXPECT_EQ(callback_->LastProgress(5), "2600/2600");
    EXPECT_EQ(file.Check(), "ok");
}

// A migrated letter's search row is written once, when its text, attachments and receipts are
// all in: counted by a trigger on the index's row sizes, which takes a row for every row the
// index writes.
TEST_F(MigrationTest, EachMigratedLetterIsIndexedOnceWhole)
{
    // Each letter here is a different way to complete a search row: with files, with receipts,
    // with both, with neither, with a long body and with two bodies.
    OldDir old(in_.path());
    old.Writer().Begin();
    old.Letter(10, OldDir::kInbox, "Inbox with files");
    old.File(100, 10, "blank.txt", "inbox body");
    old.File(101, 10, "estimate.xlsx", "x");
    old.File(102, 10, "act.pdf", "y");
    old.Letter(11, OldDir::kOutbox, "Sent", 0x04, kSelfNode);
    old.File(103, 11, "blank.txt", "sent body");
    old.Receipt(200, 11, kPeerNode);
    old.Receipt(201, 11, kSelfNode);
    old.Letter(12, OldDir::kDrafts, "Draft", 0x00, kSelfNode);
    old.Receipt(202, 12, kPeerNode);
    old.Letter(13, OldDir::kInbox, "Empty");
    old.Letter(14, OldDir::kInbox, "Long");
    old.File(104, 14, "blank.txt", std::string(150000, 'z'));
    // Two body files: the later one gives the text, as each is taken in turn.
    old.Letter(15, OldDir::kInbox, "Two bodies");
    old.File(105, 15, "blank.txt", "first body");
    old.File(106, 15, "blank.txt", "second body");
    old.Writer().Commit();
    // Making the manager opens the store and creates its tables, which must exist before the
    // triggers below can be attached to them.
    auto manager = Manager();
    {
        // The counters are added over a separate connection that closes with the block. Triggers
        // are part of the database, so they also fire for the writes of the migration's
        // connection.
        SQLite::Database db((out_ / "cv.db").string(), SQLite::OPEN_READWRITE);
        db.exec("CREATE TABLE test_index_writes( letter_id INTEGER PRIMARY KEY, writes INTEGER )");
        // The full-text index keeps one size row for each indexed letter and inserts it anew when
        // the letter is indexed again. The first insert puts 1 into the counter and each later one
        // adds to it, so a letter indexed twice ends at 2.
        db.exec("CREATE TRIGGER test_index_writes_count AFTER INSERT ON letters_search_docsize BEGIN"
                " INSERT INTO test_index_writes VALUES( NEW.id, 1 ) ON CONFLICT( letter_id ) DO UPDATE SET"
                " writes = writes + 1; END");
        db.exec("CREATE TABLE test_row_updates( letter_id INTEGER PRIMARY KEY, updates INTEGER )");
        // Counts the updates of a letter's row after its first insert, to tell letters that were
        // saved complete from those that were changed later.
        db.exec("CREATE TRIGGER test_row_updates_count AFTER UPDATE ON letters BEGIN"
                " INSERT INTO test_row_updates VALUES( NEW.id, 1 ) ON CONFLICT( letter_id ) DO UPDATE SET"
                " updates = updates + 1; END");
    }
    EXPECT_EQ(manager->Run(), corvane_api::MIGRATION_SUCCESS);
    StoreFile file(out_.path());
    ASSERT_EQ(file.Letters(), 6);
    // A letter that was indexed twice or not at all drops out of the join, so only six letters
    // written exactly once give 6.
    EXPECT_EQ(file.Int("SELECT COUNT(*) FROM letters l JOIN test_index_writes w ON w.letter_id = l.id"
                       " WHERE w.writes = 1"),
              6);
    // A letter whose body file is all text is saved once, with it; only the long body (a flag
    // and a file of its own) and the second of two bodies come back to the row.
    EXPECT_EQ(file.Text("SELECT group_concat( subject, '|' ) FROM ( SELECT l.subject FROM letters l JOIN"
                        " test_row_updates u ON u.letter_id = l.id ORDER BY l.id )"),
              "Long|Two bodies");
    // Whole: text, sender, receivers of sent and unsent receipts, attachment names.
    EXPECT_EQ(
        file.Int("SELECT COUNT(*) FROM letters l JOIN letters_search s ON s.rowid = l.id WHERE"
                 " s.reg_number IS l.reg_number AND s.subject IS l.subject AND s.message IS l.message AND"
                 " s.sender IS ( SELECT name FROM contacts WHERE id = l.sender_id ) AND"
                 " s.receivers IS ( SELECT group_concat( name, ' ' ) FROM contacts WHERE id in"
                 " ( SELECT receiver_id FROM envelopes WHERE type IN ( 0, 1 ) AND letter_id = l.id ) ) AND"
                 " s.attachments IS ( SELECT group_concat( name, ' ' ) FROM attachments WHERE letter_id = l.id )"),
        6);
    // Own node "Мой узел", peer "Узел".
    const std::vector<std::string> rows{
        "10/1|Inbox with files|inbox body|Узел|NULL|estimate.xlsx act.pdf",
        "11/1|Sent|sent body|Мой узел|Мой узел Узел|NULL",
        "12/1|Draft||Мой узел|Узел|NULL",
        "13/1|Empty||Узел|NULL|NULL",
        "14/1|Long||Узел|NULL|Long.txt",
        "15/1|Two bodies|second body|Узел|NULL|NULL",
    };
    std::vector<std::string> found;
    {
        SQLite::Database db((out_ / "cv.db").string(), SQLite::OPEN_READONLY);
        // The registration numbers are compared as text; from 10/1 to 15/1 that gives the same
        // order as the numbers themselves.
        SQLite::Statement stmt(db, "SELECT reg_number, subject, message, sender, receivers, attachments FROM"
                                   " letters_search ORDER BY reg_number");
        while (stmt.executeStep()) {
            std::string row;
            for (int i = 0; i < 6; ++i) {
                // NULL is written out, so a missing value differs from an empty one: the row of
                // the letter Empty has an empty text but no receivers and no attachments at all.
                row += (i == 0 ? "" : "|") + (stmt.getColumn(i).isNull() ? "NULL" : stmt.getColumn(i).getString());
            }
            found.push_back(row);
        }
    }
    EXPECT_EQ(found, rows);
    // Found by a search through the store, as any saved letter.
    auto filter = std::make_shared<LettersFilter>();
    // The search is kept to one folder. Other letters contain the word body too, but they lie in
    // the inbox, so only the sent letter may be found.
    filter->folderId = static_cast<uint32_t>(file.Int("SELECT folder_id FROM letters WHERE subject = 'Sent'"));
    filter->searchPhrase = "body";
    EXPECT_EQ(OpenOutput(out_.path())->GetLettersCount(filter), 1u);
}

} // namespace
} // namespace cv::mtest
