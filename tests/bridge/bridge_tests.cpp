// libcorvane.so as the GUI uses it: loaded with dlopen from a lib folder,
// buffers allocated and released with the C allocator, events posted into a
// loop of the test's own and executed there.
#include <dlfcn.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <grpcpp/health_check_service_interface.h>

#include "common/processes.h"
#include "api/api_events_manager.h"
#include "api_service.grpc.pb.h"
#include "corvane_bridge.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// ---- The library, bound the way the GUI binds it ----------------------------

struct BridgeEntries {
    void* handle = nullptr;
    decltype(&corvane_api_version) version = nullptr;
    decltype(&corvane_api_call) call = nullptr;
    decltype(&corvane_events_init) events_init = nullptr;
    decltype(&corvane_events_subscribe) subscribe = nullptr;
    decltype(&corvane_events_unsubscribe) unsubscribe = nullptr;
    decltype(&corvane_events_execute) execute = nullptr;
    decltype(&corvane_bridge_set_timeouts) set_timeouts = nullptr;
    std::string error;
};

template <typename T>
void Bind(BridgeEntries& e, T& slot, const char* name)
{
    slot = reinterpret_cast<T>(::dlsym(e.handle, name));
    if (slot == nullptr) e.error += std::string("missing ") + name + "; ";
}

BridgeEntries Load(const fs::path& library)
{
    BridgeEntries e;
    e.handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (e.handle == nullptr) {
        e.error = ::dlerror();
        return e;
    }
    Bind(e, e.version, "corvane_api_version");
    Bind(e, e.call, "corvane_api_call");
    Bind(e, e.events_init, "corvane_events_init");
    Bind(e, e.subscribe, "corvane_events_subscribe");
    Bind(e, e.unsubscribe, "corvane_events_unsubscribe");
    Bind(e, e.execute, "corvane_events_execute");
    Bind(e, e.set_timeouts, "corvane_bridge_set_timeouts");
    return e; // never closed, like the GUI's
}

fs::path LibDir()
{
    const char* dir = std::getenv("CORVANE_LIB_DIR");
    return dir != nullptr && *dir != 0 ? fs::path(dir) : fs::path(CORVANE_BUILT_LIB_DIR);
}

const BridgeEntries& Bridge()
{
    static const BridgeEntries entries = Load(LibDir() / "libcorvane.so");
    return entries;
}

// One call with the GUI's memory handling: every buffer it passes is its own
// C allocation, released after the call; the response is released with free
// whenever the cell holds a pointer, success or not.
struct Reply {
    std::uint8_t result = 0;
    std::optional<std::string> bytes; // nullopt: the response cell stayed null
};

Reply CallWith(decltype(&corvane_api_call) entry, const char* method, const std::optional<std::string>& request,
               bool want_response)
{
    char* name = nullptr;
    if (method != nullptr) {
        name = static_cast<char*>(std::malloc(std::strlen(method) + 1));
        std::strcpy(name, method);
    }
    std::uint8_t* request_bytes = nullptr;
    std::uint64_t request_length = 0;
    if (request && !request->empty()) {
        request_length = request->size();
        request_bytes = static_cast<std::uint8_t*>(std::malloc(request->size()));
        std::memcpy(request_bytes, request->data(), request->size());
    }
    std::uint64_t* length_cell = nullptr;
    std::uint8_t** response_cell = nullptr;
    if (want_response) {
        length_cell = static_cast<std::uint64_t*>(std::malloc(sizeof(std::uint64_t)));
        response_cell = static_cast<std::uint8_t**>(std::malloc(sizeof(std::uint8_t*)));
        *length_cell = 0;
        *response_cell = nullptr;
    }

    Reply reply;
    reply.result = entry(name, request_length, request_bytes, length_cell, response_cell);
    if (want_response) {
        if (*response_cell != nullptr) {
            reply.bytes = std::string(reinterpret_cast<const char*>(*response_cell), *length_cell);
        } else {
            EXPECT_EQ(*length_cell, 0u) << "a length without a buffer";
        }
        std::free(*response_cell);
        std::free(response_cell);
        std::free(length_cell);
    }
    std::free(request_bytes);
    std::free(name);
    return reply;
}

Reply Call(const char* method, const std::optional<std::string>& request = std::nullopt, bool want_response = true)
{
    return CallWith(Bridge().call, method, request, want_response);
}

std::string Serialized(const google::protobuf::MessageLite& message)
{
    return message.SerializeAsString();
}

// ---- Files and processes ---------------------------------------------------

std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

std::size_t Count(const std::string& text, const std::string& what)
{
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds bound)
{
    const auto deadline = Clock::now() + bound;
    while (!condition()) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

using cvtest::RunProgram;

void SetEnv(const char* name, const std::string& value)
{
    ::setenv(name, value.c_str(), 1);
}

// ---- The GUI's loop, as far as the bridge sees it ---------------------------

constexpr std::int64_t kLoopPort = 42;
constexpr std::int64_t kClosedPort = 13; // a port whose loop refuses every item
constexpr std::int64_t kHandlerId = 0x5eed;

struct Delivered {
    std::int32_t type;
    std::int32_t value;
    bool operator==(const Delivered&) const = default;
};

// A thread that takes posted items in order and executes them, like the
// GUI's main loop; the callback records what it was called with.
class PostingLoop {
public:
    static PostingLoop& Instance()
    {
        static auto* loop = new PostingLoop;
        return *loop;
    }

    static std::int8_t Post(std::int64_t port, std::int64_t item)
    {
        auto& self = Instance();
        std::lock_guard lock(self.mutex_);
        if (port != kLoopPort) {
            ++self.refused_;
            self.changed_.notify_all();
            return 0;
        }
        self.items_.push_back(item);
        self.changed_.notify_all();
        return 1;
    }

    static void OnEvent(std::int32_t type, std::int32_t value)
    {
        auto& self = Instance();
        std::lock_guard lock(self.mutex_);
        EXPECT_EQ(std::this_thread::get_id(), self.loop_thread_) << "callback off the loop";
        self.delivered_.push_back({type, value});
        self.changed_.notify_all();
    }

    // Waits until `count` events were delivered since the last Take and returns them.
    bool WaitRefused(std::size_t count, std::chrono::milliseconds bound = 20s)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, bound, [&] { return refused_ >= count; });
    }

    std::vector<Delivered> Take(std::size_t count, std::chrono::milliseconds bound = 20s)
    {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, bound, [&] { return delivered_.size() >= count; });
        std::vector<Delivered> taken;
        taken.swap(delivered_);
        return taken;
    }

private:
    PostingLoop()
    {
        std::thread([this] { Run(); }).detach();
    }

    void Run()
    {
        std::unique_lock lock(mutex_);
        loop_thread_ = std::this_thread::get_id();
        while (true) {
            changed_.wait(lock, [&] { return !items_.empty(); });
            const std::int64_t item = items_.front();
            items_.pop_front();
            lock.unlock();
            Bridge().execute(reinterpret_cast<void*>(static_cast<std::intptr_t>(item)));
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::int64_t> items_;
    std::vector<Delivered> delivered_;
    std::size_t refused_ = 0;
    std::thread::id loop_thread_;
};

bool InitEvents()
{
    CorvaneEventLoop loop{sizeof(CorvaneEventLoop), &PostingLoop::Post};
    return Bridge().events_init(&loop) == 0;
}

// ---- Fixture: a private user of the real service ----------------------------

class BridgeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(Bridge().error.empty()) << Bridge().error;
        char templ[] = "/tmp/cv_bridge_test_XXXXXX";
        ASSERT_NE(::mkdtemp(templ), nullptr);
        root_ = templ;
        fs::create_directories(root_ / "data");
        fs::create_directories(root_ / "home");
        fs::create_directory(root_ / "run");
        fs::permissions(root_ / "run", fs::perms::owner_all);
        SetEnv("XDG_DATA_HOME", (root_ / "data").string());
        SetEnv("HOME", (root_ / "home").string());
        SetEnv("XDG_RUNTIME_DIR", (root_ / "run").string());
        ::unsetenv("CORVANE_SERVICE_ADDRESS");
        // A VPN network of our own: never the user's.
        ASSERT_EQ(RunProgram({(LibDir() / "vpnsim").string(), "init", (root_ / "net").string(), "0000000A=Alpha",
                              "0000000B=Beta"}),
                  0);
        SetEnv("CORVANE_VPN_NETWORK", (root_ / "net").string());
        SetEnv("CORVANE_VPN_NODE", "0000000A");
#ifdef CORVANE_SANITIZED_BUILD
        // The sanitizer runtime hides the service's RUNPATH from its dlopen.
        SetEnv("LD_LIBRARY_PATH", LibDir().string());
#endif
        Bridge().set_timeouts(20'000, 20'000);
    }

    void TearDown() override
    {
        if (Bridge().unsubscribe != nullptr) Bridge().unsubscribe(kHandlerId);
        if (Bridge().call != nullptr) Call("StopCore", std::nullopt, false);
        EXPECT_TRUE(WaitFor([&] { return Started() == Ended() + killed_; }, 20s)) << "a service did not end:\n"
                                                                                  << ServiceLog();
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    fs::path WorkDir() const
    {
        return root_ / "data" / "Orvikon" / "TelvorCorvane";
    }
    fs::path SocketDir() const
    {
        return root_ / "run" / "telvorcorvane";
    }
    std::string Address() const
    {
        return "unix:" + (SocketDir() / "corvane_service.sock").string();
    }
    std::string ServiceLog() const
    {
        return ReadFile(WorkDir() / "corvane.log");
    }
    std::size_t Started() const
    {
        return Count(ServiceLog(), "CV API service has started");
    }
    std::size_t Ended() const
    {
        return Count(ServiceLog(), "CV API service has ended");
    }

    // The service logs its start just after it begins to serve, so a call can
    // return before the line is there.
    void ExpectStarted(std::size_t count)
    {
        WaitFor([&] { return Started() >= count; }, 20s);
        EXPECT_EQ(Started(), count);
    }

    void StopAndWaitEnded()
    {
        ASSERT_TRUE(WaitFor([&] { return Started() > Ended() + killed_; }, 20s)) << "none runs";
        const std::size_t started = Started();
        ASSERT_EQ(Call("StopCore", std::nullopt, false).result, 1);
        ASSERT_TRUE(WaitFor([&] { return Ended() == started; }, 20s)) << ServiceLog();
    }

    // The process of the service started last: its main thread logs the start.
    pid_t LastServicePid() const
    {
        const std::string log = ServiceLog();
        const auto at = log.rfind("[INFO] api_service.cpp");
        const auto line = log.rfind('\n', at);
        const auto open = log.find('[', line == std::string::npos ? 0 : line);
        return open < at ? static_cast<pid_t>(std::stol(log.substr(open + 1))) : 0;
    }

    fs::path root_;
    std::size_t killed_ = 0;
};

TEST_F(BridgeTest, Version)
{
    EXPECT_EQ(Bridge().version(), 10300);
}

TEST_F(BridgeTest, CallsOfEveryForm)
{
    corvane_api::SetLogLevelRequest level;
    level.set_log_level(4);
    corvane_api::LetterMessageLenRequest max_len;
    max_len.set_max_message_len(1);

    struct Case {
        const char* name;
        const char* method;
        std::optional<std::string> request;
        bool want_response;
        std::uint8_t result;
        std::function<void(const std::optional<std::string>&)> check;
    };
    const auto no_buffer = [](const std::optional<std::string>& bytes) { EXPECT_FALSE(bytes.has_value()); };
    const auto max_len_answer = [](const std::optional<std::string>& bytes) {
        ASSERT_TRUE(bytes.has_value());
        corvane_api::LetterMessageLenResponse response;
        ASSERT_TRUE(response.ParseFromString(*bytes));
        EXPECT_EQ(response.max_message_len(), 100000u);
    };
    const std::string work_dir = WorkDir().string();
    const Case cases[] = {
        {"request only", "SetLogLevel", Serialized(level), false, 1, nullptr},
        {"request, empty answer into cells", "SetLogLevel", Serialized(level), true, 1, no_buffer},
        {"response only", "GetWorkDir", std::nullopt, true, 1,
         [&](const std::optional<std::string>& bytes) {
             ASSERT_TRUE(bytes.has_value());
             corvane_api::WorkDirResponse response;
             ASSERT_TRUE(response.ParseFromString(*bytes));
             EXPECT_EQ(response.work_dir(), work_dir);
         }},
        {"response dropped when no cells", "GetWorkDir", std::nullopt, false, 1, nullptr},
        {"request and response", "GetMaxLenLetterMessage", Serialized(max_len), true, 1, max_len_answer},
        {"request of no bytes", "GetMaxLenLetterMessage", std::string(), true, 1, max_len_answer},
        {"unknown method", "NoSuchMethod", std::nullopt, true, 0, no_buffer},
        {"path in the name", "../GetWorkDir", std::nullopt, true, 0, no_buffer},
        {"slash in the name", "grpc.health.v1.Health/Check", std::nullopt, true, 0, no_buffer},
        {"empty name", "", std::nullopt, true, 0, no_buffer},
        {"no name", nullptr, std::nullopt, true, 0, no_buffer},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Reply reply = Call(c.method, c.request, c.want_response);
        EXPECT_EQ(reply.result, c.result);
        if (c.check) c.check(reply.bytes);
    }

    // A length without bytes is refused before anything is sent.
    std::uint64_t length = 0;
    std::uint8_t* response = nullptr;
    EXPECT_EQ(Bridge().call("GetWorkDir", 4, nullptr, &length, &response), 0);
    EXPECT_EQ(response, nullptr);

    // Neither request nor response: the service stops.
    ExpectStarted(1);
    EXPECT_EQ(Call("StopCore", std::nullopt, false).result, 1);
    EXPECT_TRUE(WaitFor([&] { return Ended() == 1; }, 20s));
}

TEST_F(BridgeTest, StartsTheServiceInAPrivateDirectory)
{
    ASSERT_FALSE(fs::exists(SocketDir()));
    ASSERT_EQ(Call("GetWorkDir").result, 1);
    ExpectStarted(1);
    EXPECT_NE(ServiceLog().find("CV API service has started on socket: " + Address()), std::string::npos);
    struct stat info {};
    ASSERT_EQ(::lstat(SocketDir().c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_EQ(info.st_uid, ::geteuid());
    // Later calls use the running service.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Call("GetWorkDir").result, 1);
    ExpectStarted(1);
}

TEST_F(BridgeTest, UnsafeSocketDirectoriesAreRefusedOrTightened)
{
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> prepare;
        std::uint8_t result;
    };
    const Case cases[] = {
        {"open to others: tightened",
         [](const fs::path& dir) {
             fs::create_directory(dir);
             fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read |
                                      fs::perms::others_exec);
         },
         1},
        {"a link elsewhere",
         [&](const fs::path& dir) {
             fs::create_directory(root_ / "elsewhere");
             fs::create_directory_symlink(root_ / "elsewhere", dir);
         },
         0},
        {"a file", [](const fs::path& dir) { std::ofstream(dir) << "x"; }, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        fs::remove_all(SocketDir(), ec);
        c.prepare(SocketDir());
        EXPECT_EQ(Call("GetWorkDir").result, c.result);
        if (c.result == 1) {
            struct stat info {};
            ASSERT_EQ(::lstat(SocketDir().c_str(), &info), 0);
            EXPECT_EQ(info.st_mode & 0777, 0700u);
            StopAndWaitEnded();
        }
    }
    ExpectStarted(1); // a refused directory starts no service
    EXPECT_TRUE(fs::is_empty(root_ / "elsewhere"));
}

TEST_F(BridgeTest, StopCoreNeverStartsOrRestartsTheService)
{
    // Nothing runs: stopping fails and starts nothing.
    EXPECT_EQ(Call("StopCore", std::nullopt, false).result, 0);
    EXPECT_EQ(Started(), 0u);
    EXPECT_FALSE(fs::exists(SocketDir() / "corvane_service.sock"));

    ASSERT_EQ(Call("GetWorkDir").result, 1);
    StopAndWaitEnded();
    // The stopped service stays stopped until the next call other than StopCore.
    EXPECT_EQ(Call("StopCore", std::nullopt, false).result, 0);
    ExpectStarted(1);
    EXPECT_EQ(Call("GetWorkDir").result, 1);
    ExpectStarted(2);
}

TEST_F(BridgeTest, ExplicitAddressIsUsed)
{
    const std::string address = "unix:" + (root_ / "explicit.sock").string();
    SetEnv("CORVANE_SERVICE_ADDRESS", address);
    ASSERT_EQ(Call("GetWorkDir").result, 1);
    EXPECT_NE(ServiceLog().find("CV API service has started on socket: " + address), std::string::npos);
    EXPECT_FALSE(fs::exists(SocketDir()));
    StopAndWaitEnded();
}

TEST_F(BridgeTest, EventStreamOpensAndSurvivesAServiceRestart)
{
    ASSERT_TRUE(InitEvents());
    ASSERT_EQ(Call("GetWorkDir").result, 1);
    ASSERT_EQ(Bridge().subscribe(kLoopPort, kHandlerId, &PostingLoop::OnEvent), 1);
    const auto streams = [&] { return Count(ServiceLog(), "Event reactor for handler"); };
    const auto created = [&] { return Count(ServiceLog(), "created: "); };
    ASSERT_TRUE(WaitFor([&] { return created() == 1; }, 20s)) << ServiceLog();

    // The service goes away and comes back with the next call: the bridge
    // subscribes to the new one by itself.
    StopAndWaitEnded();
    ASSERT_EQ(Call("GetWorkDir").result, 1);
    ExpectStarted(2);
    ASSERT_TRUE(WaitFor([&] { return created() == 2; }, 20s)) << ServiceLog();
    EXPECT_EQ(Call("GetMaxLenLetterMessage").result, 1);

    // Unsubscribing closes the stream; a handler not registered is refused.
    EXPECT_EQ(Bridge().unsubscribe(kHandlerId + 1), 0);
    EXPECT_EQ(Bridge().unsubscribe(kHandlerId), 1);
    EXPECT_TRUE(WaitFor([&] { return Count(ServiceLog(), "deleted: ") == 2; }, 20s)) << ServiceLog();
    EXPECT_EQ(Bridge().unsubscribe(kHandlerId), 0);
    EXPECT_EQ(streams(), 4u);
}

// Top-level folder ids by name.
std::map<std::string, std::uint32_t> FolderIds()
{
    std::map<std::string, std::uint32_t> ids;
    const Reply reply = Call("GetMailFolders");
    EXPECT_EQ(reply.result, 1);
    corvane_api::MailFolderList list;
    if (reply.bytes) {
        EXPECT_TRUE(list.ParseFromString(*reply.bytes));
    }
    for (const auto& folder : list.items()) ids[folder.name()] = folder.id();
    return ids;
}

std::uint8_t CreateFolder(const std::string& name)
{
    corvane_api::CreateMailFolderRequest request;
    request.set_name(name);
    request.set_type(corvane_api::USER_DEFINED_FOLDER);
    return Call("CreateMailFolder", Serialized(request)).result;
}

TEST_F(BridgeTest, ServiceEventsArriveInTheOrderProduced)
{
    ASSERT_TRUE(InitEvents());
    ASSERT_EQ(Bridge().subscribe(kLoopPort, kHandlerId, &PostingLoop::OnEvent), 1);
    auto& loop = PostingLoop::Instance();
    const auto folder_events = [](const std::vector<Delivered>& all) {
        std::vector<Delivered> picked;
        for (const auto& e : all) {
            if (e.type == corvane_api::FOLDER_CREATED || e.type == corvane_api::FOLDER_RENAMED ||
                e.type == corvane_api::FOLDER_REMOVED) {
                picked.push_back(e);
            }
        }
        return picked;
    };
    // The stream opens on its own thread: create a folder until one is heard of.
    std::vector<Delivered> heard;
    for (int i = 0; folder_events(heard).empty(); ++i) {
        ASSERT_LT(i, 100) << "no event reached the callback";
        ASSERT_EQ(CreateFolder("Ожидание " + std::to_string(i)), 1);
        auto more = loop.Take(1, 200ms);
        heard.insert(heard.end(), more.begin(), more.end());
    }
    loop.Take(0, 0ms);

    ASSERT_EQ(CreateFolder("Первая"), 1);
    ASSERT_EQ(CreateFolder("Вторая"), 1);
    const auto ids = FolderIds();
    ASSERT_EQ(ids.count("Первая"), 1u);
    ASSERT_EQ(ids.count("Вторая"), 1u);
    const std::uint32_t first = ids.at("Первая");
    const std::uint32_t second = ids.at("Вторая");
    corvane_api::RenameMailFolderRequest rename;
    rename.set_mail_folder_id(first);
    rename.set_name("Первая папка");
    ASSERT_EQ(Call("RenameMailFolder", Serialized(rename)).result, 1);
    corvane_api::GetByIdRequest remove;
    remove.set_id(second);
    ASSERT_EQ(Call("RemoveMailFolder", Serialized(remove)).result, 1);

    const std::vector<Delivered> expected = {
        {corvane_api::FOLDER_CREATED, static_cast<std::int32_t>(first)},
        {corvane_api::FOLDER_CREATED, static_cast<std::int32_t>(second)},
        {corvane_api::FOLDER_RENAMED, static_cast<std::int32_t>(first)},
        {corvane_api::FOLDER_REMOVED, static_cast<std::int32_t>(second)},
    };
    std::vector<Delivered> got;
    const auto deadline = Clock::now() + 20s;
    while (folder_events(got).size() < expected.size() && Clock::now() < deadline) {
        auto more = loop.Take(1, 200ms);
        got.insert(got.end(), more.begin(), more.end());
    }
    EXPECT_EQ(folder_events(got), expected);
}

TEST_F(BridgeTest, CallsAndEventsSurviveAServiceThatDied)
{
    ASSERT_TRUE(InitEvents());
    const auto created = [&] { return Count(ServiceLog(), "created: "); };
    const auto kill_service = [&] {
        const pid_t pid = LastServicePid();
        ASSERT_GT(pid, 0);
        ASSERT_EQ(::kill(pid, SIGKILL), 0);
        ++killed_;
        ASSERT_TRUE(WaitFor([&] { return ::kill(pid, 0) != 0; }, 20s));
    };

    // Without an event stream nothing in the process watches the connection:
    // the next call finds it dead, starts a service and is answered.
    ASSERT_EQ(Call("GetWorkDir").result, 1);
    kill_service();
    const Reply reply = Call("GetMaxLenLetterMessage");
    EXPECT_EQ(reply.result, 1);
    EXPECT_TRUE(reply.bytes.has_value());
    ExpectStarted(2);

    // With one, the stream comes back on the service the next call starts.
    ASSERT_EQ(Bridge().subscribe(kLoopPort, kHandlerId, &PostingLoop::OnEvent), 1);
    ASSERT_TRUE(WaitFor([&] { return created() == 1; }, 20s)) << ServiceLog();
    kill_service();
    EXPECT_EQ(Call("GetWorkDir").result, 1);
    ExpectStarted(3);
    EXPECT_TRUE(WaitFor([&] { return created() == 2; }, 20s)) << ServiceLog();
}

// A program that keeps what it shows up to date by the events reloads nothing else: an event
// of the first change after the service came back (a letter read the moment the program
// started) must not be lost to a stream that is still on its way to the new service.
TEST_F(BridgeTest, TheFirstChangeAfterTheServiceCameBackIsHeard)
{
    ASSERT_TRUE(InitEvents());
    ASSERT_EQ(Bridge().subscribe(kLoopPort, kHandlerId, &PostingLoop::OnEvent), 1);
    const auto created_folder = [](const std::vector<Delivered>& all, std::uint32_t id) {
        return std::count(all.begin(), all.end(),
                          Delivered{corvane_api::FOLDER_CREATED, static_cast<std::int32_t>(id)});
    };
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        if (round > 0) StopAndWaitEnded();
        // The call that starts the service, then at once a change.
        ASSERT_EQ(Call("GetWorkDir").result, 1);
        PostingLoop::Instance().Take(0, 0ms);
        const std::string name = "Папка " + std::to_string(round);
        ASSERT_EQ(CreateFolder(name), 1);
        const auto ids = FolderIds();
        ASSERT_EQ(ids.count(name), 1u);
        std::vector<Delivered> heard;
        const auto deadline = Clock::now() + 20s;
        while (created_folder(heard, ids.at(name)) == 0 && Clock::now() < deadline) {
            auto more = PostingLoop::Instance().Take(1, 200ms);
            heard.insert(heard.end(), more.begin(), more.end());
        }
        EXPECT_EQ(created_folder(heard, ids.at(name)), 1);
    }
}

TEST_F(BridgeTest, EventEntriesRefuseWhatTheyCannotUse)
{
    EXPECT_NE(Bridge().events_init(nullptr), 0);
    CorvaneEventLoop no_post{sizeof(CorvaneEventLoop), nullptr};
    EXPECT_NE(Bridge().events_init(&no_post), 0);
    CorvaneEventLoop too_small{0, &PostingLoop::Post};
    EXPECT_NE(Bridge().events_init(&too_small), 0);
    ASSERT_TRUE(InitEvents());
    EXPECT_EQ(Bridge().subscribe(kLoopPort, kHandlerId, nullptr), 0);
    Bridge().execute(nullptr); // nothing to run
}

// Copies of the library in a lib folder of their own, where the service
// either is missing or cannot get going (no VPN library beside it).
TEST_F(BridgeTest, FailsWithoutHangingWhenNoServiceCanStart)
{
    struct Case {
        const char* name;
        bool with_service;
    };
    for (const Case& c : {Case{"no service program", false}, Case{"service without VPN", true}}) {
        SCOPED_TRACE(c.name);
        const fs::path lib = root_ / c.name / "lib";
        fs::create_directories(lib);
        fs::copy_file(LibDir() / "libcorvane.so", lib / "libcorvane.so");
        if (c.with_service) fs::copy_file(LibDir() / "corvane_service", lib / "corvane_service");
        const BridgeEntries copy = Load(lib / "libcorvane.so");
        ASSERT_TRUE(copy.error.empty()) << copy.error;
        copy.set_timeouts(5'000, 3'000);
        ::unsetenv("LD_LIBRARY_PATH");

        auto reply =
            std::async(std::launch::async, [&] { return CallWith(copy.call, "GetWorkDir", std::nullopt, true); });
        ASSERT_EQ(reply.wait_for(60s), std::future_status::ready) << "the call hung";
        const Reply r = reply.get();
        EXPECT_EQ(r.result, 0);
        EXPECT_FALSE(r.bytes.has_value());
    }
    EXPECT_EQ(Started(), 0u);
    EXPECT_NE(ReadFile(WorkDir() / "corvane_api.log").find("corvane_service did not start serving"), std::string::npos);
}

// A second copy of the library in a lib folder of its own stands for another
// GUI process of the same user: one lock decides who starts the service.
TEST_F(BridgeTest, ConcurrentCallsStartOneService)
{
    const fs::path lib = root_ / "other" / "lib";
    fs::create_directories(lib);
    for (const char* file : {"libcorvane.so", "corvane_service", "libvpn_api.so"}) {
        fs::copy_file(LibDir() / file, lib / file);
    }
    const BridgeEntries other = Load(lib / "libcorvane.so");
    ASSERT_TRUE(other.error.empty()) << other.error;
    other.set_timeouts(20'000, 20'000);

    std::vector<std::future<Reply>> replies;
    for (int i = 0; i < 6; ++i) {
        auto entry = i % 2 == 0 ? Bridge().call : other.call;
        replies.push_back(
            std::async(std::launch::async, [entry] { return CallWith(entry, "GetWorkDir", std::nullopt, true); }));
    }
    for (auto& reply : replies) {
        ASSERT_EQ(reply.wait_for(60s), std::future_status::ready);
        EXPECT_EQ(reply.get().result, 1);
    }
    ExpectStarted(1);
}

// ---- A server in the test process -------------------------------------------
// The service produces its API events from Core, which is not part of it yet;
// this server carries the service's own event streams and lets the test
// produce events, and it can hold a call to play a hung service.

class TestService final : public corvane_api::CorvaneApiService::CallbackService {
public:
    grpc::ServerWriteReactor<corvane_api::Event>*
    SubscribeToEventsViaFuncCallback(grpc::CallbackServerContext*,
                                     const corvane_api::SubscribeToEventsRequest* request) override
    {
        return manager.Subscribe(request->handler_ptr());
    }

    grpc::ServerUnaryReactor* GetWorkDir(grpc::CallbackServerContext* context, const google::protobuf::Empty*,
                                         corvane_api::WorkDirResponse*) override
    {
        // Never answered while held: a hung service.
        std::lock_guard lock(mutex);
        held.push_back(context->DefaultReactor());
        return held.back();
    }

    // These carry the call out and then answer as a connection that broke before the answer
    // came back would: UNAVAILABLE.
    grpc::ServerUnaryReactor* GetLetter(grpc::CallbackServerContext* context, const corvane_api::GetByIdRequest*,
                                        corvane_api::Letter*) override
    {
        return CarriedOutButUnavailable(context, "GetLetter");
    }
    grpc::ServerUnaryReactor* SaveLetter(grpc::CallbackServerContext* context, const corvane_api::Letter*,
                                         google::protobuf::Empty*) override
    {
        return CarriedOutButUnavailable(context, "SaveLetter");
    }
    grpc::ServerUnaryReactor* SendLetter(grpc::CallbackServerContext* context, const corvane_api::Letter*,
                                         google::protobuf::Empty*) override
    {
        return CarriedOutButUnavailable(context, "SendLetter");
    }
    grpc::ServerUnaryReactor* RemoveLetter(grpc::CallbackServerContext* context, const corvane_api::GetByIdRequest*,
                                           google::protobuf::Empty*) override
    {
        return CarriedOutButUnavailable(context, "RemoveLetter");
    }
    grpc::ServerUnaryReactor* MoveLetterToMailFolder(grpc::CallbackServerContext* context,
                                                     const corvane_api::MoveLetterToMailFolderRequest*,
                                                     google::protobuf::Empty*) override
    {
        return CarriedOutButUnavailable(context, "MoveLetterToMailFolder");
    }

    std::size_t CarriedOut(const std::string& method)
    {
        std::lock_guard lock(mutex);
        return carried_out[method];
    }

    // A page as big as the service may answer: far beyond gRPC's default receive limit.
    grpc::ServerUnaryReactor* GetLetters(grpc::CallbackServerContext* context, const corvane_api::GetLettersRequest*,
                                         corvane_api::LetterList* response) override
    {
        for (int i = 0; i < 3; ++i) {
            auto* letter = response->add_items();
            letter->set_id(static_cast<std::uint32_t>(i + 1));
            letter->set_subject(std::string(kBigSubjectBytes, static_cast<char>('a' + i)));
        }
        auto* reactor = context->DefaultReactor();
        reactor->Finish(grpc::Status::OK);
        return reactor;
    }

    static constexpr std::size_t kBigSubjectBytes = 2'500'000;

    void Release()
    {
        std::lock_guard lock(mutex);
        for (auto* reactor : held) reactor->Finish(grpc::Status::OK);
        held.clear();
    }

    corvane_api_service::EventReactorManager manager;
    std::mutex mutex;
    std::vector<grpc::ServerUnaryReactor*> held;
    std::map<std::string, std::size_t> carried_out;

private:
    grpc::ServerUnaryReactor* CarriedOutButUnavailable(grpc::CallbackServerContext* context, const std::string& method)
    {
        {
            std::lock_guard lock(mutex);
            ++carried_out[method];
        }
        auto* reactor = context->DefaultReactor();
        reactor->Finish(grpc::Status(grpc::StatusCode::UNAVAILABLE, "connection broke"));
        return reactor;
    }
};

class TestServer {
public:
    explicit TestServer(const std::string& address)
    {
        grpc::EnableDefaultHealthCheckService(true);
        grpc::ServerBuilder builder;
        builder.AddListeningPort(address, grpc::InsecureServerCredentials());
        builder.RegisterService(&service_);
        server_ = builder.BuildAndStart();
    }
    ~TestServer()
    {
        service_.Release();
        if (server_) server_->Shutdown(std::chrono::system_clock::now() + 1s);
    }
    bool Running() const { return server_ != nullptr; }
    TestService& Service() { return service_; }

private:
    TestService service_;
    std::unique_ptr<grpc::Server> server_;
};

TEST_F(BridgeTest, EventsReachTheCallbackInOrderAcrossRestarts)
{
    const std::string address = "unix:" + (root_ / "events.sock").string();
    SetEnv("CORVANE_SERVICE_ADDRESS", address);
    ASSERT_TRUE(InitEvents());

    std::vector<Delivered> sent;
    for (std::int32_t type = 0; type <= 28; ++type) sent.push_back({type, type * 1000 + 7});
    sent.push_back({8, 32});
    sent.push_back({4, -1}); // the largest folder id reads as -1 in a signed value

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        auto server = std::make_unique<TestServer>(address);
        ASSERT_TRUE(server->Running());
        if (round == 0) {
            ASSERT_EQ(Bridge().subscribe(kLoopPort, kHandlerId, &PostingLoop::OnEvent), 1);
        }
        auto& manager = server->Service().manager;
        ASSERT_TRUE(WaitFor([&] { return manager.GetReactorsCount() == 1; }, 20s));
        for (const auto& e : sent) {
            manager.NotifyAll(static_cast<corvane_api::EventType>(e.type), static_cast<std::uint32_t>(e.value));
        }
        EXPECT_EQ(PostingLoop::Instance().Take(sent.size()), sent);
        server.reset(); // the service goes away; the next round is its restart
    }

    // Items the loop refuses are not lost memory: the bridge frees them.
    ASSERT_EQ(Bridge().subscribe(kClosedPort, kHandlerId, &PostingLoop::OnEvent), 1);
    {
        TestServer server(address);
        ASSERT_TRUE(server.Running());
        auto& manager = server.Service().manager;
        ASSERT_TRUE(WaitFor([&] { return manager.GetReactorsCount() == 1; }, 20s));
        manager.NotifyAll(corvane_api::NEW_LETTER, 1);
        ASSERT_TRUE(PostingLoop::Instance().WaitRefused(1));
        // Back to the open port: only what is posted there arrives.
        ASSERT_EQ(Bridge().subscribe(kLoopPort, kHandlerId, &PostingLoop::OnEvent), 1);
        manager.NotifyAll(corvane_api::NEW_LETTER, 2);
        EXPECT_EQ(PostingLoop::Instance().Take(1), (std::vector<Delivered>{{0, 2}}));
        EXPECT_EQ(Bridge().unsubscribe(kHandlerId), 1);
        EXPECT_TRUE(WaitFor([&] { return manager.GetReactorsCount() == 0; }, 20s));
    }
}

// A subscription made while a call is starting the service: the stream thread waits for the link
// the call holds and reaches the new service together with the call. Once the stream the call
// asked for is open, nothing of that request is left: when the service ends the stream, the next
// one opens where the address now leads, after the usual pause, and never on the call's channel
// at once (which, with a service that was stopping, held its stop and kept the stream from the
// service that followed). Here the address moves to a server of the test's own meanwhile.
TEST_F(BridgeTest, AStreamACallAskedForLeavesNoRequestBehind)
{
    ASSERT_TRUE(InitEvents());
    const auto created = [&] { return Count(ServiceLog(), "created: "); };
    fs::create_directories(WorkDir()); // where the bridge logs the start of a service
    const auto spawned = [&] { return Count(ReadFile(WorkDir() / "corvane_api.log"), "[INFO] Started "); };
    const std::string elsewhere = "unix:" + (root_ / "elsewhere.sock").string();
    for (std::size_t round = 1; round <= 3; ++round) {
        SCOPED_TRACE(round);
        auto starting = std::async(std::launch::async, [] { return Call("GetWorkDir").result; });
        // The call has started the service and waits, holding the link, until it serves.
        ASSERT_TRUE(WaitFor([&] { return spawned() == round; }, 20s));
        ASSERT_EQ(Bridge().subscribe(kLoopPort, kHandlerId, &PostingLoop::OnEvent), 1);
        ASSERT_EQ(starting.get(), 1);
        ASSERT_TRUE(WaitFor([&] { return created() == round; }, 20s)) << ServiceLog();

        SetEnv("CORVANE_SERVICE_ADDRESS", elsewhere);
        TestServer server(elsewhere);
        ASSERT_TRUE(server.Running());
        // The service ends the stream (as it does for an unsubscription) and keeps serving.
        const std::string log = ServiceLog();
        const auto at = log.rfind("Event reactor for handler ") + std::strlen("Event reactor for handler ");
        corvane_api::UnsubscribeFromEventsRequest request;
        request.set_handler_ptr(std::stoull(log.substr(at, log.find(' ', at) - at)));
        auto stub =
            corvane_api::CorvaneApiService::NewStub(grpc::CreateChannel(Address(), grpc::InsecureChannelCredentials()));
        grpc::ClientContext context;
        google::protobuf::Empty empty;
        ASSERT_TRUE(stub->UnsubscribeFromEventsViaFuncCallback(&context, request, &empty).ok());

        ASSERT_TRUE(WaitFor([&] { return server.Service().manager.GetReactorsCount() == 1; }, 20s))
            << "the stream went back to the service:\n"
            << ServiceLog();
        EXPECT_EQ(created(), round);
        ASSERT_EQ(Bridge().unsubscribe(kHandlerId), 1); // the next round subscribes afresh
        ::unsetenv("CORVANE_SERVICE_ADDRESS");
        StopAndWaitEnded();
    }
}

// A call that changes something may have been carried out when its connection broke: it is not
// made again. One that only reads is.
TEST_F(BridgeTest, OnlyReadingCallsAreMadeAgainAfterAnUnavailableAnswer)
{
    const std::string address = "unix:" + (root_ / "broken.sock").string();
    SetEnv("CORVANE_SERVICE_ADDRESS", address);
    TestServer server(address);
    ASSERT_TRUE(server.Running());
    corvane_api::GetByIdRequest by_id;
    by_id.set_id(7);
    corvane_api::Letter letter;
    letter.set_subject("once");
    corvane_api::MoveLetterToMailFolderRequest move;
    move.set_letter_id(7);
    move.set_mail_folder_id(3);
    const struct {
        const char* method;
        std::string request;
        bool want_response;
        std::size_t calls;
    } cases[] = {
        {"SaveLetter", Serialized(letter), false, 1},  {"SendLetter", Serialized(letter), false, 1},
        {"RemoveLetter", Serialized(by_id), false, 1}, {"MoveLetterToMailFolder", Serialized(move), false, 1},
        {"GetLetter", Serialized(by_id), true, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        const Reply reply = Call(c.method, c.request, c.want_response);
        EXPECT_EQ(reply.result, 0);
        EXPECT_EQ(server.Service().CarriedOut(c.method), c.calls);
    }
}

TEST_F(BridgeTest, AnswersLargerThanGrpcDefaultsArrive)
{
    const std::string address = "unix:" + (root_ / "large.sock").string();
    SetEnv("CORVANE_SERVICE_ADDRESS", address);
    TestServer server(address);
    ASSERT_TRUE(server.Running());
    const Reply reply = Call("GetLetters", Serialized(corvane_api::GetLettersRequest()), true);
    ASSERT_EQ(reply.result, 1);
    ASSERT_TRUE(reply.bytes.has_value());
    EXPECT_GT(reply.bytes->size(), 3 * TestService::kBigSubjectBytes);
    corvane_api::LetterList letters;
    ASSERT_TRUE(letters.ParseFromString(*reply.bytes));
    ASSERT_EQ(letters.items_size(), 3);
    EXPECT_EQ(letters.items(2).subject(), std::string(TestService::kBigSubjectBytes, 'c'));
}

TEST_F(BridgeTest, HungServiceCallEndsAtItsDeadline)
{
    const std::string address = "unix:" + (root_ / "hung.sock").string();
    SetEnv("CORVANE_SERVICE_ADDRESS", address);
    TestServer server(address);
    ASSERT_TRUE(server.Running());
    Bridge().set_timeouts(500, 0);
    auto reply = std::async(std::launch::async, [] { return Call("GetWorkDir"); });
    ASSERT_EQ(reply.wait_for(30s), std::future_status::ready) << "the call hung";
    const Reply r = reply.get();
    EXPECT_EQ(r.result, 0);
    EXPECT_FALSE(r.bytes.has_value());
    Bridge().set_timeouts(20'000, 0);
}

} // namespace
