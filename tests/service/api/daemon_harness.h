// Runs the real corvane_service as a detached daemon on a private unix socket,
// with a private work directory and a private vpnsim network, and talks to it
// through the generated client stub.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include "api_service.grpc.pb.h"
#include "../../common/processes.h"

namespace cv::apitest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using corvane_api::CorvaneApiService;

inline std::string LibDir()
{
    const char* dir = std::getenv("CORVANE_LIB_DIR");
    return dir != nullptr ? dir : CORVANE_LIB_DIR_DEFAULT;
}

inline std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

inline std::chrono::system_clock::time_point In(std::chrono::milliseconds span)
{
    return std::chrono::system_clock::now() + span;
}

// Polls `condition` until it holds or the deadline passes.
inline bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit)
{
    const auto deadline = Clock::now() + limit;
    while (!condition()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

class TempDir {
public:
    TempDir()
    {
        std::string pattern = (fs::temp_directory_path() / "cv-api-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    }
    ~TempDir()
    {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

inline std::string Quote(const std::string& arg)
{
    std::string quoted = "'";
    for (char c : arg) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// Runs build/root/lib/vpnsim; true when it exits with 0.
inline bool Vpnsim(const std::vector<std::string>& args, std::string* out = nullptr)
{
    std::string command = Quote(LibDir() + "/vpnsim");
    for (const auto& arg : args) command += " " + Quote(arg);
    command += " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return false;
    char buffer[4096];
    std::string text;
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
    const int status = ::pclose(pipe);
    if (out != nullptr) *out = text;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The daemon detaches twice; as a subreaper this process inherits it and can
// collect its exit code.
inline void BecomeSubreaper()
{
    static const bool done = ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
    (void)done;
}

// Exit codes of every child reaped so far (-1: ended by a signal).
inline std::map<pid_t, int>& Reaped()
{
    static std::map<pid_t, int> exits;
    return exits;
}

inline void ReapAvailable()
{
    for (;;) {
        int status = 0;
        const pid_t pid = ::waitpid(-1, &status, WNOHANG);
        if (pid <= 0) return;
        Reaped()[pid] = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
}

// Live (not zombie) children of this process whose command line holds `needle`
// and that are in a session of their own which they do not lead: the detached
// daemon, not its middle stage (before or after that stage's setsid).
inline std::vector<pid_t> LiveChildren(const std::string& needle)
{
    std::vector<pid_t> found;
    const pid_t self = ::getpid();
    const pid_t own_session = ::getsid(0);
    for (const auto& process : cvtest::Processes()) {
        if (process.parent != self || process.state == "Z" || process.session == process.pid ||
            process.session == own_session) {
            continue;
        }
        std::string cmdline = ReadFile(fs::path("/proc") / std::to_string(process.pid) / "cmdline");
        for (char& c : cmdline) {
            if (c == '\0') c = ' ';
        }
        if (cmdline.find(needle) != std::string::npos) found.push_back(process.pid);
    }
    return found;
}

// Raw call of a method by its path with an empty request; the status only.
inline grpc::Status CallByPath(const std::shared_ptr<grpc::Channel>& channel, const std::string& path,
                               std::string* response_bytes = nullptr, std::chrono::milliseconds limit = 10000ms)
{
    grpc::GenericStub stub(channel);
    grpc::ClientContext context;
    context.set_deadline(In(limit));
    grpc::Slice empty(std::string{});
    grpc::ByteBuffer request(&empty, 1);
    grpc::ByteBuffer response;
    grpc::Status status;
    grpc::CompletionQueue queue;
    auto call = stub.PrepareUnaryCall(&context, path, request, &queue);
    call->StartCall();
    call->Finish(&response, &status, nullptr);
    void* tag;
    bool ok;
    queue.Next(&tag, &ok);
    queue.Shutdown();
    while (queue.Next(&tag, &ok)) {}
    if (response_bytes != nullptr) {
        response_bytes->clear();
        std::vector<grpc::Slice> slices;
        if (status.ok() && response.Dump(&slices).ok()) {
            for (auto& s : slices) response_bytes->append(reinterpret_cast<const char*>(s.begin()), s.size());
        }
    }
    return status;
}

inline bool HealthServing(const std::shared_ptr<grpc::Channel>& channel)
{
    std::string bytes;
    return CallByPath(channel, "/grpc.health.v1.Health/Check", &bytes, 1000ms).ok() &&
           bytes == std::string("\x08\x01", 2); // status: SERVING
}

// A private vpnsim network of a few nodes.
class VpnNetwork {
public:
    VpnNetwork(const fs::path& dir, const std::vector<std::string>& nodes) : dir_(dir)
    {
        std::vector<std::string> args = {"init", dir_.string()};
        args.insert(args.end(), nodes.begin(), nodes.end());
        std::string out;
        EXPECT_TRUE(Vpnsim(args, &out)) << out;
    }
    // `setting` as the tool takes it: keys=off, keys=on, vpn=off, vpn=on.
    void State(const std::string& node, const std::string& setting)
    {
        std::string out;
        EXPECT_TRUE(Vpnsim({"state", dir_.string(), node, setting}, &out)) << out;
    }
    const fs::path& dir() const { return dir_; }

private:
    fs::path dir_;
};

class Daemon {
public:
    // Starts the daemon of `node` with its own data home under `root`.
    // `address` replaces the usual "unix:<root>/sock-<node>".
    Daemon(const fs::path& root, const VpnNetwork& network, const std::string& node,
           std::vector<std::string> extra_env = {}, std::optional<fs::path> socket = std::nullopt)
        : data_home_(root / ("home-" + node)), socket_(socket.value_or(root / ("sock-" + node)))
    {
        BecomeSubreaper();
        fs::create_directories(data_home_);
        address_ = "unix:" + socket_.string();
        std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + data_home_.string(),
                                        "XDG_DATA_HOME=" + data_home_.string(),
                                        "CORVANE_VPN_NETWORK=" + network.dir().string(), "CORVANE_VPN_NODE=" + node};
#ifdef CORVANE_SANITIZED_BUILD
        // The sanitizer runtime hides the executable's RUNPATH from dlopen.
        env.push_back("LD_LIBRARY_PATH=" + LibDir());
        env.push_back("ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:log_path=" + (root / ("asan-" + node)).string());
        env.push_back("UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:log_path=" +
                      (root / ("ubsan-" + node)).string());
#endif
        env.insert(env.end(), extra_env.begin(), extra_env.end());
        Spawn(env);
    }

    ~Daemon()
    {
        if (pid_ > 0 && !Exited(0ms)) {
            ::kill(pid_, SIGKILL);
            Exited(10000ms);
        }
    }

    // Waits until the server answers its health check.
    ::testing::AssertionResult WaitServing(std::chrono::milliseconds limit = 60000ms)
    {
        // A channel made before the socket exists would back off for seconds.
        WaitFor([&] { return Exited(0ms) || fs::exists(socket_); }, limit);
        if (!WaitFor([&] { return exit_code_ || Exited(0ms) || HealthServing(Channel()); }, limit)) {
            return ::testing::AssertionFailure() << "daemon never served at " << address_ << "\n" << Log();
        }
        if (exit_code_) {
            return ::testing::AssertionFailure() << "daemon ended with " << *exit_code_ << "\n" << Log();
        }
        return ::testing::AssertionSuccess();
    }

    // Exit code once the daemon has ended within `limit`, none otherwise
    // (-1 when a signal ended it).
    std::optional<int> Exited(std::chrono::milliseconds limit)
    {
        if (exit_code_) return exit_code_;
        if (pid_ <= 0) return std::nullopt;
        const auto deadline = Clock::now() + limit;
        for (;;) {
            ReapAvailable();
            if (auto it = Reaped().find(pid_); it != Reaped().end()) {
                exit_code_ = it->second;
                return exit_code_;
            }
            if (Clock::now() >= deadline) return std::nullopt;
            if (channel_) {
                // Like any client with a call under way, keep the connection serviced,
                // so the server's goodbye is answered at once.
                channel_->WaitForStateChange(channel_->GetState(false), In(10ms));
            } else {
                std::this_thread::sleep_for(10ms);
            }
        }
    }

    // Asks the service to stop and waits for the process; its exit code.
    std::optional<int> Stop(std::chrono::milliseconds limit = 60000ms)
    {
        if (!exit_code_) {
            grpc::ClientContext context;
            context.set_deadline(In(5000ms));
            google::protobuf::Empty empty;
            Stub().StopCore(&context, empty, &empty);
        }
        return Exited(limit);
    }

    // What the sanitizers reported for the daemon, empty when nothing.
    std::string SanitizerReport() const
    {
        std::string report;
        for (const auto& entry : fs::directory_iterator(data_home_.parent_path())) {
            const std::string name = entry.path().filename();
            if (name.rfind("asan-", 0) == 0 || name.rfind("ubsan-", 0) == 0) report += ReadFile(entry.path());
        }
        return report;
    }

    std::shared_ptr<grpc::Channel> Channel()
    {
        if (!channel_) channel_ = grpc::CreateChannel(address_, grpc::InsecureChannelCredentials());
        return channel_;
    }
    CorvaneApiService::Stub& Stub()
    {
        if (!stub_) stub_ = CorvaneApiService::NewStub(Channel());
        return *stub_;
    }

    void DropChannel()
    {
        stub_.reset();
        channel_.reset();
    }
    std::string Log() const
    {
        return ReadFile(WorkDir() / "corvane.log");
    }
    fs::path WorkDir() const
    {
        return data_home_ / "Orvikon" / "TelvorCorvane";
    }
    const std::string& address() const
    {
        return address_;
    }
    const fs::path& socket() const
    {
        return socket_;
    }
    pid_t pid() const
    {
        return pid_;
    }

private:
    // The middle stage ignores SIGCHLD, so a daemon that fails before that stage
    // has ended is reaped by the kernel and its code is lost: start it again.
    void Spawn(std::vector<std::string>& env)
    {
        for (int attempt = 0; attempt < 20; ++attempt) {
            if (SpawnOnce(env)) return;
        }
        ADD_FAILURE() << "the daemon's exit code was lost on every start";
    }

    // False when the daemon ended unseen.
    bool SpawnOnce(std::vector<std::string>& env)
    {
        const std::string program = LibDir() + "/corvane_service";
        std::vector<std::string> args = {program, address_};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        pid_t first = -1;
        if (::posix_spawn(&first, program.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) {
            ADD_FAILURE() << "cannot start " << program;
            return true;
        }
        int status = 0;
        ::waitpid(first, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the starting process failed";
        std::set<pid_t> known;
        for (const auto& [pid, code] : Reaped()) known.insert(pid);
        const auto ended = [&] {
            std::vector<pid_t> pids;
            for (const auto& [pid, code] : Reaped()) {
                if (known.count(pid) == 0) pids.push_back(pid);
            }
            return pids;
        };
        // The detached daemon lands here once its parent has gone: alive, or
        // already ended (a start-up failure), then the later of the two stages.
        bool lost = false;
        const bool found = WaitFor(
            [&] {
                ReapAvailable();
                const size_t reaped_before = ended().size();
                const auto live = LiveChildren(socket_.string());
                if (!live.empty()) {
                    pid_ = live.front();
                    return true;
                }
                ReapAvailable();
                const auto pids = ended();
                if (pids.size() >= 2) {
                    pid_ = pids.back();
                    exit_code_ = Reaped()[pid_];
                    return true;
                }
                // The daemon is handed over before its middle stage ends: with that
                // stage reaped before the look, a daemon neither alive then nor
                // ended since was never ours.
                lost = reaped_before == 1 && pids.size() == 1;
                return lost;
            },
            20000ms);
        if (!found) ADD_FAILURE() << "the daemon process was not found";
        return !lost;
    }

    fs::path data_home_;
    fs::path socket_;
    std::string address_;
    pid_t pid_ = -1;
    std::optional<int> exit_code_;
    std::shared_ptr<grpc::Channel> channel_;
    std::unique_ptr<CorvaneApiService::Stub> stub_;
};

} // namespace cv::apitest
