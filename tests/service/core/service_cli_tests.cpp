/*
 * Runs the service binary as a child process and checks its exit codes, output, log and the state
 * of the daemon it detaches. Each test gets its own temporary directory holding a copy of the
 * binary, to which it may add a library. RunProgram collects the output and exit code of the
 * process it starts, and RunDaemon then calls ReapOrphans for the processes left behind by the
 * detaching. That works because the suite first makes this process a child subreaper, so the
 * orphans become its children. Facts about the daemon itself come from its log and from a probe
 * file named in its environment.
 */
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../../common/processes.h"

namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Reading a program's output and reaping its orphans each start their own period of this length,
// so one daemon run may take longer than a single period.
constexpr auto kDeadline = 60s;

std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

struct Exit {
    pid_t pid = 0;
    int code = -1; // exit status, or -1 when killed by a signal
};

// A status from waitpid packs the exit code and the signal together. A normal exit with 7 gives 7,
// while death by SIGKILL gives -1, which no exit status can equal because those lie between 0 and
// 255.
Exit ToExit(pid_t pid, int status)
{
    return {pid, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

struct RunResult {
    int code = -1;
    std::string out;
    std::string err;
};

// Runs the program with exactly the given environment, feeding it one extra
// inherited descriptor (5, on /dev/zero) that a daemon must close.
RunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::vector<std::string>& env)
{
    // The pipes are close-on-exec, so the program does not inherit these descriptors under their
    // original numbers. The copies that dup2 makes lose that flag, which is why 1, 2 and 5 survive
    // the exec.
    int out[2], err[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    const int zero = ::open("/dev/zero", O_RDONLY | O_CLOEXEC);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_adddup2(&actions, zero, 5);
    // argv_store must be complete before pointers into it are taken: inserting the program name
    // moves the strings, and short ones keep their characters inside the string object.
    std::vector<std::string> argv_store = args;
    argv_store.insert(argv_store.begin(), program);
    std::vector<char*> argv;
    for (auto& a : argv_store) argv.push_back(a.data());
    argv.push_back(nullptr);
    // posix_spawn takes arrays of non-const char pointers ending in a null pointer, hence the
    // local copy of the environment. Both stores must outlive the spawn call.
    std::vector<std::string> env_store = env;
    std::vector<char*> envp;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    // The parent's write ends are closed straight after the spawn. While they stayed open, the
    // reads below would never see end of file.
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    ::close(zero);
    RunResult result;
    EXPECT_EQ(rc, 0);
    if (rc != 0) return result;
    // Read until both pipes close (every descendant has let go of them).
    struct pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_pipes = 2;
    const auto deadline = Clock::now() + kDeadline;
    // Both pipes are drained together, since a program that fills one while the parent blocks on
    // the other would stall both sides. The poll timeout of 100 ms lets the deadline be checked
    // even when nothing arrives.
    while (open_pipes > 0 && Clock::now() < deadline) {
        if (::poll(fds, 2, 100) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            // A pipe that is finished has its descriptor set to -1, which poll ignores. A hang-up
            // without data also sets revents, and the read then returns 0 and closes that side.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[4096];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, n);
            } else {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open_pipes;
            }
        }
    }
    // A pipe is still open here just when the deadline passed first. The output gathered so far is
    // kept in the result.
    for (auto& f : fds) {
        if (f.fd >= 0) ::close(f.fd);
    }
    int status = 0;
    // Waits for this one pid, so the exits of adopted orphans stay available to ReapOrphans.
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    result.code = ToExit(pid, status).code;
    return result;
}

// Children of this process other than those we waited for directly: the
// orphaned stages of a detaching daemon, which land here as we are a subreaper.
std::vector<pid_t> OwnChildren()
{
    std::vector<pid_t> children;
    for (const auto& process : cvtest::Processes()) {
        // The kernel makes the subreaper the parent of orphans, so comparing parent ids finds the
        // adopted processes too.
        if (process.parent == ::getpid()) children.push_back(process.pid);
    }
    return children;
}

// Reaps every orphaned descendant and returns their exits in reaping order.
std::vector<Exit> ReapOrphans()
{
    std::vector<Exit> exits;
    const auto deadline = Clock::now() + kDeadline;
    for (;;) {
        int status = 0;
        // WNOHANG separates three outcomes: a pid for a reaped child, 0 when children exist but
        // still run, and -1 when none is left. A later stage may be adopted while the loop runs,
        // so it goes on until -1.
        const pid_t pid = ::waitpid(-1, &status, WNOHANG);
        if (pid > 0) {
            exits.push_back(ToExit(pid, status));
            continue;
        }
        if (pid < 0) break; // no children left
        if (Clock::now() > deadline) {
            ADD_FAILURE() << "daemon did not end in time";
            // After the deadline the remaining children are killed and then waited for without
            // WNOHANG. Their exits are not added to the result, so the caller sees just those that
            // ended by themselves.
            for (pid_t child : OwnChildren()) ::kill(child, SIGKILL);
            while (::waitpid(-1, &status, 0) > 0) {}
            break;
        }
        std::this_thread::sleep_for(10ms);
    }
    return exits;
}

class ServiceCliTest : public ::testing::Test {
protected:
    // Without this attribute an orphaned daemon would go to init or another subreaper, and its
    // exit code could not be read here. It belongs to the process, so setting it once per suite is
    // enough.
    static void SetUpTestSuite() { ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }

    void SetUp() override
    {
        // mkdtemp writes the chosen name over the X characters, so the template has to be a
        // writable array.
        char templ[] = "/tmp/cv_cli_test_XXXXXX";
        ASSERT_NE(::mkdtemp(templ), nullptr);
        root_ = templ;
        bin_ = root_ / "lib";
        fs::create_directories(bin_);
        fs::copy_file(CORVANE_SERVICE_BINARY, bin_ / "corvane_service");
        // This directory is named but not created, which lets a test tell from its existence
        // whether the program touched its work directory.
        data_ = root_ / "data";
        probe_ = root_ / "probe.txt";
    }
    void TearDown() override
    {
        // The overload with an error code keeps a failed removal from throwing out of the
        // teardown.
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    // copy_file throws when the target exists, so a test that installs several libraries in turn
    // must remove the previous one first.
    void InstallLibrary(const fs::path& library) { fs::copy_file(library, bin_ / "libvpn_api.so"); }

    std::vector<std::string> Environment(const fs::path& data_home) const
    {
        std::vector<std::string> env = {"PATH=/usr/bin:/bin", "XDG_DATA_HOME=" + data_home.string(),
                                        "HOME=" + (root_ / "home").string(), "CV_TEST_PROBE_FILE=" + probe_.string()};
#ifdef CORVANE_SANITIZED_BUILD
        // The sanitizer runtime intercepts dlopen and so hides the executable's
        // RUNPATH from the loader; point the search at the binary's folder instead.
        env.push_back("LD_LIBRARY_PATH=" + bin_.string());
#endif
        // The program sees just this list and not the environment of the test, so sanitizer
        // options have to be passed on by name. Unset ones are left out.
        for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
            if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
        }
        return env;
    }

    RunResult RunService(const std::vector<std::string>& args)
    {
        return RunProgram((bin_ / "corvane_service").string(), args, Environment(data_));
    }

    // Starts the daemon and returns the detached process's exit code.
    int RunDaemon(const fs::path& data_home, const std::string& address)
    {
        std::vector<Exit> exits;
        // The intermediate stage ignores SIGCHLD, so a daemon that ends before that
        // stage has exited is reaped by the kernel and its code is lost: run again.
        for (int attempt = 0; attempt < 20; ++attempt) {
            const RunResult started =
                RunProgram((bin_ / "corvane_service").string(), {address}, Environment(data_home));
            // The started process has to end with 0 and print nothing even when the daemon later
            // fails, because startup errors are reported by the detached process through its own
            // code and log.
            EXPECT_EQ(started.code, 0);
            EXPECT_EQ(started.out, "");
            EXPECT_EQ(started.err, "");
            exits = ReapOrphans();
            // A single exit with 0 is the session leader alone, meaning the daemon's code was
            // lost, so that is the one result that leads to another attempt.
            if (exits.size() != 1 || exits[0].code != 0) break;
        }
        // The session leader between the two forks ends with 0; the daemon with its
        // code (the two may be reaped in either order).
        EXPECT_EQ(exits.size(), 2u);
        // No exit code can be -100, so a caller's comparison fails for certain.
        if (exits.size() != 2) return -100;
        // Exits of {0, 4} make the second one the daemon, and {4, 0} the first. If both are 0, the
        // second is taken and the returned code is 0 either way.
        const bool second_is_daemon = exits[0].code == 0;
        EXPECT_TRUE(exits[0].code == 0 || exits[1].code == 0);
        daemon_pid_ = exits[second_is_daemon ? 1 : 0].pid;
        return exits[second_is_daemon ? 1 : 0].code;
    }

    std::string DaemonLog() const
    {
        // The path is built from data_, so the text belongs to the daemon only when it was started
        // with data_ as its data home. A file that cannot be opened gives an empty string.
        return ReadFile(data_ / "Orvikon" / "TelvorCorvane" / "corvane.log");
    }

    std::map<std::string, std::string> Probe() const
    {
        std::map<std::string, std::string> facts;
        std::istringstream in(ReadFile(probe_));
        std::string line;
        while (std::getline(in, line)) {
            // Splits at the first equals sign, so a value may contain more of them: "fds=0,1,2,"
            // gives the key "fds" and the value "0,1,2,". Lines without the sign are skipped, and
            // an absent file gives an empty map.
            const size_t eq = line.find('=');
            if (eq != std::string::npos) facts[line.substr(0, eq)] = line.substr(eq + 1);
        }
        return facts;
    }

    fs::path root_, bin_, data_, probe_;
    pid_t daemon_pid_ = 0;
};

TEST_F(ServiceCliTest, UsageAndVersion)
{
    const std::string usage = "Usage: corvane_service --version | --migrate [arguments] | <service_address>\n"
                              "--version - Print current version\n"
                              "--migrate - Run migration tool (type --migrate -h for details)\n"
                              "<service_address> should be one of:\n"
                              "  dns:<host>[:<port>]\n"
                              "  unix:<path>, unix://<absolute_path>\n"
                              "  unix-abstract:<abstract_path>\n"
                              "  ipv4:<ip_address>[:<port>][,<ip_address>[:<port>],...]\n"
                              "  ipv6:<ip_address>[:<port>][,<ip_address>[:<port>],...]\n";
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string out;
    };
    // The last case shows that a leading --version decides the outcome: the arguments after it
    // start neither a migration nor a daemon.
    const Case cases[] = {
        {{}, 1, usage},
        {{"--version"}, 0, "1.3.0-606\n"},
        {{"--version", "--migrate", "unix:/tmp/x"}, 0, "1.3.0-606\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.size());
        const RunResult r = RunService(c.args);
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
    }
    // Nothing was detached and no work directory was touched.
    EXPECT_TRUE(ReapOrphans().empty());
    EXPECT_FALSE(fs::exists(data_));
}

TEST_F(ServiceCliTest, StartupFailuresEndTheDaemonWithTheirCodes)
{
    const fs::path fake = FAKE_VPN_ROOT;
    struct Case {
        const char* name;
        fs::path library; // empty: no library beside the binary
        int code;
        const char* log;
    };
    const Case cases[] = {
        {"no library", "", 4, "Could not get vpn api library"},
        {"missing entry", fake / "no_encryption_entry/libvpn_api.so", 4, "Could not get vpn api library"},
        {"null vpn table", fake / "null_vpn/libvpn_api.so", 4, "Could not get vpn api library"},
        {"null mail table", fake / "null_mail/libvpn_api.so", 2, "Could not get corvane api library"},
        {"null encryption table", fake / "null_encryption/libvpn_api.so", 3, "Could not get encryption api library"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        // Each case starts without the previous library and log, so a message found below was
        // written by this run.
        fs::remove(bin_ / "libvpn_api.so", ec);
        fs::remove_all(data_, ec);
        if (!c.library.empty()) InstallLibrary(c.library);

        EXPECT_EQ(RunDaemon(data_, "unix:" + (root_ / "socket").string()), c.code);
        const std::string log = DaemonLog();
        // Matches a line such as "[12][ERROR] main.cpp:40 main: Could not get vpn api library".
        // The numbers and the function name may vary, while the level, the source file and the
        // message may not.
        const std::regex line(std::string(R"(\[\d+\]\[ERROR\] main\.cpp:\d+ \w+: )") + c.log + "\n");
        EXPECT_TRUE(std::regex_search(log, line)) << log;
    }
}

TEST_F(ServiceCliTest, UnusableWorkDirEndsWithSix)
{
    InstallLibrary(fs::path(FAKE_VPN_ROOT) / "null_vpn/libvpn_api.so");
    // A regular file stands where the data home should be, so no directory can be created beneath
    // it. The installed library would by itself lead to code 4, so getting 6 shows that the work
    // directory is handled first.
    std::ofstream(root_ / "file") << "not a directory";
    EXPECT_EQ(RunDaemon(root_ / "file", "unix:" + (root_ / "socket").string()), 6);
    // It stopped before binding the library.
    EXPECT_FALSE(fs::exists(probe_));
}

TEST_F(ServiceCliTest, DaemonIsDetachedWithPrivateFilesAndQuietDescriptors)
{
    InstallLibrary(fs::path(FAKE_VPN_ROOT) / "null_vpn/libvpn_api.so");
    // The null table ends the daemon with 4 on its own, so there is no running service to stop,
    // yet the library has been loaded and the probe file can be examined.
    ASSERT_EQ(RunDaemon(data_, "unix:" + (root_ / "socket").string()), 4);
    auto facts = Probe();
    ASSERT_FALSE(facts.empty());
    EXPECT_EQ(facts["pid"], std::to_string(daemon_pid_)); // the code came from the daemon
    // Descriptor 5, which RunProgram passed in, must be gone from this list.
    EXPECT_EQ(facts["fds"], "0,1,2,");
    for (const char* fd : {"fd0", "fd1", "fd2"}) EXPECT_EQ(facts[fd], "/dev/null") << fd;
    // The probe holds the mask in decimal, so octal 077 is compared as "63".
    EXPECT_EQ(facts["umask"], std::to_string(077));
    EXPECT_EQ(facts["cwd"], "/");
    // A session of its own, of which it is not the leader (no terminal can be acquired).
    EXPECT_NE(facts["sid"], std::to_string(::getsid(0)));
    EXPECT_NE(facts["sid"], facts["pid"]);
    struct stat st {};
    ASSERT_EQ(::stat((data_ / "Orvikon/TelvorCorvane/corvane.log").c_str(), &st), 0);
    // No permission bit for group or others may be set on the log: 0600 passes, 0640 does not.
    EXPECT_EQ(st.st_mode & 077, 0u);
}

TEST_F(ServiceCliTest, DaemonWithTheRealLibraryReportsAnAddressItCannotServe)
{
    InstallLibrary(REAL_VPN_LIBRARY);
    // A malformed address: the service can't be built, which is no success.
    EXPECT_EQ(RunDaemon(data_, "no-such-scheme:address"), 7);
    // Code 7 has to come from building the service. A library or table that could not be obtained
    // would have left one of the "Could not get" messages.
    EXPECT_EQ(DaemonLog().find("Could not get"), std::string::npos) << DaemonLog();
}

} // namespace
