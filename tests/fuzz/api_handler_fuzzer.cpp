// Any bytes as the requests of the service, sent over real channels to its
// gRPC server running in this process: every call must be answered (with any
// status) in time, the server must stay up, and nothing may be written
// outside the run's directories.
//
// Input: one selector byte, then
// - selector from kStretchSelector to below kScriptSelector: a method byte and
//   the request bytes of one unary method, whose every non-empty text and bytes
//   field (nested ones too) is repeated to a length the selector's low bits
//   choose, from just below the search phrase's bound to megabytes;
// - any other selector below kScriptSelector: the request bytes, as sent on
//   the wire, of one unary method (selector modulo the number of methods; every unary method
//   of the service definition except StopCore, which ends the service);
// - otherwise a script of event streams (see RunScript): streams opened with
//   any request bytes, cancelled or unsubscribed at any moment, while unary
//   calls and folder renames produce events.
//
// Methods that take paths of the client's machine (CreateAttachment,
// ExportAttachment, ExportAttachmentToFile, StartMigration) get every path the
// input names rewritten into a private sandbox directory, laid out anew before
// each such call: a few files, links and a named pipe, and old-edition stores
// to migrate from.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/stubs/logging.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/api_service.h"
#include "api_service.pb.h"
#include "attachment.pb.h"
#include "core/mass_encryption_controller.h"
#include "events.pb.h"
#include "fuzz_util.h"
#include "letter.pb.h"
#include "mail_folder.pb.h"
#include "migration.pb.h"
#include "migration/migration_controller.h"
#include "vpnsim/network.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using cv::fuzz::Fail;

constexpr const char* kPrefix = "/corvane_api.CorvaneApiService/";
constexpr auto kCallDeadline = std::chrono::seconds(20);
// A stream's end, an event's delivery, a subscriber id's release.
constexpr auto kStreamDeadline = std::chrono::seconds(20);
constexpr auto kMigrationDeadline = std::chrono::seconds(120);
constexpr uint8_t kScriptSelector = 0xC0;
constexpr uint8_t kStretchSelector = 0xA0;
constexpr size_t kStretchLengths[] = {1023, 1024, 1025, 4096, size_t{64} << 10, size_t{1} << 20, size_t{3} << 20};
constexpr size_t kMaxStreams = 6;
constexpr size_t kMaxScriptCalls = 12;
// How often a wait with a deadline looks again.
constexpr auto kPollSlice = std::chrono::milliseconds(2);

std::string Method(const std::string& name)
{
    return kPrefix + name;
}

// ---------------------------------------------------------------------------
// The sandbox every client path is confined to.

class Sandbox {
public:
    // Paths are taken below `dir`/client: a call naming the client directory
    // itself may still write beside it (an export picks a free name there).
    explicit Sandbox(fs::path dir) : dir_(std::move(dir)), root_(dir_ / "client") {}

    // The layout every path call starts from: what a client may name.
    void Reset() const
    {
        std::error_code ec;
        fs::remove_all(dir_, ec);
        fs::create_directories(root_ / "docs" / "deep" / "er");
        fs::create_directories(root_ / "out");
        std::ofstream(root_ / "docs" / "report.txt") << "quarterly figures\n";
        std::ofstream(root_ / "docs" / "Отчёт за май.txt") << "\xD2\xE5\xEA\xF1\xF2";
        std::ofstream(root_ / "docs" / ".hidden");
        std::ofstream(root_ / "docs" / "deep" / "er" / "no extension") << std::string(3000, 'z');
        fs::create_symlink("report.txt", root_ / "docs" / "link", ec);
        fs::create_symlink("missing", root_ / "docs" / "dangling", ec);
        fs::create_symlink("loop", root_ / "docs" / "loop", ec);
        fs::create_directory_symlink("deep", root_ / "docs" / "deeplink", ec);
        ::mkfifo((root_ / "docs" / "pipe").c_str(), 0600);
        // Old-edition stores: a readable one with its stored files, and
        // directories whose "ms4.db" is no database file.
        fs::create_directories(root_ / "old");
        fs::copy_file(OldDatabase(), root_ / "old" / "ms4.db", ec);
        cv::fuzz::WriteStoredFiles(root_ / "old");
        // The same store whose stored files are named pipes.
        fs::create_directories(root_ / "old-pipes" / "Files" / "0010");
        fs::copy_file(OldDatabase(), root_ / "old-pipes" / "ms4.db", ec);
        for (int i = 0; i < 16; ++i) {
            ::mkfifo((root_ / "old-pipes" / "Files" / "0010" / (std::to_string(5000 + i) + ".dat")).c_str(), 0600);
        }
        fs::create_directories(root_ / "old-pipe");
        ::mkfifo((root_ / "old-pipe" / "ms4.db").c_str(), 0600);
        fs::create_directories(root_ / "old-dir" / "ms4.db");
        fs::create_directories(root_ / "old-empty");
        fs::create_directories(root_ / "old-text");
        std::ofstream(root_ / "old-text" / "ms4.db") << "not a database";
    }

    // The path a client named, taken below the sandbox: empty, "." and ".."
    // parts are dropped (also those a NUL byte would cut to one); a trailing
    // slash is kept.
    std::string Confine(const std::string& given) const
    {
        fs::path out = root_;
        size_t start = 0;
        while (start < given.size()) {
            size_t end = given.find('/', start);
            if (end == std::string::npos) end = given.size();
            const std::string part = given.substr(start, end - start);
            const std::string seen = part.substr(0, part.find('\0'));
            if (!seen.empty() && seen != "." && seen != "..") out /= part;
            start = end + 1;
        }
        std::string text = out.string();
        if (!given.empty() && given.back() == '/') text += '/';
        return text;
    }

private:
    static fs::path OldDatabase() { return fs::path(CORVANE_FUZZ_CORPUS_DIR) / "old_db" / "generated-6-letters.db"; }

    const fs::path dir_;
    const fs::path root_;
};

// ---------------------------------------------------------------------------
// The server and the calls.

struct Server {
    std::vector<std::string> methods;
    std::shared_ptr<grpc::Channel> channel;
    std::unique_ptr<grpc::GenericStub> stub;
    std::thread thread;
    std::unique_ptr<Sandbox> sandbox;
    std::set<std::string> runEntries; // what the run directory holds besides the sandbox
    bool migrationStarted = false;

    Server()
    {
        const fs::path run = cv::fuzz::RunDir::Path();
        const fs::path net = run / "net";
        if (!cv::vpnsim::CreateNetwork(net.string(), {{0x0A000001, "One", true, true}, {0x0A000002, "Two", true, true}},
                                       nullptr)) {
            Fail("network");
        }
        ::setenv("CORVANE_VPN_NETWORK", net.c_str(), 1);
        ::setenv("CORVANE_VPN_NODE", "0A000001", 1);
        cv::fuzz::ListAsFixedDisk(run);
        sandbox = std::make_unique<Sandbox>(run / "sandbox");
        sandbox->Reset();

        // Keeps the service definition linked in.
        static const void* volatile definition = &descriptor_table_api_5fservice_2eproto;
        (void)definition;
        const auto* service =
            google::protobuf::DescriptorPool::generated_pool()->FindServiceByName("corvane_api.CorvaneApiService");
        if (service == nullptr) Fail("no service definition");
        for (int i = 0; i < service->method_count(); ++i) {
            const auto* m = service->method(i);
            if (!m->client_streaming() && !m->server_streaming() && m->name() != "StopCore") {
                methods.push_back(Method(m->name()));
            }
        }

        const std::string address = "unix:" + (run / "api.sock").string();
        thread = std::thread([address] { cv::StartApiService(address); });
        channel = grpc::CreateChannel(address, grpc::InsecureChannelCredentials());
        if (!channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(30))) {
            Fail("server did not start");
        }
        stub = std::make_unique<grpc::GenericStub>(channel);
        // Stopped before the statics the server uses are destroyed: those made
        // on first use later (Core's destructor reaches these) are made now.
        cv::GetMassEncryptionController();
        cv::GetMigrationController();
        std::atexit([] { Get().Stop(); });
        for (const auto& entry : fs::directory_iterator(run)) runEntries.insert(entry.path().filename().string());
    }

    // The way a client ends the service; the server thread then returns.
    void Stop();

    static Server& Get()
    {
        static Server* server = new Server();
        return *server;
    }
};

struct Answer {
    grpc::Status status;
    std::string bytes;
};

Answer CallRaw(Server& server, const std::string& method, const std::string& bytes)
{
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + kCallDeadline);
    grpc::Slice slice(bytes);
    grpc::ByteBuffer request(&slice, 1);
    grpc::ByteBuffer response;
    grpc::CompletionQueue queue;
    auto reader = server.stub->PrepareUnaryCall(&context, method, request, &queue);
    reader->StartCall();
    Answer answer;
    reader->Finish(&response, &answer.status, reinterpret_cast<void*>(1));
    void* tag = nullptr;
    bool ok = false;
    if (!queue.Next(&tag, &ok) || !ok) Fail("call not completed: " + method);
    queue.Shutdown();
    while (queue.Next(&tag, &ok)) {}
    // The client's log level is the service's; the run stays quiet.
    cv::SetLogLevel(cv::kLogLevelError - 1);
    if (answer.status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED) Fail("no answer in time: " + method);
    if (answer.status.error_code() == grpc::StatusCode::UNAVAILABLE) Fail("server gone after: " + method);
    if (answer.status.ok()) {
        std::vector<grpc::Slice> slices;
        if (!response.Dump(&slices).ok()) Fail("answer unreadable: " + method);
        for (const auto& s : slices) answer.bytes.append(reinterpret_cast<const char*>(s.begin()), s.size());
    }
    return answer;
}

template <typename Message>
Answer CallMessage(Server& server, const std::string& name, const Message& message)
{
    return CallRaw(server, Method(name), message.SerializeAsString());
}

template <typename Message>
Message Parsed(const Answer& answer, const std::string& what)
{
    Message message;
    if (answer.status.ok() && !message.ParseFromString(answer.bytes)) Fail("answer does not parse: " + what);
    return message;
}

// A request naming paths: each path is confined to the sandbox, laid out anew.
// Bytes that don't parse go as they are (the server refuses them the same way).
template <typename Request>
Answer CallWithPaths(Server& server, const std::string& method, const std::string& bytes,
                     const std::function<void(Request&)>& confine)
{
    Request request;
    if (!request.ParseFromString(bytes)) return CallRaw(server, method, bytes);
    confine(request);
    server.sandbox->Reset();
    Answer answer = CallRaw(server, method, request.SerializeAsString());
    const fs::path run = cv::fuzz::RunDir::Path();
    for (const auto& entry : fs::directory_iterator(run)) {
        const std::string name = entry.path().filename().string();
        if (name != "sandbox" && server.runEntries.count(name) == 0) {
            Fail("a path call wrote outside its sandbox: " + method + " made " + name);
        }
    }
    return answer;
}

// A started migration must end in time, whatever its input was.
void WaitMigrationEnded(Server& server)
{
    const auto deadline = Clock::now() + kMigrationDeadline;
    while (true) {
        const auto state = Parsed<corvane_api::MigrationProcessStateResponse>(
            CallRaw(server, Method("GetMigrationProcessState"), ""), "migration state");
        if (state.data() != corvane_api::IN_PROGRESS) break;
        if (Clock::now() > deadline) Fail("a migration never ended");
        std::this_thread::sleep_for(kPollSlice);
    }
    server.migrationStarted = false;
}

// Any unary method with any bytes. GetLetters is checked against
// GetLettersCount: both refuse the same filters, and a page agrees with the
// count when the store did not change meanwhile.
void CallAny(Server& server, const std::string& method, const std::string& bytes)
{
    Sandbox& sandbox = *server.sandbox;
    if (method == Method("CreateAttachment")) {
        CallWithPaths<corvane_api::CreateAttachmentRequest>(server, method, bytes,
                                                            [&](auto& r) { r.set_path(sandbox.Confine(r.path())); });
    } else if (method == Method("ExportAttachment") || method == Method("ExportAttachmentToFile")) {
        CallWithPaths<corvane_api::ExportAttachmentRequest>(server, method, bytes,
                                                            [&](auto& r) { r.set_path(sandbox.Confine(r.path())); });
    } else if (method == Method("StartMigration")) {
        const Answer answer = CallWithPaths<corvane_api::StartMigrationRequest>(
            server, method, bytes, [&](auto& r) { r.set_input_folder(sandbox.Confine(r.input_folder())); });
        const auto result = Parsed<corvane_api::StartMigrationResponse>(answer, method);
        if (answer.status.ok() && result.result_code() == corvane_api::MIGRATION_SUCCESS) {
            server.migrationStarted = true;
        }
    } else if (method == Method("GetLetters")) {
        corvane_api::GetLettersRequest request;
        const bool parsed = request.ParseFromString(bytes);
        const std::string filter = request.filter().SerializeAsString();
        const Answer before = parsed ? CallRaw(server, Method("GetLettersCount"), filter) : Answer{};
        const Answer page = CallRaw(server, method, bytes);
        // A page past the client's message limit is the client's refusal.
        if (!parsed || page.status.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED) return;
        const Answer after = CallRaw(server, Method("GetLettersCount"), filter);
        if (before.status.error_code() != page.status.error_code() ||
            after.status.error_code() != page.status.error_code()) {
            Fail("GetLetters and GetLettersCount answer one filter differently");
        }
        const auto counted = Parsed<corvane_api::LettersCountResponse>(before, "count");
        if (!page.status.ok() || counted.count() != Parsed<corvane_api::LettersCountResponse>(after, "count").count()) {
            return;
        }
        const uint64_t total = counted.count();
        const uint64_t start = request.letters_start_number();
        const uint64_t expected = total > start ? std::min<uint64_t>(request.letters_count(), total - start) : 0;
        if (static_cast<uint64_t>(Parsed<corvane_api::LetterList>(page, method).items_size()) != expected) {
            Fail("a page does not match the count");
        }
    } else {
        CallRaw(server, method, bytes);
    }
}

// Every non-empty text and bytes field of the message, nested ones too, repeated whole up to
// `length` bytes.
void StretchTexts(google::protobuf::Message& message, size_t length)
{
    const auto* reflection = message.GetReflection();
    std::vector<const google::protobuf::FieldDescriptor*> fields;
    reflection->ListFields(message, &fields);
    const auto stretch = [length](const std::string& text) {
        std::string out = text;
        if (text.empty()) return out;
        while (out.size() + text.size() <= length) out += text;
        return out;
    };
    for (const auto* field : fields) {
        if (field->cpp_type() == google::protobuf::FieldDescriptor::CPPTYPE_STRING) {
            if (field->is_repeated()) {
                for (int i = 0; i < reflection->FieldSize(message, field); ++i) {
                    reflection->SetRepeatedString(&message, field, i,
                                                  stretch(reflection->GetRepeatedString(message, field, i)));
                }
            } else {
                reflection->SetString(&message, field, stretch(reflection->GetString(message, field)));
            }
        } else if (field->cpp_type() == google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE) {
            if (field->is_repeated()) {
                for (int i = 0; i < reflection->FieldSize(message, field); ++i) {
                    StretchTexts(*reflection->MutableRepeatedMessage(&message, field, i), length);
                }
            } else {
                StretchTexts(*reflection->MutableMessage(&message, field), length);
            }
        }
    }
}

// The request of `method` with its texts stretched; bytes that don't parse go as they are.
std::string Stretched(const std::string& method, const std::string& bytes, size_t length)
{
    const auto* service =
        google::protobuf::DescriptorPool::generated_pool()->FindServiceByName("corvane_api.CorvaneApiService");
    const auto* descriptor = service->FindMethodByName(method.substr(std::string(kPrefix).size()));
    if (descriptor == nullptr) Fail("unknown method " + method);
    const auto* prototype =
        google::protobuf::MessageFactory::generated_factory()->GetPrototype(descriptor->input_type());
    if (prototype == nullptr) Fail("no request type for " + method);
    std::unique_ptr<google::protobuf::Message> request(prototype->New());
    if (!request->ParseFromString(bytes)) return bytes;
    StretchTexts(*request, length);
    return request->SerializeAsString();
}

void Server::Stop()
{
    if (migrationStarted) WaitMigrationEnded(*this);
    if (CallRaw(*this, Method("StopCore"), "").status.ok() && thread.joinable()) {
        thread.join();
    } else {
        thread.detach();
    }
}

// ---------------------------------------------------------------------------
// Event streams.

using EventPair = std::pair<int, uint32_t>;

// One event stream read on its own thread until it ends.
class Stream {
public:
    Stream(Server& server, std::string request) : request_(std::move(request))
    {
        corvane_api::SubscribeToEventsRequest parsed;
        if (parsed.ParseFromString(request_)) id_ = parsed.handler_ptr();
        thread_ = std::thread([this, &server] { Read(server); });
    }
    ~Stream()
    {
        context_.TryCancel();
        thread_.join();
    }
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    const std::string& Request() const { return request_; }
    // The subscriber id the server reads from the request; none when it can't.
    std::optional<uint64_t> Id() const { return id_; }

    void Cancel()
    {
        cancelled_ = true;
        context_.TryCancel();
    }
    bool CancelledByClient() const { return cancelled_; }

    // Waits until `done` holds for this stream (checked under its lock) or the time is up.
    bool WaitUntil(Clock::time_point deadline, const std::function<bool()>& done)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_until(lock, deadline, done);
    }
    bool Ended() const { return ended_; }                               // only under WaitUntil
    grpc::StatusCode EndStatus() const { return status_.error_code(); } // only once Ended
    bool Saw(const std::set<EventPair>& wanted) const
    { // only under WaitUntil
        return std::any_of(events_.begin(), events_.end(), [&](const EventPair& e) { return wanted.count(e) > 0; });
    }

private:
    void Read(Server& server)
    {
        grpc::CompletionQueue queue;
        auto call = server.stub->PrepareCall(&context_, Method("SubscribeToEventsViaFuncCallback"), &queue);
        auto step = [&](const std::function<void(void*)>& start) {
            start(this);
            void* tag = nullptr;
            bool ok = false;
            if (!queue.Next(&tag, &ok)) Fail("stream queue shut down");
            return ok;
        };
        bool ok = step([&](void* tag) { call->StartCall(tag); });
        if (ok) {
            grpc::Slice slice(request_);
            grpc::ByteBuffer request(&slice, 1);
            ok = step([&](void* tag) { call->Write(request, tag); });
        }
        if (ok) ok = step([&](void* tag) { call->WritesDone(tag); });
        while (ok) {
            grpc::ByteBuffer buffer;
            ok = step([&](void* tag) { call->Read(&buffer, tag); });
            if (!ok) break;
            std::vector<grpc::Slice> slices;
            std::string bytes;
            if (buffer.Dump(&slices).ok()) {
                for (const auto& s : slices) bytes.append(reinterpret_cast<const char*>(s.begin()), s.size());
            }
            corvane_api::Event event;
            if (!event.ParseFromString(bytes)) Fail("event does not parse");
            std::lock_guard lock(mutex_);
            events_.emplace_back(event.event_type(), event.event_data_id());
            changed_.notify_all();
        }
        grpc::Status status;
        step([&](void* tag) { call->Finish(&status, tag); });
        queue.Shutdown();
        void* tag = nullptr;
        while (queue.Next(&tag, &ok)) {}
        std::lock_guard lock(mutex_);
        status_ = status;
        ended_ = true;
        changed_.notify_all();
    }

    const std::string request_;
    std::optional<uint64_t> id_;
    std::atomic<bool> cancelled_{false};
    grpc::ClientContext context_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<EventPair> events_;
    bool ended_ = false;
    grpc::Status status_;
    std::thread thread_;
};

// Events on demand: a user folder renamed (or, when it can't be, created)
// under a new name each time; the event it gives, none when neither works.
class EventSource {
public:
    explicit EventSource(Server& server) : server_(server) {}

    std::optional<EventPair> Produce()
    {
        // The names are new in the whole run: a folder of an earlier input may keep one.
        const std::string name = "probe " + std::to_string(++counter_);
        if (folder_ != 0) {
            corvane_api::RenameMailFolderRequest rename;
            rename.set_mail_folder_id(folder_);
            rename.set_name(name);
            const Answer answer = CallMessage(server_, "RenameMailFolder", rename);
            if (Parsed<corvane_api::RenameMailFolderResponse>(answer, "rename").data() ==
                    corvane_api::NO_ERROR_RENAME_ITEM &&
                answer.status.ok()) {
                return EventPair{corvane_api::FOLDER_RENAMED, folder_};
            }
        }
        folder_ = 0;
        const auto folders =
            Parsed<corvane_api::MailFolderList>(CallRaw(server_, Method("GetMailFolders"), ""), "folders");
        for (const auto& root : folders.items()) {
            if (root.type() != corvane_api::INBOX_FOLDER) continue;
            corvane_api::CreateMailFolderRequest create;
            create.set_parent_mail_folder_id(root.id());
            create.set_type(corvane_api::USER_DEFINED_FOLDER);
            create.set_name(name);
            const Answer answer = CallMessage(server_, "CreateMailFolder", create);
            if (!answer.status.ok() || Parsed<corvane_api::CreateMailFolderResponse>(answer, "create").data() !=
                                           corvane_api::NO_ERROR_CREATE_ITEM) {
                return std::nullopt;
            }
            const auto after =
                Parsed<corvane_api::MailFolderList>(CallRaw(server_, Method("GetMailFolders"), ""), "folders");
            for (const auto& again : after.items()) {
                if (again.id() != root.id()) continue;
                for (const auto& child : again.children()) {
                    if (child.name() == name) folder_ = child.id();
                }
            }
            if (folder_ == 0) Fail("a created folder is not listed");
            return EventPair{corvane_api::FOLDER_CREATED, folder_};
        }
        return std::nullopt;
    }

private:
    Server& server_;
    uint32_t folder_ = 0;
    uint64_t counter_ = 0;
};

// Input bytes read one by one; zeros past the end.
class Reader {
public:
    Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool More() const { return at_ < size_; }
    uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
    std::string Bytes(size_t count)
    {
        count = std::min(count, size_ - at_);
        std::string out(reinterpret_cast<const char*>(data_ + at_), count);
        at_ += count;
        return out;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

// Waits until every open stream saw one of the events produced from now on
// (events are produced again while some stream has not: its subscription may
// reach the server after an event). False when no event can be produced.
bool EveryOpenStreamHearsEvents(EventSource& source, std::vector<std::unique_ptr<Stream>>& streams)
{
    if (streams.empty()) return true;
    const auto deadline = Clock::now() + kStreamDeadline;
    std::set<EventPair> produced;
    while (true) {
        const auto event = source.Produce();
        if (!event) return false;
        produced.insert(*event);
        const bool all = std::all_of(streams.begin(), streams.end(), [&](const std::unique_ptr<Stream>& stream) {
            return stream->WaitUntil(Clock::now() + kPollSlice,
                                     [&] { return stream->Ended() || stream->Saw(produced); });
        });
        if (all) return true;
        if (Clock::now() > deadline) Fail("an open event stream hears no events");
    }
}

// A subscriber id whose streams have all ended must be free again: a new
// stream with it is taken (hears events) rather than refused as a duplicate
// (the refusal may come while the server still lets go of the old stream).
void IdsAreFreeAgain(Server& server, EventSource& source, const std::set<uint64_t>& ids)
{
    const auto deadline = Clock::now() + kStreamDeadline;
    std::vector<uint64_t> pending(ids.begin(), ids.end());
    while (!pending.empty()) {
        std::vector<std::unique_ptr<Stream>> probes;
        for (uint64_t id : pending) {
            corvane_api::SubscribeToEventsRequest request;
            request.set_handler_ptr(id);
            probes.push_back(std::make_unique<Stream>(server, request.SerializeAsString()));
        }
        if (!EveryOpenStreamHearsEvents(source, probes)) return;
        std::vector<uint64_t> refused;
        for (size_t i = 0; i < probes.size(); ++i) {
            Stream& probe = *probes[i];
            if (!probe.WaitUntil(Clock::now(), [&] { return probe.Ended(); })) continue;
            if (probe.EndStatus() != grpc::StatusCode::UNIMPLEMENTED) Fail("a probe stream ended unexpectedly");
            refused.push_back(pending[i]);
        }
        pending = std::move(refused);
        if (pending.empty()) break;
        if (Clock::now() > deadline) Fail("a subscriber id stays taken after its streams ended");
        std::this_thread::sleep_for(kPollSlice);
    }
}

// Ops, one byte each (kind = byte % 8, argument = byte / 8), with their data:
// 0 open a stream: length byte (mod 24), the request bytes;
// 1 open a stream with the request of an earlier one (a duplicate id);
// 2 cancel a stream from the client;
// 3 unsubscribe a stream (its request bytes as the unsubscription);
// 4 a unary call: method byte, length (two bytes, mod 4096), request bytes;
// 5 a burst of events: count byte (mod 8) folder renames, not waited for;
// 6 open a stream with the subscriber id (argument mod 4);
// 7 cancel every stream from the client.
// At the end every stream still open must hear events; each is then
// unsubscribed (ending with OK) or cancelled, and every subscriber id used
// must be free again.
void RunScript(Server& server, Reader& in)
{
    // One source for the run: its folder serves every input while it lasts.
    static EventSource source(server);
    std::vector<std::unique_ptr<Stream>> streams;
    size_t calls = 0;
    auto pick = [&](uint8_t op) { return static_cast<size_t>(op / 8) % streams.size(); };
    auto open = [&](std::string request) {
        if (streams.size() < kMaxStreams) streams.push_back(std::make_unique<Stream>(server, std::move(request)));
    };
    while (in.More()) {
        const uint8_t op = in.Byte();
        switch (op % 8) {
            case 0: {
                const size_t length = in.Byte() % 24;
                open(in.Bytes(length));
                break;
            }
            case 1:
                if (!streams.empty()) open(streams[pick(op)]->Request());
                break;
            case 2:
                if (!streams.empty()) streams[pick(op)]->Cancel();
                break;
            case 3:
                if (!streams.empty()) {
                    CallRaw(server, Method("UnsubscribeFromEventsViaFuncCallback"), streams[pick(op)]->Request());
                }
                break;
            case 4: {
                const std::string& method = server.methods[in.Byte() % server.methods.size()];
                size_t length = in.Byte();
                length = (length | static_cast<size_t>(in.Byte()) << 8) % 4096;
                const std::string bytes = in.Bytes(length);
                if (++calls <= kMaxScriptCalls) CallAny(server, method, bytes);
                break;
            }
            case 5:
                for (int i = in.Byte() % 8; i > 0; --i) source.Produce();
                break;
            case 6: {
                corvane_api::SubscribeToEventsRequest request;
                request.set_handler_ptr((op / 8) % 4);
                open(request.SerializeAsString());
                break;
            }
            default:
                for (auto& stream : streams) stream->Cancel();
                break;
        }
    }
    if (!EveryOpenStreamHearsEvents(source, streams)) return;
    std::set<uint64_t> ids;
    for (size_t i = 0; i < streams.size(); ++i) {
        Stream& stream = *streams[i];
        if (stream.Id()) ids.insert(*stream.Id());
        const bool open_now =
            !stream.CancelledByClient() && !stream.WaitUntil(Clock::now(), [&] { return stream.Ended(); });
        // A stream that heard events is registered: its unsubscription ends it with OK.
        const bool by_unsubscription = open_now && stream.Id() && i % 2 == 0;
        if (by_unsubscription) {
            corvane_api::UnsubscribeFromEventsRequest request;
            request.set_handler_ptr(*stream.Id());
            CallMessage(server, "UnsubscribeFromEventsViaFuncCallback", request);
        } else {
            stream.Cancel();
        }
        if (!stream.WaitUntil(Clock::now() + kStreamDeadline, [&] { return stream.Ended(); })) {
            Fail("an event stream did not end");
        }
        if (by_unsubscription && stream.EndStatus() != grpc::StatusCode::OK) {
            Fail("an unsubscribed stream did not end with OK");
        }
    }
    streams.clear();
    IdsAreFreeAgain(server, source, ids);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool quiet = [] {
        google::protobuf::SetLogHandler([](google::protobuf::LogLevel, const char*, int, const std::string&) {});
        return true;
    }();
    (void)quiet;
    if (size == 0) return 0;
    Server& server = Server::Get();
    if (data[0] >= kScriptSelector) {
        Reader in(data + 1, size - 1);
        RunScript(server, in);
    } else if (data[0] >= kStretchSelector) {
        if (size < 2) return 0;
        const std::string& method = server.methods[data[1] % server.methods.size()];
        const size_t length = kStretchLengths[(data[0] - kStretchSelector) % std::size(kStretchLengths)];
        CallAny(server, method,
                Stretched(method, std::string(reinterpret_cast<const char*>(data + 2), size - 2), length));
    } else {
        CallAny(server, server.methods[data[0] % server.methods.size()],
                std::string(reinterpret_cast<const char*>(data + 1), size - 1));
    }
    if (server.migrationStarted) WaitMigrationEnded(server);
    return 0;
}
