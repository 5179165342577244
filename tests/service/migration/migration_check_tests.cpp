// The input-storage check: mount tables through their seam, the walk of stage 0, and the
// console texts of the command-line reporter.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <iostream>
#include <sstream>

#include "migration/check_mount_point.h"
#include "migration/migration_cli_callback.h"
#include "migration/migration_stages.h"
#include "migration/old_version_storage.h"
#include "migration_test_util.h"

namespace cv::mtest {
namespace {

// Exercises the check that decides whether an old mail directory may be migrated, from single
// mount tables up to the whole of stage 0, and then the reporter that prints a run to the console.
// The mount tests write small tables into a temporary directory and pass them in directly, while
// the stage tests reach theirs through environment variables set up by the shared Environment.
// Stage tests read results from a recording callback, and the console tests swap the stream buffer
// to read what was printed. Tests that change the environment or its table files put them back,
// because later tests in the process rely on them.
uint64_t DeviceOf(const fs::path& path)
{
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return static_cast<uint64_t>(info.st_dev);
}

// Holds one database file on the root device and feeds the check a fresh pair of tables for each
// case.
class MountCheckTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Environment::Get();
        db_ = dir_ / "old" / "ms4.db";
        WriteFile(db_, "x");
        // Directories on the same device as the database, to serve as mount directories.
        fs::create_directories(dir_ / "old" / "inner");
        // The cases pair a database in the temporary directory with mount entries for "/", which
        // can only match when both are on one device. Where the temporary directory is a mount of
        // another device, the expected codes below would not hold, so the test stops here.
        ASSERT_EQ(DeviceOf(dir_.path()), DeviceOf("/"));
    }

    // Both tables are rewritten on every call, so no case sees entries of the one before. An empty
    // path means the fixture's database.
    MigrationResult Check(const std::string& mounts, const std::string& fstab, const std::string& path = {})
    {
        MountTables tables;
        tables.mounts = (dir_ / "mounts").string();
        tables.fstab = (dir_ / "fstab").string();
        WriteFile(tables.mounts, mounts);
        WriteFile(tables.fstab, fstab);
        return CheckLocationMountPoint(path.empty() ? db_.string() : path, tables);
    }

    TempDir dir_{"mount"};
    fs::path db_;
};

TEST_F(MountCheckTest, LongestMountOfTheDatabaseDeviceMustBeListedPermanently)
{
    const std::string tmp = dir_.str();
    const std::string old = (dir_ / "old").string();
    // The mount directories are real paths that can be examined, while device names such as
    // /dev/vda are just text and need not exist on the machine running the test.
    struct Case {
        const char* what;
        std::string mounts;
        std::string fstab;
        MigrationResult expected;
    };
    // Two questions are asked in turn: which mount directory holds the database, and whether fstab
    // lists it. No answer to the first gives FILE_SYSTEM_ERROR_OCCURRED, and a "no" to the second
    // gives INPUT_STORAGE_IS_IN_REMOVABLE_LOCATION. The deeper mount appears both after and before
    // "/", so the result must depend on path length and not on the order of entries.
    const Case cases[] = {
        {"root listed", "/dev/vda / ext4 rw 0 0\n", "/dev/vda / ext4 defaults 0 1\n", corvane_api::MIGRATION_SUCCESS},
        {"root not listed", "/dev/vda / ext4 rw 0 0\n", "# nothing\n",
         corvane_api::INPUT_STORAGE_IS_IN_REMOVABLE_LOCATION},
        // The longer mount directory wins, so it is the one fstab must name.
        {"deeper mount wins", fmt::format("/dev/vda / ext4 rw 0 0\n/dev/vda {} ext4 rw 0 0\n", tmp),
         "/dev/vda / ext4 defaults 0 1\n", corvane_api::INPUT_STORAGE_IS_IN_REMOVABLE_LOCATION},
        {"deeper mount listed", fmt::format("/dev/vda {} ext4 rw 0 0\n/dev/vda / ext4 rw 0 0\n", tmp),
         fmt::format("/dev/vda {} ext4 defaults 0 1\n", tmp), corvane_api::MIGRATION_SUCCESS},
        // The database's own directory is a mount directory too.
        {"database directory mounted", fmt::format("/dev/vda / ext4 rw 0 0\n/dev/vda {} ext4 rw 0 0\n", old),
         fmt::format("/dev/vda {} ext4 defaults 0 1\n", old), corvane_api::MIGRATION_SUCCESS},
        // A directory below the database's is no prefix of it.
        {"mount below the database", fmt::format("/dev/vda {}/inner ext4 rw 0 0\n", old),
         fmt::format("/dev/vda {}/inner ext4 defaults 0 1\n", old), corvane_api::FILE_SYSTEM_ERROR_OCCURRED},
        // Another device's mount directory never matches.
        {"other device", "proc /proc proc rw 0 0\n", "proc /proc proc defaults 0 0\n",
         corvane_api::FILE_SYSTEM_ERROR_OCCURRED},
        {"mount directory missing", "/dev/vdb /no/such/dir ext4 rw 0 0\n", "/dev/vdb /no/such/dir ext4 defaults 0 0\n",
         corvane_api::FILE_SYSTEM_ERROR_OCCURRED},
        {"empty mounts", "", "/dev/vda / ext4 defaults 0 1\n", corvane_api::FILE_SYSTEM_ERROR_OCCURRED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Check(c.mounts, c.fstab), c.expected);
    }
}

TEST_F(MountCheckTest, UnreadableTablesAndMissingDatabaseAreRefused)
{
    MountTables tables;
    tables.mounts = (dir_ / "none-mounts").string();
    tables.fstab = (dir_ / "none-fstab").string();
    // With neither table readable the check must report an error and not take the location for a
    // removable one.
    EXPECT_EQ(CheckLocationMountPoint(db_.string(), tables), corvane_api::FILE_SYSTEM_ERROR_OCCURRED);

    // Now the mounts can be read and only fstab is missing, which has to give the same code as
    // before.
    WriteFile(dir_ / "mounts", "/dev/vda / ext4 rw 0 0\n");
    tables.mounts = (dir_ / "mounts").string();
    EXPECT_EQ(CheckLocationMountPoint(db_.string(), tables), corvane_api::FILE_SYSTEM_ERROR_OCCURRED);

    // The tables are valid here, so the code can come only from the path: one is a missing file in
    // an existing directory, the other has no existing parent either.
    for (const std::string& path : {(dir_ / "old" / "missing.db").string(), std::string("/nonexistent/x")}) {
        EXPECT_EQ(Check("/dev/vda / ext4 rw 0 0\n", "/dev/vda / ext4 defaults 0 1\n", path),
                  corvane_api::INVALID_INPUT_STORAGE);
    }
    // A dangling link can't be made canonical either.
    fs::create_symlink(dir_ / "old" / "gone.db", dir_ / "old" / "link.db");
    EXPECT_EQ(Check("/dev/vda / ext4 rw 0 0\n", "/dev/vda / ext4 defaults 0 1\n", (dir_ / "old" / "link.db").string()),
              corvane_api::INVALID_INPUT_STORAGE);
}

TEST_F(MountCheckTest, EntriesAreWalkedInOrderUntilThePredicateStops)
{
    // The comment line sits between the first and second entries to show that it is not passed on
    // as an entry.
    WriteFile(dir_ / "table", "a /one x rw 0 0\n# comment\nb /two x rw 0 0\nc /three x rw 0 0\n");
    std::vector<std::string> seen;
    // Returning true from the predicate ends the walk and becomes the result. It does so at the
    // second entry, so /three must not be seen.
    EXPECT_TRUE(ForEachMountEntry((dir_ / "table").string(), [&](const struct mntent& e) {
        // The directory is copied into a string, so the list does not depend on how long the
        // entry's own buffer lives.
        seen.emplace_back(e.mnt_dir);
        return seen.size() == 2;
    }));
    EXPECT_EQ(seen, (std::vector<std::string>{"/one", "/two"}));
    EXPECT_FALSE(ForEachMountEntry((dir_ / "missing").string(), [](const struct mntent&) { return false; }));

    uint64_t device = 0;
    // The device is compared with a direct stat of the same file. A missing path is reported by
    // the return value.
    EXPECT_TRUE(TryGetDevice(db_.string(), device));
    EXPECT_EQ(device, DeviceOf(db_));
    EXPECT_FALSE(TryGetDevice((dir_ / "missing").string(), device));
}

TEST(MountTablesSeam, EnvironmentNamesOtherTables)
{
    // The names are read from the environment on each call, since the changes made below show up
    // within the same process.
    Environment& env = Environment::Get();
    EXPECT_EQ(GetMountTables().mounts, env.Mounts().string());
    EXPECT_EQ(GetMountTables().fstab, env.Fstab().string());
    ::unsetenv("CORVANE_PROC_MOUNTS");
    ::unsetenv("CORVANE_FSTAB");
    // Without the variables the system's own tables are used. These checks are EXPECT and not
    // ASSERT, so a failure still reaches the lines that set the variables again for later tests.
    EXPECT_EQ(GetMountTables().mounts, "/proc/mounts");
    EXPECT_EQ(GetMountTables().fstab, "/etc/fstab");
    ::setenv("CORVANE_PROC_MOUNTS", env.Mounts().c_str(), 1);
    ::setenv("CORVANE_FSTAB", env.Fstab().c_str(), 1);
}

// The test keeps the context and callback that it hands to the stage, so it can cancel the run
// from outside and read the recorded calls afterwards.
class CheckStageTest : public ::testing::Test {
protected:
    void SetUp() override { Environment::Get(); }

    std::shared_ptr<MigrationContext> context_ = std::make_shared<MigrationContext>();
    std::shared_ptr<RecordingCallback> callback_ = std::make_shared<RecordingCallback>();
    TempDir dir_{"stage0"};
};

TEST_F(CheckStageTest, WalksEveryLetterAttachmentAndReceiptOnce)
{
    const auto expected = test::GenerateOldStorage({dir_.str(), 5000, 7});
    const auto input = std::make_shared<OldVersionStorage>(dir_.str());
    CheckStorageMigrationStage stage(context_);
    stage.SetCallback(callback_);
    EXPECT_EQ(stage.Execute(input, nullptr), corvane_api::MIGRATION_SUCCESS);
    // Stage 0 counts all three kinds of items as one sequence, so its total is their sum.
    const uint64_t total = expected.inputLetters + expected.inputAttachments + expected.inputReceipts;
    // Progress reports are kept apart from the other calls, so this list stays three entries long
    // however many items there are.
    EXPECT_EQ(callback_->Calls(),
              (std::vector<std::string>{"stage 0", fmt::format("total 0 {}", total), "stage 0 done 0"}));
    // As many reports as items, with the last one at the full total, means that no item was left
    // out or counted twice.
    EXPECT_EQ(callback_->ProgressCount(0), total);
    EXPECT_EQ(callback_->LastProgress(0), fmt::format("{}/{}", total, total));
}

TEST_F(CheckStageTest, EmptyInputReportsNoProgress)
{
    // The writer is a temporary that is gone at the end of the statement, leaving a database with
    // no letters for the storage to open.
    test::OldDbWriter((dir_ / "ms4.db").string());
    const auto input = std::make_shared<OldVersionStorage>(dir_.str());
    CheckStorageMigrationStage stage(context_);
    stage.SetCallback(callback_);
    EXPECT_EQ(stage.Execute(input, nullptr), corvane_api::MIGRATION_SUCCESS);
    // In "total 0 0" the first number is the stage and the second its item count. An empty input
    // still announces its total and finishes with success.
    EXPECT_EQ(callback_->Calls(), (std::vector<std::string>{"stage 0", "total 0 0", "stage 0 done 0"}));
    EXPECT_EQ(callback_->ProgressCount(0), 0u);
}

TEST_F(CheckStageTest, CancellationStopsTheWalkAtTheNextItem)
{
    test::GenerateOldStorage({dir_.str(), 300, 3});
    const auto input = std::make_shared<OldVersionStorage>(dir_.str());
    CheckStorageMigrationStage stage(context_);
    // The flag is set from inside the report for item 120. The stage has to look at it before item
    // 121, so exactly 120 reports are expected.
    callback_->onProgress = [this](uint32_t, uint32_t done) {
        if (done == 120) context_->cancelled = true;
    };
    stage.SetCallback(callback_);
    EXPECT_EQ(stage.Execute(input, nullptr), corvane_api::MIGRATION_CANCELLED);
    EXPECT_EQ(callback_->ProgressCount(0), 120u);
}

TEST_F(CheckStageTest, RemovableLocationIsRefusedBeforeTheWalk)
{
    test::GenerateOldStorage({dir_.str(), 10, 3});
    const auto input = std::make_shared<OldVersionStorage>(dir_.str());
    // This keeps the path of the shared fstab, not its contents. The file serves the whole
    // process, so it is emptied for one run only.
    const fs::path saved = Environment::Get().Fstab();
    WriteFile(saved, "# nothing permanent\n");
    CheckStorageMigrationStage stage(context_);
    stage.SetCallback(callback_);
    const MigrationResult result = stage.Execute(input, nullptr);
    // The usual table is written back before any expectation is checked, so a failure here can't
    // spoil other tests.
    WriteFile(saved, "# test table\n/dev/vda / ext4 defaults 0 1\n");
    EXPECT_EQ(result, corvane_api::INPUT_STORAGE_IS_IN_REMOVABLE_LOCATION);
    // The 10 is the result code for a removable location, not a number of letters. No "total"
    // entry appears, since the refusal comes before the items are counted.
    EXPECT_EQ(callback_->Calls(), (std::vector<std::string>{"stage 0", "stage 0 done 10"}));
}

// Catches what goes through std::cout by swapping its buffer while the body runs. The old buffer
// must be back before the local stream is destroyed, or std::cout would be left pointing at freed
// memory.
std::string CaptureStdout(const std::function<void()>& body)
{
    std::ostringstream out;
    auto* old = std::cout.rdbuf(out.rdbuf());
    body();
    std::cout.rdbuf(old);
    return out.str();
}

TEST(CliCallback, ProgressPrintsDotsAndCompletedLines)
{
    Environment::Get();
    MigrationCliCallback callback;
    struct Case {
        uint32_t from;
        uint32_t to;
        uint32_t total;
        std::string expected;
    };
    // A dot is printed at each multiple of 100, and a line at each multiple of 5000 and at the
    // last step. For 250 steps that is two dots, at 100 and 200, then the closing line. Zero is a
    // multiple of both, so step 0 of 7 prints a dot and a line, while steps 1 to 99 of 300 print
    // nothing.
    const Case cases[] = {
        {1, 12000, 12000,
         std::string(50, '.') + "5000/12000 completed.\n" + std::string(50, '.') + "10000/12000 completed.\n" +
             std::string(20, '.') + "12000/12000 completed.\n"},
        {1, 250, 250, "..250/250 completed.\n"},
        {0, 0, 7, ".0/7 completed.\n"},
        {1, 99, 300, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.total);
        EXPECT_EQ(CaptureStdout([&] {
                      for (uint32_t i = c.from; i <= c.to; ++i) callback.ReportStageProgress(3, i, c.total);
                  }),
                  c.expected);
    }
}

TEST(CliCallback, StageAndRunTexts)
{
    Environment::Get();
    MigrationCliCallback callback;
    // The total of a stage and the failed finish of a run leave no text in the expected output.
    // Stage 9 has no name, so its line starts with a bare space.
    const std::string out = CaptureStdout([&] {
        callback.ReportStart();
        callback.ReportStageStart(0);
        callback.ReportStageTotalSteps(0, 10);
        callback.ReportStageFinish(0, corvane_api::MIGRATION_SUCCESS);
        callback.ReportStageStart(3);
        callback.ReportStageFinish(3, corvane_api::LETTER_MIGRATION_FAILED);
        callback.ReportFinish(corvane_api::LETTER_MIGRATION_FAILED);
        callback.ReportStageStart(9);
        callback.ReportFinish(corvane_api::MIGRATION_SUCCESS);
    });
    EXPECT_EQ(out, "Migration started.\n"
                   "Check storage migration stage started.\n"
                   "Check storage migration stage finished.\n"
                   "Letter migration stage started.\n"
                   "Letter migration stage failed, code: 14.\n"
                   " migration stage started.\n"
                   "Migration completed successfully.\n");
}

TEST(MigrationResultTexts, EveryCodeHasItsTextAndOthersAreUnknown)
{
    // Besides a few known codes, this tries the neighbours of the valid range: -1, 24 and 254
    // share the text of 255.
    const std::map<int, std::string> cases{{0, "Success"},
                                           {1, "Missing argument"},
                                           {7, "Output storage is not empty"},
                                           {10, "Input storage is in removable location"},
                                           {17, "Can not detect mail folder"},
                                           {22, "Migration is running now"},
                                           {23, "Migration cancelled"},
                                           {255, "Unknown error"},
                                           {24, "Unknown error"},
                                           {-1, "Unknown error"},
                                           {254, "Unknown error"}};
    for (const auto& [code, text] : cases) {
        EXPECT_EQ(GetMigrationResultDescription(code), text) << code;
    }
    // The codes from 0 to 23 have no gaps, so a new code without a text of its own fails here.
    for (int code = 0; code <= 23; ++code) {
        EXPECT_NE(GetMigrationResultDescription(code), "Unknown error") << code;
    }
    // Stages 0 to 5 are named, and 6 is the first tag past the end, which gives an empty name.
    for (uint32_t tag = 0; tag <= 6; ++tag) {
        EXPECT_EQ(GetMigrationStageName(tag).empty(), tag == 6) << tag;
    }
}

} // namespace
} // namespace cv::mtest
