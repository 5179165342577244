/*
 * Exercises the work directory lookup and the file helpers against a real file system, checking
 * both what they return and what they write to the log. A shared fixture gives each test its own
 * directory under the temporary base set up by the log environment, and remembers how long the log
 * was at the start so that a test sees just its own lines. Tests that depend on environment
 * variables change them through a guard that restores the old values on scope exit. The test that
 * must give up root does so in a forked child and gets its answer back through a pipe.
 */
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include "log_test_env.h"

namespace cv {
namespace {
namespace fs = std::filesystem;

::testing::Environment* const kEnv = ::testing::AddGlobalTestEnvironment(new test::LogDirEnvironment);

// Sets or unsets an environment variable for the length of a block.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name)
    {
        // The old value is copied into a string before the variable is changed, because setenv and
        // unsetenv may invalidate the pointer that getenv returned.
        if (const char* old = std::getenv(name)) old_ = old;
        // An empty string and nullopt are different inputs here: the first leaves the variable set
        // but empty, the second removes it.
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }
    // A variable that was unset before is unset again rather than left empty, so later tests see
    // the same state as before. Nested guards unwind in reverse order, which also makes two guards
    // on one name restore correctly.
    ~ScopedEnv()
    {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

private:
    // Just the pointer is kept, so the name must outlive the guard. The tests pass string
    // literals.
    const char* name_;
    std::optional<std::string> old_;
};

// Tests in this fixture share one log file, so log checks go through NewLog and not through the
// whole file.
class FileUtilsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        SetLogName("fu_tests");
        SetLogLevel(kLogLevelVerbose);
        // The test name serves as the directory name, which keeps files of different tests apart
        // as long as the names are unique within the binary.
        dir_ = fs::path(test::TestDataHome()) / ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::create_directories(dir_);
        // This is taken last, so lines logged by earlier tests fall before the offset and are cut
        // off by NewLog.
        log_offset_ = test::ReadLog("fu_tests").size();
    }
    void TearDown() override { SetLogLevel(kDefaultLogLevel); }

    // Log text written since the test began.
    std::string NewLog() const { return test::ReadLog("fu_tests").substr(log_offset_); }

    // The stream is a temporary, so the file is flushed and closed by the end of the statement and
    // can be read or copied right after.
    static void Write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

    fs::path dir_;
    size_t log_offset_ = 0;
};

// Gives an empty string when the user has no passwd entry or the entry has no home.
std::string PasswordHome()
{
    struct passwd* pw = ::getpwuid(::getuid());
    return pw != nullptr && pw->pw_dir != nullptr ? pw->pw_dir : "";
}

// The rows fix the order of the sources: a non-empty XDG_DATA_HOME wins, then HOME with
// .local/share added, then the passwd home. A trailing slash adds no second one, so "/data/" and
// "/data" give the same result, and an empty XDG_DATA_HOME counts as unset.
TEST_F(FileUtilsTest, WorkDirFollowsEnvironment)
{
    struct Case {
        std::optional<std::string> xdg;
        std::optional<std::string> home;
        std::string expected;
    };
    const Case cases[] = {
        {"/data", "/home/u", "/data/Orvikon/TelvorCorvane"},
        {"/data/", std::nullopt, "/data/Orvikon/TelvorCorvane"},
        {"", "/home/u", "/home/u/.local/share/Orvikon/TelvorCorvane"},
        {std::nullopt, "/home/u", "/home/u/.local/share/Orvikon/TelvorCorvane"},
        {std::nullopt, std::nullopt, (fs::path(PasswordHome()) / ".local/share/Orvikon/TelvorCorvane").string()},
    };
    for (const auto& c : cases) {
        // Both guards live for one pass of the loop, so each row starts from the original
        // environment.
        ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
        ScopedEnv home("HOME", c.home);
        EXPECT_EQ(GetPlatformWorkDir(), c.expected)
            << "XDG_DATA_HOME=" << c.xdg.value_or("<unset>") << " HOME=" << c.home.value_or("<unset>");
    }
}

// With both variables unset and no passwd entry, the lookup has no home left to use and must
// answer with a path relative to the current directory.
TEST_F(FileUtilsTest, WorkDirFallsBackToCurrentDirectoryWithoutAnyHome)
{
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to become a user without a passwd entry";
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // The user id and the current directory belong to the whole process, and giving up root can't
    // be undone here, so the change is made in a child and the test process stays as it was.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(fds[0]);
        ::unsetenv("XDG_DATA_HOME");
        ::unsetenv("HOME");
        // A user id with no entry in the password database.
        uid_t uid = 54000;
        while (::getpwuid(uid) != nullptr) ++uid;
        // The directory change comes first, while the child still has root's access to the path.
        // The exit codes tell the steps apart: 2 for this setup, 3 for a failed write to the pipe.
        // _exit leaves without running the exit handlers inherited from the test process.
        if (::chdir(dir_.c_str()) != 0 || ::setuid(uid) != 0) ::_exit(2);
        const std::string result = GetPlatformWorkDir();
        if (::write(fds[1], result.data(), result.size()) != static_cast<ssize_t>(result.size())) {
            ::_exit(3);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    // The parent has closed its own copy of the write end by now. With that copy open, read would
    // never report end of file and the loop below would hang.
    std::string result;
    char buffer[256];
    ssize_t n;
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) result.append(buffer, n);
    ::close(fds[0]);
    int status = 0;
    // Waiting after the pipe is drained collects the child's status, so a failed setup shows up as
    // an exit code and not just as an empty result.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(result, "./Orvikon/TelvorCorvane");
}

// An old "corvane" directory is moved to the new place if that place is absent or empty. If the
// new place holds files, nothing is merged or overwritten: both databases stay as they were and
// the old directory is returned as the work directory.
TEST_F(FileUtilsTest, LegacyDirectoryIsMovedOrKeptWhenMoveFails)
{
    struct Case {
        const char* name;
        bool new_dir_exists;
        bool new_dir_has_file;
        bool moved;
    };
    const Case cases[] = {
        {"no_new_dir", false, false, true},
        {"empty_new_dir", true, false, true},
        {"new_dir_with_files", true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row gets its own base, so a move in one row can't affect the next.
        const fs::path base = dir_ / c.name;
        const fs::path legacy = base / "corvane";
        const fs::path fresh = base / "Orvikon" / "TelvorCorvane";
        fs::create_directories(legacy);
        Write(legacy / "cv.db", "legacy db");
        if (c.new_dir_exists) fs::create_directories(fresh);
        if (c.new_dir_has_file) Write(fresh / "cv.db", "new db");

        ScopedEnv xdg("XDG_DATA_HOME", base.string());
        const std::string result = GetPlatformWorkDir();
        if (c.moved) {
            EXPECT_EQ(result, fresh.string());
            EXPECT_FALSE(fs::exists(legacy));
            EXPECT_EQ(test::ReadWholeFile(fresh / "cv.db"), "legacy db");
            // The second call finds nothing to move.
            EXPECT_EQ(GetPlatformWorkDir(), fresh.string());
        } else {
            EXPECT_EQ(result, legacy.string());
            EXPECT_EQ(test::ReadWholeFile(legacy / "cv.db"), "legacy db");
            EXPECT_EQ(test::ReadWholeFile(fresh / "cv.db"), "new db");
        }
    }
}

// Asking for the path is free of side effects when there is nothing to move: not even the base
// directory appears.
TEST_F(FileUtilsTest, WorkDirCreatesNothingWithoutLegacyDirectory)
{
    ScopedEnv xdg("XDG_DATA_HOME", (dir_ / "base").string());
    EXPECT_EQ(GetPlatformWorkDir(), (dir_ / "base/Orvikon/TelvorCorvane").string());
    EXPECT_FALSE(fs::exists(dir_ / "base"));
}

// Covers an existing directory (true, silent), a new chain of directories (true, with a debug
// line), a regular file at the path (false) and a regular file as a parent (false). The 'Success'
// text in the third row is the message for a zero error code: no system call failed, the path is
// simply not a directory.
TEST_F(FileUtilsTest, CreateDirectoriesOutcomes)
{
    fs::create_directories(dir_ / "existing");
    Write(dir_ / "regular", "x");
    struct Case {
        fs::path path;
        bool result;
        const char* log; // expected log text, or "" for no line at all
    };
    const Case cases[] = {
        {dir_ / "existing", true, ""},
        {dir_ / "a/b/c", true, "[DEBUG] file_utils.cpp"},
        {dir_ / "regular", false, "- is not a directory: 'Success'"},
        {dir_ / "regular/sub", false, "Failed to create directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        // Remembering the length per row ties the log check to this call, which the "no line at
        // all" row depends on.
        const size_t before = NewLog().size();
        EXPECT_EQ(CreateDirectories(c.path), c.result);
        const std::string added = NewLog().substr(before);
        if (*c.log == '\0') {
            EXPECT_EQ(added, "");
        } else {
            EXPECT_NE(added.find(c.log), std::string::npos) << added;
        }
        if (c.result) {
            EXPECT_TRUE(fs::is_directory(c.path));
        }
    }
    EXPECT_NE(NewLog().find("Create dirpath " + (dir_ / "a/b/c").string()), std::string::npos);
}

// Four threads race to create the same nested path. A thread that finds a level already made by
// another must still report success, so the count has to reach 4 in each round.
TEST_F(FileUtilsTest, ConcurrentCreationOfOneDirectorySucceedsEverywhere)
{
    for (int round = 0; round < 20; ++round) {
        const fs::path target = dir_ / ("r" + std::to_string(round)) / "x" / "y";
        std::atomic<int> ok{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&] { ok += CreateDirectories(target) ? 1 : 0; });
        }
        for (auto& th : threads) th.join();
        EXPECT_EQ(ok.load(), 4) << round;
    }
}

// The plain copy leaves an existing target untouched and logs an error, while the overwriting one
// warns and then replaces it. With a missing source both fail and leave no target behind.
TEST_F(FileUtilsTest, CopyRefusesOrOverwritesExistingTarget)
{
    Write(dir_ / "src", "new content");
    Write(dir_ / "dst", "old content");

    EXPECT_FALSE(CopyFile(dir_ / "src", dir_ / "dst"));
    EXPECT_EQ(test::ReadWholeFile(dir_ / "dst"), "old content");
    EXPECT_NE(NewLog().find("[ERROR] file_utils.cpp"), std::string::npos);
    EXPECT_NE(
        NewLog().find("Failed to copy file '" + (dir_ / "src").string() + "' -> '" + (dir_ / "dst").string() + "': "),
        std::string::npos);

    EXPECT_TRUE(CopyFileWithOverwrite(dir_ / "src", dir_ / "dst"));
    EXPECT_EQ(test::ReadWholeFile(dir_ / "dst"), "new content");
    const std::string log = NewLog();
    const size_t warning = log.find("File '" + (dir_ / "dst").string() + "' already exists and will be overwritten");
    const size_t copied =
        log.rfind("File copied: '" + (dir_ / "src").string() + "' -> '" + (dir_ / "dst").string() + "'");
    ASSERT_NE(warning, std::string::npos);
    ASSERT_NE(copied, std::string::npos);
    // The warning must come before the success line, so a log cut short by a failed copy still
    // tells that the target was about to be replaced.
    EXPECT_LT(warning, copied);

    EXPECT_TRUE(CopyFile(dir_ / "src", dir_ / "fresh"));
    EXPECT_EQ(test::ReadWholeFile(dir_ / "fresh"), "new content");
    EXPECT_FALSE(CopyFile(dir_ / "missing", dir_ / "other"));
    EXPECT_FALSE(CopyFileWithOverwrite(dir_ / "missing", dir_ / "other"));
    EXPECT_FALSE(fs::exists(dir_ / "other"));
}

// The rows build on each other and must run in this order: the first rename takes "a" away, which
// is why the second one fails, and the first removal needs the "b" that the rename made. Removing
// a path that doesn't exist counts as success, an empty directory can be removed, and a directory
// with content is refused.
TEST_F(FileUtilsTest, RenameAndRemoveReportOutcome)
{
    Write(dir_ / "a", "a");
    fs::create_directories(dir_ / "full");
    Write(dir_ / "full/f", "f");
    fs::create_directories(dir_ / "empty");

    struct Case {
        std::function<bool()> action;
        bool result;
        std::string log;
    };
    const Case cases[] = {
        {[&] { return RenameFile(dir_ / "a", dir_ / "b"); }, true, "[VERBOSE] file_utils.cpp"},
        {[&] { return RenameFile(dir_ / "a", dir_ / "c"); }, false,
         "Failed to rename file '" + (dir_ / "a").string() + "' -> '" + (dir_ / "c").string() + "': "},
        {[&] { return RemoveFile(dir_ / "b"); }, true, "File removed: '" + (dir_ / "b").string() + "'"},
        {[&] { return RemoveFile(dir_ / "never_existed"); }, true,
         "File removed: '" + (dir_ / "never_existed").string() + "'"},
        {[&] { return RemoveFile(dir_ / "empty"); }, true, "File removed"},
        {[&] { return RemoveFile(dir_ / "full"); }, false,
         "Failed to remove file '" + (dir_ / "full").string() + "': "},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        const size_t before = NewLog().size();
        EXPECT_EQ(cases[i].action(), cases[i].result);
        EXPECT_NE(NewLog().substr(before).find(cases[i].log), std::string::npos) << NewLog();
    }
    EXPECT_TRUE(fs::exists(dir_ / "full/f"));
    EXPECT_FALSE(fs::exists(dir_ / "b"));
}

// Symbolic links and ".." are resolved, and a path that doesn't exist gives an empty string plus a
// log line.
TEST_F(FileUtilsTest, CanonicalPathResolvesLinksOrReportsEmpty)
{
    fs::create_directories(dir_ / "real/inner");
    fs::create_directory_symlink(dir_ / "real", dir_ / "link");
    // The expected value starts from the canonical form of the test directory, because the
    // temporary base may itself lie behind a link.
    const std::string canonical_dir = fs::canonical(dir_).string();
    EXPECT_EQ(GetCanonicalPath(dir_ / "link/inner/../inner"), canonical_dir + "/real/inner");
    EXPECT_EQ(GetCanonicalPath(dir_ / "missing"), "");
    EXPECT_NE(NewLog().find("Failed to make canonical path from '" + (dir_ / "missing").string()), std::string::npos);
}

} // namespace
} // namespace cv
