/*
 * Finds the address of the local service, makes gRPC channels to it, sends raw-byte calls over
 * them and starts the service when nothing answers. ServiceLink::Connect ties this together: it
 * resolves the endpoint, reuses a ready channel or probes health, and, if allowed, spawns the
 * program under a file lock and polls until it serves. The chosen address and channel are shared
 * under one mutex, which Connect holds throughout, so other threads asking the link for a channel
 * wait while a start is under way.
 */
#include "bridge_service.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include <grpcpp/generic/generic_stub.h>

#include "bridge_log.h"
#include "bridge_wire.h"

extern char** environ;

namespace corvane_bridge {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr const char* kSocketName = "corvane_service.sock";
constexpr const char* kLockName = "corvane_service.lock";
constexpr const char* kServiceProgram = "corvane_service";
constexpr const char* kHealthCheckPath = "/grpc.health.v1.Health/Check";
constexpr std::uint64_t kHealthServing = 1;
constexpr milliseconds kProbeTimeout{2'000};
// Caps one probe during a start, so that the polling loop soon tries again on a fresh channel.
constexpr milliseconds kStartProbeTimeout{500};
constexpr milliseconds kStartPollPeriod{50};

std::string ErrnoText(int error)
{
    return std::strerror(error);
}

// A directory for the socket that only the current user can reach: created
// with 0700, and refused when it is a link, not ours or open to others.
std::optional<std::string> PrivateDir(const std::string& path)
{
    // An existing path is no failure here; the checks below decide whether it will do.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        LogError("Cannot create directory " + path + ": " + ErrnoText(errno));
        return std::nullopt;
    }
    // lstat looks at the path itself, so a symbolic link fails the S_ISDIR test even when it leads
    // to a directory.
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        LogError("Cannot examine directory " + path + ": " + ErrnoText(errno));
        return std::nullopt;
    }
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
        LogError("Refusing socket directory " + path + ": not a directory of the current user");
        return std::nullopt;
    }
    // Rights of group and others are first taken away: 0755 & 077 leaves 055, so chmod runs, and
    // the directory is refused only if that fails.
    if ((info.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0) {
        LogError("Refusing socket directory " + path + ": open to other users");
        return std::nullopt;
    }
    return path;
}

// Asks the loader which file holds this very function, so the service program is looked for beside
// the library wherever it was loaded from: /opt/a/libcorvane.so gives /opt/a.
std::string LibraryDir()
{
    Dl_info info{};
    if (::dladdr(reinterpret_cast<const void*>(&LibraryDir), &info) == 0 || info.dli_fname == nullptr) {
        return {};
    }
    std::string path = info.dli_fname;
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

enum class Probe { kServing, kUnreachable, kOther };

// Only UNAVAILABLE counts as unreachable, the one result that lets Connect go on to start a
// service. A timeout or another error gives kOther, since something may already hold the address.
Probe ProbeHealth(const std::shared_ptr<grpc::Channel>& channel, milliseconds timeout)
{
    std::string response;
    // An empty service name asks about the whole server.
    const grpc::Status status = UnaryCall(channel, kHealthCheckPath, {}, &response, timeout);
    if (status.error_code() == grpc::StatusCode::UNAVAILABLE) return Probe::kUnreachable;
    if (!status.ok()) return Probe::kOther;
    // Stays 0 when the response lacks the field, as an empty message does, and so counts as not
    // serving.
    std::uint64_t serving = 0;
    const bool parsed = wire::ReadVarintFields(response, [&](std::uint32_t field, std::uint64_t value) {
        if (field == 1) serving = value;
    });
    return parsed && serving == kHealthServing ? Probe::kServing : Probe::kOther;
}

// Holds an exclusive lock on a file for the life of the object (no-op for "").
class FileLock {
public:
    explicit FileLock(const std::string& path)
    {
        if (path.empty()) return;
        // O_CLOEXEC keeps a spawned service from inheriting the descriptor; the lock lasts until
        // every copy is closed and would otherwise outlive this object.
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd_ < 0) return;
        // A signal may interrupt the wait for the lock, so it is taken up again.
        while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {}
    }
    ~FileLock()
    {
        if (fd_ >= 0) ::close(fd_);
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    int fd_ = -1;
};

// Starts `corvane_service <address>`; it detaches itself, so the process
// started here ends at once, with 0 unless the start failed.
std::optional<pid_t> SpawnService(const std::string& address)
{
    const std::string dir = LibraryDir();
    if (dir.empty()) {
        LogError("Cannot find the directory of the bridge library");
        return std::nullopt;
    }
    const std::string program = dir + "/" + kServiceProgram;
    // The array borrows the characters of program and address, which both outlive the spawn call;
    // the null pointer ends the list.
    std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>(address.c_str()), nullptr};

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    // The service must not inherit the GUI's blocked or ignored signals.
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    // Without these flags posix_spawn ignores the mask and the signal set given above.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    // posix_spawn returns the error number itself, so errno is not consulted.
    const int error = ::posix_spawn(&pid, program.c_str(), nullptr, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    if (error != 0) {
        LogError("Cannot start " + program + ": " + ErrnoText(error));
        return std::nullopt;
    }
    LogInfo("Started " + program + " " + address);
    // The caller has to reap this process with waitpid.
    return pid;
}

} // namespace

Timeouts& GetTimeouts()
{
    static Timeouts timeouts;
    return timeouts;
}

std::optional<Endpoint> ResolveEndpoint()
{
    if (const char* address = std::getenv("CORVANE_SERVICE_ADDRESS"); address != nullptr && *address != '\0') {
        return Endpoint{address, {}};
    }
    std::optional<std::string> dir;
    // Only an absolute path is taken; a relative one would lead to a different socket for each
    // working directory.
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime == '/') {
        dir = PrivateDir(std::string(runtime) + "/telvorcorvane");
    } else {
        // The user id in the name keeps users apart in the shared /tmp.
        dir = PrivateDir("/tmp/telvorcorvane-" + std::to_string(::geteuid()));
    }
    if (!dir) return std::nullopt;
    const std::string socket = *dir + "/" + kSocketName;
    // The path needs room for its closing null: where sun_path has 108 bytes, 107 characters pass
    // and 108 are refused.
    if (socket.size() >= sizeof(sockaddr_un{}.sun_path)) {
        LogError("Socket path is too long: " + socket);
        return std::nullopt;
    }
    return Endpoint{"unix:" + socket, *dir + "/" + kLockName};
}

std::shared_ptr<grpc::Channel> MakeChannel(const std::string& address)
{
    grpc::ChannelArguments args;
    // Without a pool of its own, a new channel to the same address could share an older one's
    // connection and its back-off, and Connect would gain nothing by making a fresh one.
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    // The service is the GUI's own local process: whatever it answers (a page of letters with
    // long subjects easily passes gRPC's default of 4 MiB) must come through, on calls and events.
    args.SetMaxReceiveMessageSize(-1);
    args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 100);
    args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 100);
    args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 1'000);
    return grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args);
}

// Runs an asynchronous call to its end on a queue of its own, so it blocks the caller until the
// answer, an error or the deadline.
grpc::Status UnaryCall(const std::shared_ptr<grpc::Channel>& channel, const std::string& path, std::string_view request,
                       std::string* response, milliseconds timeout)
{
    grpc::GenericStub stub(channel);
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + timeout);
    static const char kNothing = 0;
    // An empty string_view may hold a null pointer, so the slice is given a valid address with
    // length 0.
    grpc::Slice slice(request.empty() ? &kNothing : request.data(), request.size());
    grpc::ByteBuffer request_buffer(&slice, 1);
    grpc::ByteBuffer response_buffer;
    grpc::Status status;

    grpc::CompletionQueue queue;
    auto call = stub.PrepareUnaryCall(&context, path, request_buffer, &queue);
    call->StartCall();
    call->Finish(&response_buffer, &status, reinterpret_cast<void*>(1));
    void* tag = nullptr;
    bool ok = false;
    if (!queue.Next(&tag, &ok)) return grpc::Status(grpc::StatusCode::INTERNAL, "queue shut down");
    // A completion queue has to be shut down and drained before it is destroyed.
    queue.Shutdown();
    while (queue.Next(&tag, &ok)) {}

    // Cleared before the status is looked at, so a failed call leaves no bytes of an earlier
    // response.
    response->clear();
    if (status.ok() && response_buffer.Valid()) {
        std::vector<grpc::Slice> slices;
        if (!response_buffer.Dump(&slices).ok()) {
            return grpc::Status(grpc::StatusCode::INTERNAL, "unreadable response");
        }
        response->reserve(response_buffer.Length());
        // The response may arrive in several slices, which are joined in order.
        for (const auto& part : slices) {
            response->append(reinterpret_cast<const char*>(part.begin()), part.size());
        }
    }
    return status;
}

ServiceLink& ServiceLink::Instance()
{
    // Never destroyed: calls may still run on other threads at exit.
    static auto* link = new ServiceLink;
    return *link;
}

std::shared_ptr<grpc::Channel> ServiceLink::ChannelFor(const std::string& address)
{
    // The endpoint is resolved anew for each request, so a changed environment variable replaces
    // the channel here.
    if (address != address_ || !channel_) {
        address_ = address;
        channel_ = MakeChannel(address);
    }
    return channel_;
}

void ServiceLink::Forget()
{
    std::lock_guard lock(mutex_);
    // Only the link's own reference goes; callers holding the channel keep it alive. The address
    // stays, and the empty pointer makes ChannelFor build a new channel next time.
    channel_.reset();
}

std::shared_ptr<grpc::Channel> ServiceLink::CurrentChannel(std::string* address)
{
    std::lock_guard lock(mutex_);
    auto endpoint = ResolveEndpoint();
    if (!endpoint) return nullptr;
    if (address != nullptr) *address = endpoint->address;
    return ChannelFor(endpoint->address);
}

std::shared_ptr<grpc::Channel> ServiceLink::Connect(bool may_start, std::string* address)
{
    std::lock_guard lock(mutex_);
    auto endpoint = ResolveEndpoint();
    if (!endpoint) return nullptr;
    if (address != nullptr) *address = endpoint->address;
    auto channel = ChannelFor(endpoint->address);
    // GetState(false) reads the state without starting a connection. A ready channel is returned
    // without a health probe, which spares ordinary calls a round trip.
    if (channel->GetState(false) == GRPC_CHANNEL_READY) return channel;

    Probe probe = ProbeHealth(channel, kProbeTimeout);
    if (probe == Probe::kUnreachable) {
        // The old channel may be waiting out a reconnect back-off; ask afresh.
        channel_ = MakeChannel(endpoint->address);
        channel = channel_;
        probe = ProbeHealth(channel, kProbeTimeout);
    }
    if (probe == Probe::kServing) return channel;
    if (probe == Probe::kOther) {
        LogError("Service at " + endpoint->address + " does not report serving");
        return nullptr;
    }
    if (!may_start) return nullptr;

    // Held until Connect returns, through the whole polling loop, so another process waiting here
    // finds the service already serving when its turn comes.
    FileLock start_lock(endpoint->lock_path);
    // Another process may have started it while we waited for the lock.
    if (ProbeHealth(MakeChannel(endpoint->address), kProbeTimeout) == Probe::kServing) {
        channel_ = MakeChannel(endpoint->address);
        return channel_;
    }
    auto pid = SpawnService(endpoint->address);
    if (!pid) return nullptr;

    const auto deadline = Clock::now() + milliseconds(GetTimeouts().start_ms.load());
    bool reaped = false;
    while (true) {
        if (!reaped) {
            int status = 0;
            // WNOHANG keeps the loop polling while the starter runs. Its exit with 0 means only
            // that the service has detached, so the health probes go on.
            const pid_t done = ::waitpid(*pid, &status, WNOHANG);
            if (done == *pid) {
                reaped = true;
                if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
                    LogError("corvane_service failed to start, status " + std::to_string(status));
                    return nullptr;
                }
            } else if (done < 0) {
                reaped = true; // reaped by someone else (e.g. the host's SIGCHLD handling)
            }
        }
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
        if (left <= milliseconds(0)) break;
        // A new channel each round carries over no back-off from a failed attempt. With 300 ms
        // left, the probe gets min(300, 500) = 300 ms.
        auto fresh = MakeChannel(endpoint->address);
        if (ProbeHealth(fresh, std::min(left, kStartProbeTimeout)) == Probe::kServing) {
            channel_ = fresh;
            return fresh;
        }
        std::this_thread::sleep_for(std::min(kStartPollPeriod, left));
    }
    if (!reaped) {
        // Do not leave a zombie behind when the starter outlives our wait.
        std::thread([pid = *pid] { ::waitpid(pid, nullptr, 0); }).detach();
    }
    LogError("corvane_service did not start serving at " + endpoint->address);
    return nullptr;
}

} // namespace corvane_bridge
