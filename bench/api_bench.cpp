// Timed tool: latency of small unary calls and of a page of letters over the
// service's unix socket, and the event delivery rate to many subscribers.
// Starts its own daemon (build/root/lib/corvane_service) on a private
// socket, work directory and vpnsim network, and stops it at the end.
// Its store is written beforehand with a big inbox (--letters), whose pages
// are timed through the service and with their SQL run directly on the file,
// and the health check is timed while other clients keep the store busy.
//
//   api_bench [--calls N] [--events N] [--letters N]
//   (N events: about 4 per letter move, at most 9,000; N letters in the inbox, 100,000 by default)
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include <fmt/format.h>
#include <random>

#include "api/api_converters.h"
#include "api_service.grpc.pb.h"
#include "core/letters_filter.h"
#include "core/logger.h"
#include "figure.h"
#include "store/db.h"
#include "store/db_page.h"
#include "store/storage.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using corvane_api::CorvaneApiService;

// CORVANE_LIB_DIR from the environment wins over the path compiled in, so the same binary can be
// pointed at another build's vpnsim and service.
std::string LibDir()
{
    const char* dir = std::getenv("CORVANE_LIB_DIR");
    return dir != nullptr ? dir : CORVANE_LIB_DIR_DEFAULT;
}

// The command goes through the shell, so callers quote their paths themselves. The call blocks
// until the shell returns, and true means an exit status of 0.
bool Run(const std::string& command)
{
    return std::system(command.c_str()) == 0;
}

std::unique_ptr<CorvaneApiService::Stub> NewStub(const std::string& address)
{
    return CorvaneApiService::NewStub(grpc::CreateChannel(address, grpc::InsecureChannelCredentials()));
}

// The sorted samples stay beside the figures because percentiles of two runs cannot be worked out
// from the percentiles of each. Merged needs the samples again. The order of the members matters:
// Summarise and BigInboxPages fill the struct by position.
struct Figures {
    double median_ms;
    double p99_ms;
    size_t calls;
    double seconds;
    std::vector<double> samples; // sorted
};

// Needs at least one sample, so callers keep their call counts at 1 or more. `seconds` is the wall
// time of the run, not the sum of the samples: with several clients the calls overlap.
Figures Summarise(std::vector<double> samples, double seconds)
{
    std::sort(samples.begin(), samples.end());
    // The index is q times the size, rounded down and held to the last element. With 200 samples
    // the median is samples[100] and the p99 is samples[198]; with a single sample both are
    // samples[0].
    auto at = [&](double q) { return samples[std::min(samples.size() - 1, static_cast<size_t>(q * samples.size()))]; };
    const double median = at(0.5);
    const double p99 = at(0.99);
    const size_t calls = samples.size();
    return {median, p99, calls, seconds, std::move(samples)};
}

// The figures of the samples of both.
Figures Merged(const Figures& a, const Figures& b)
{
    std::vector<double> samples = a.samples;
    samples.insert(samples.end(), b.samples.begin(), b.samples.end());
    return Summarise(std::move(samples), a.seconds + b.seconds);
}

// `clients` threads, each with a stub of its own (its own channel), make `calls` calls each.
template <typename Stub>
Figures LatencyOf(int clients, int calls, const std::function<std::unique_ptr<Stub>()>& make,
                  const std::function<bool(Stub&)>& call)
{
    std::vector<std::vector<double>> per_client(clients);
    std::vector<std::unique_ptr<Stub>> stubs;
    for (int i = 0; i < clients; ++i) {
        stubs.push_back(make());
        // The result is ignored and the time not taken: the cost of connecting or opening a file
        // would otherwise land in the first sample of each client and show up in the p99.
        call(*stubs.back()); // connect and warm up
    }
    std::atomic<int> failures{0};
    // The clock starts after the last warm-up, so `seconds` covers the threads' work with their
    // start and join, but no connecting.
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back([&, i] {
            // Each thread writes to its own element of a vector that no longer changes size, so no
            // lock is needed. Reserving keeps reallocation out of the loop, where it would lower
            // the call rate.
            per_client[i].reserve(calls);
            for (int n = 0; n < calls; ++n) {
                const auto t0 = Clock::now();
                // A failed call still leaves a sample, so the number of samples stays clients *
                // calls. The line printed below the loop tells the reader that the figures include
                // failures.
                if (!call(*stubs[i])) ++failures;
                per_client[i].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
            }
        });
    }
    for (auto& t : threads) t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (failures > 0) std::printf("  (%d calls failed)\n", failures.load());
    std::vector<double> all;
    for (auto& v : per_client) all.insert(all.end(), v.begin(), v.end());
    return Summarise(std::move(all), seconds);
}

Figures Latency(const std::string& address, int clients, int calls,
                const std::function<bool(CorvaneApiService::Stub&)>& call)
{
    return LatencyOf<CorvaneApiService::Stub>(
        clients, calls, [&] { return NewStub(address); }, call);
}

// One event stream read on its own thread; the thread starts reading only once
// Open() is called, so events can be made to wait on the service's side.
class Subscriber {
public:
    Subscriber(const std::string& address, uint64_t id) : stub_(NewStub(address))
    {
        corvane_api::SubscribeToEventsRequest request;
        request.set_handler_ptr(id);
        // The subscription is requested here, on the constructing thread, while reading is put
        // off. Events announced from now on can pile up for this stream.
        reader_ = stub_->SubscribeToEventsViaFuncCallback(&context_, request);
        // Started in the constructor's body and not in the initialiser list: thread_ is declared
        // before the mutex, the condition variable and the flag that the thread uses, and here
        // they are all constructed.
        thread_ = std::thread([this] {
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] { return open_; });
            }
            corvane_api::Event event;
            // Read blocks without the lock held, so Events(), Last() and WaitCount() can run
            // between events. It returns false once the stream ends or the destructor cancels the
            // context, and that is the way out of the loop.
            while (reader_->Read(&event)) {
                std::lock_guard lock(mutex_);
                events_.emplace_back(event.event_type(), event.event_data_id());
                last_ = Clock::now();
                changed_.notify_all();
            }
            reader_->Finish();
        });
    }
    // The order matters. The cancel makes a blocked or later Read fail, Open() wakes a thread that
    // was never released, and only then can join return. Without the Open() a subscriber destroyed
    // before its opening would hang here.
    ~Subscriber()
    {
        context_.TryCancel();
        Open();
        thread_.join();
    }
    void Open()
    {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    // True as soon as at least `count` events are in, false if the limit passes first. A count of
    // 0 is met at once.
    bool WaitCount(size_t count, std::chrono::milliseconds limit)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return events_.size() >= count; });
    }
    // Returns a copy made under the lock, since the reading thread may still be appending and
    // could move the vector's storage.
    std::vector<std::pair<int, uint32_t>> Events()
    {
        std::lock_guard lock(mutex_);
        return events_;
    }
    // Arrival time of the newest event, or the clock's epoch if there was none. EventRate takes
    // the maximum with its start time, so the epoch does no harm there.
    Clock::time_point Last()
    {
        std::lock_guard lock(mutex_);
        return last_;
    }

private:
    std::unique_ptr<CorvaneApiService::Stub> stub_;
    // Declared before reader_ and so destroyed after it: gRPC needs the context to outlive the
    // call that uses it.
    grpc::ClientContext context_;
    std::unique_ptr<grpc::ClientReader<corvane_api::Event>> reader_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
    std::vector<std::pair<int, uint32_t>> events_;
    Clock::time_point last_;
};

// Looks through the top level only, not the children, and returns the first folder of that type,
// or 0 if there is none.
uint32_t RootFolder(CorvaneApiService::Stub& stub, corvane_api::MailFolderType type)
{
    grpc::ClientContext context;
    google::protobuf::Empty empty;
    corvane_api::MailFolderList folders;
    stub.GetMailFolders(&context, empty, &folders);
    for (const auto& folder : folders.items()) {
        if (folder.type() == type) return folder.id();
    }
    return 0;
}

// Moves letters back and forth between two folders on a few threads (each
// move announces four events) until `moves` moves are done.
void ProduceEvents(const std::string& address, const std::vector<uint32_t>& letters, uint32_t from, uint32_t to,
                   int moves)
{
    // One thread per letter, so no two threads move the same letter and each letter's moves follow
    // one another in order. An empty list of letters makes no threads and no moves.
    const int producers = static_cast<int>(letters.size());
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
        threads.emplace_back([&, p] {
            auto stub = NewStub(address);
            bool there = false;
            {
                // The letter's present folder is asked for because an earlier run may have left it
                // in `to`. With the default 1,000 moves and 8 letters each letter moves 125 times,
                // an odd number, so the second EventRate finds the letters on the other side.
                grpc::ClientContext context;
                corvane_api::GetByIdRequest request;
                request.set_id(letters[p]);
                corvane_api::Letter letter;
                stub->GetLetter(&context, request, &letter);
                there = letter.mail_folder_id() == to;
            }
            // The moves are dealt out in turn: thread p does moves p, p + producers and so on.
            // With 10 moves and 8 letters, threads 0 and 1 do two each and the rest one.
            for (int n = p; n < moves; n += producers) {
                grpc::ClientContext context;
                corvane_api::MoveLetterToMailFolderRequest request;
                request.set_letter_id(letters[p]);
                request.set_mail_folder_id(there ? from : to);
                google::protobuf::Empty empty;
                stub->MoveLetterToMailFolder(&context, request, &empty);
                there = !there;
            }
        });
    }
    for (auto& t : threads) t.join();
}

// The events of `moves` moves wait in the service's per-stream queues while
// no subscriber reads; then all start reading at once, and the rate is the
// number of events delivered to all of them over the time until the last one
// has its last event.
void EventRate(const std::string& address, int subscribers, int moves, const std::vector<uint32_t>& letters,
               uint32_t from, uint32_t to, uint64_t first_id)
{
    std::vector<std::unique_ptr<Subscriber>> subs;
    // Each subscriber gets an id of its own, counted up from first_id. main moves first_id on
    // between runs, so ids do not repeat.
    for (int i = 0; i < subscribers; ++i) subs.push_back(std::make_unique<Subscriber>(address, first_id + i));
    std::this_thread::sleep_for(1s); // every subscription registered
    const auto produce_start = Clock::now();
    ProduceEvents(address, letters, from, to, moves);
    const double produce_seconds = std::chrono::duration<double>(Clock::now() - produce_start).count();
    std::this_thread::sleep_for(1s); // the last events have reached the queues
    // Timing starts just before the first Open(). The streams are released one after another, and
    // the later ones' wait counts towards the total time.
    const auto start = Clock::now();
    for (auto& s : subs) s->Open();
    // The count settles once every queue is drained.
    size_t expected = 0;
    // The expected count is read from the first subscriber and not worked out from the moves: two
    // readings 500 ms apart must agree. The pauses do not spoil the rate, which is taken from the
    // arrival times of the events.
    for (;;) {
        const size_t now = subs[0]->Events().size();
        std::this_thread::sleep_for(500ms);
        if (subs[0]->Events().size() == now) {
            expected = now;
            break;
        }
    }
    bool complete = true;
    // WaitCount stands before the && so that it runs for every subscriber, even after one has
    // timed out. The other way round, the first failure would skip the waits for the rest.
    for (auto& s : subs) complete = s->WaitCount(expected, 20000ms) && complete;
    Clock::time_point last = start;
    // The slowest subscriber sets the end of the run. Starting from `start` keeps the time from
    // going negative if a subscriber got nothing.
    for (auto& s : subs) last = std::max(last, s->Last());
    const double seconds = std::chrono::duration<double>(last - start).count();
    const auto reference = subs[0]->Events();
    bool same_order = true;
    // Type and data id of each event are compared in sequence, so a missing event shows up here as
    // well as a swapped pair.
    for (auto& s : subs) same_order = same_order && s->Events() == reference;
    std::printf("events to %2d subscriber%s: %zu events each (produced in %.1f s), %zu delivered in %.3f s = "
                "%.0f events/s total, %s, %s\n",
                subscribers, subscribers == 1 ? " " : "s", expected, produce_seconds, expected * subscribers, seconds,
                expected * subscribers / seconds, complete ? "all delivered" : "SOME MISSING",
                same_order ? "same order everywhere" : "ORDER DIFFERS");
    Figure("api events to " + std::to_string(subscribers) + " subscribers", expected * subscribers / seconds,
           "events/s");
}

// ---------------------------------------------------------------------------
// A big inbox: its pages through the service against their SQL run directly

constexpr uint32_t kInbox = 1;
// The same node as CORVANE_VPN_NODE=0A000001 in main, written as a number. The two must change
// together, or the letters' receiver would not be the node the service runs as.
constexpr uint32_t kSelfNode = 0x0A000001;

// Letters in the inbox, each with a delivery and a read receipt, every fifth with an
// attachment, every eighth unread, and the search rows a save writes.
bool FillInbox(const std::string& path, long count)
{
    const char* const kinds[] = {"Отчёт", "Справка", "Письмо", "Запрос", "Протокол", "План", "Смета", "Договор"};
    const char* const names[] = {"Иванов", "Петров", "Сидоров", "Смирнов", "Кузнецов", "Попов", "Васильев", "Соколов"};
    cv::db::Db db;
    if (!db.Open(path, false)) return false;
    std::vector<uint32_t> contacts;
    {
        cv::db::DbSavepoint savepoint(db, "Contacts");
        db.CreateContact(kSelfNode, "Bench", false);
        for (uint32_t i = 0; i < 40; ++i) {
            const uint32_t id = 0x0C000000u + i;
            // Contacts that could not be created are left out, so the letters below draw their
            // senders from ids that exist.
            if (db.CreateContact(id, fmt::format("{} {}", names[i % 8], i), false) != 0) contacts.push_back(id);
        }
        savepoint.Commit();
    }
    // A fixed seed makes repeated runs of one build fill the same inbox, so their figures can be
    // compared.
    std::mt19937_64 rng(7);
    db.DeferSearch();
    constexpr long kBatch = 5000;
    // `done` advances in the inner loop, across batches. The default 100,000 letters take 20
    // savepoints of 5,000, and the last batch may be shorter for other counts.
    for (long done = 0; done < count;) {
        cv::db::DbSavepoint savepoint(db, "Letters");
        for (long i = 0; i < kBatch && done < count; ++i, ++done) {
            // Letters are a minute apart and rise with `done`, so no two share a creation time and
            // newest first is simply the reverse of the order of writing.
            const int64_t created = 1600000000 + done * 60;
            const uint32_t sender = contacts[rng() % contacts.size()];
            const std::string subject = fmt::format("{} № {}", kinds[rng() % 8], static_cast<long>(rng() % 5000));
            const int32_t type = rng() % 8 == 0 ? 1 : 0; // every eighth unread
            const uint32_t id = db.CreateLetter(std::to_string(done + 1), created, kInbox, sender, type, subject,
                                                fmt::format("Текст письма {}", done), 0, {});
            if (id == 0) return false;
            // The delivery is dated 5 s after the letter and the read receipt 65 s after it.
            // Unread letters get both as well, which keeps the count at two per letter whatever
            // the random type.
            db.CreateEnvelopes({{0, fmt::format("env{}", id), 2, 0, created + 5, sender, kSelfNode, id},
                                {0, fmt::format("rcp{}", id), 4, 0, created + 65, sender, kSelfNode, id}});
            if (rng() % 5 == 0) {
                cv::db::DbAttachmentRow row;
                row.name = fmt::format("приложение_{}.pdf", done);
                row.date = created;
                row.size = 1000 + rng() % 100000;
                row.letter_id = id;
                // Only the row is written, no file: the benchmark reads attachment ids and does
                // not open what they point to.
                row.external_path = "/nonexistent/" + row.name;
                db.CreateAttachments({row});
            }
            db.AddLetterToSearch(id);
        }
        // The search rows are flushed after the batch's commit has succeeded, and a failure of
        // either ends the filling.
        if (!savepoint.Commit() || !db.FlushSearch()) return false;
    }
    db.EndDeferredSearch();
    return true;
}

// The page the clients ask for: the inbox, newest first, letters 31 to 60.
corvane_api::GetLettersRequest InboxPageRequest()
{
    corvane_api::GetLettersRequest request;
    request.mutable_filter()->set_mail_folder_id(kInbox);
    request.mutable_filter()->set_order(corvane_api::ORDER_DESCENDING);
    // This is the number of letters to skip, so 30 begins at the 31st. The filter and the 30, 30
    // window are repeated in DirectPage, StoreLatency and BigInboxPages, and must stay alike for
    // the ratios to compare the same page.
    request.set_letters_start_number(30);
    request.set_letters_count(30);
    return request;
}

// What the store reads for that page, straight on a connection of our own: the page's
// rows, then the receipts and attachment ids of its letters, in one read transaction.
// `perLetter` reads the receipts and attachment ids letter by letter instead.
bool DirectPage(cv::db::Db& db, bool perLetter)
{
    // Built once and then shared by the threads. C++ makes the initialisation of a local static
    // safe under concurrent first calls, and the filter is const afterwards.
    static const auto filter = [] {
        auto f = std::make_shared<cv::LettersFilter>();
        f->folderId = kInbox;
        f->order = corvane_api::ORDER_DESCENDING;
        return std::shared_ptr<const cv::LettersFilter>(f);
    }();
    db.GetDatabase().exec("BEGIN");
    const auto rows = db.GetLetters(filter, cv::LettersPack{30, 30});
    std::vector<uint32_t> ids;
    for (const auto& row : rows) ids.push_back(row.id);
    size_t receipts = 0;
    // The batch way takes 3 statements: the page, the receipts and the attachment ids. Letter by
    // letter it is 1 + 30 + 30 = 61. The names printed in BigInboxPages quote these counts.
    if (perLetter) {
        for (uint32_t id : ids) {
            receipts += db.GetEnvelopes(id).size();
            db.GetAttachmentIdsByLetterId(id);
        }
    } else {
        for (const auto& [id, list] : cv::db::GetEnvelopesOfLetters(db, ids)) receipts += list.size();
        cv::db::GetAttachmentIdsOfLetters(db, ids);
    }
    db.GetDatabase().exec("COMMIT");
    // 30 letters with the two envelopes that FillInbox wrote for each make 60. A page that is
    // short or lacks receipts counts as a failed call, so a fast but incomplete read does not go
    // unnoticed.
    return rows.size() == 30 && receipts == 60;
}

// `threads` threads, each with its own read-only connection, read the page `calls` times each.
Figures DirectLatency(const std::string& path, int threads, int calls, bool perLetter)
{
    return LatencyOf<cv::db::Db>(
        threads, calls,
        [&] {
            // Opened while LatencyOf prepares its clients, so the open and the first read, made by
            // the warm-up call, stay out of the samples. After that a single thread uses the
            // connection.
            auto db = std::make_unique<cv::db::Db>();
            db->Open(path, true);
            return db;
        },
        [perLetter](cv::db::Db& db) { return DirectPage(db, perLetter); });
}

// Calls the standard gRPC health service through a generic stub, so no generated health classes
// are needed. True means that the call ended with an OK status; the reply's bytes are not decoded.
bool HealthCheck(grpc::GenericStub& stub)
{
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 30s);
    static const char kNothing = 0;
    // A protobuf message with no field set encodes to zero bytes, so an empty slice is a complete
    // request.
    grpc::Slice slice(&kNothing, 0);
    grpc::ByteBuffer request(&slice, 1);
    grpc::ByteBuffer response;
    grpc::Status status;
    // The generic stub works asynchronously, and a queue for this one call turns it into a
    // blocking one. Finish is the sole operation with a tag, so the first Next returns when the
    // call is over, at the latest after the 30 s deadline.
    grpc::CompletionQueue queue;
    auto call = stub.PrepareUnaryCall(&context, "/grpc.health.v1.Health/Check", request, &queue);
    call->StartCall();
    call->Finish(&response, &status, reinterpret_cast<void*>(1));
    void* tag = nullptr;
    bool ok = false;
    queue.Next(&tag, &ok);
    // gRPC requires a completion queue to be shut down and drained before it is destroyed, hence
    // the loop until Next returns false.
    queue.Shutdown();
    while (queue.Next(&tag, &ok)) {}
    return status.ok();
}

// Prints one line and passes the median and the p99 on to Figure under names built from `name`, so
// changing a name here changes the names of the recorded figures too.
void PrintFigures(const std::string& name, const Figures& f, const char* what = "calls")
{
    std::printf("%-52s median %.3f ms, p99 %.3f ms (%zu %s, %.0f/s)\n", name.c_str(), f.median_ms, f.p99_ms, f.calls,
                what, f.calls / f.seconds);
    Figure(name + " median", f.median_ms, "ms");
    Figure(name + " p99", f.p99_ms, "ms");
}

// The health check, each client on a channel of its own: what any call costs on it.
Figures HealthLatency(const std::string& address, int clients, int calls)
{
    return LatencyOf<grpc::GenericStub>(
        clients, calls,
        [&] {
            return std::make_unique<grpc::GenericStub>(
                grpc::CreateChannel(address, grpc::InsecureChannelCredentials()));
        },
        [](grpc::GenericStub& stub) { return HealthCheck(stub); });
}

// The store's own GetLetters for the page, in this process on a store object of its own over
// the service's file: the page without the service's call around it.
Figures StoreLatency(const std::shared_ptr<cv::Storage>& store, int threads, int calls)
{
    auto filter = std::make_shared<cv::LettersFilter>();
    filter->folderId = kInbox;
    filter->order = corvane_api::ORDER_DESCENDING;
    // Every thread reads through the one store, as the service's handlers do.
    struct Reader {
        // LatencyOf wants an object per client from `make`. This wrapper gives it one, while the
        // shared pointer inside leads every client to the same store.
        std::shared_ptr<cv::Storage> store;
    };
    return LatencyOf<Reader>(
        threads, calls, [&] { return std::make_unique<Reader>(Reader{store}); },
        [filter](Reader& reader) {
            return reader.store->GetLetters(filter, cv::LettersPack{30, 30}).size() == 30;
        });
}

// The page's reply without a call: filled from the store's letters, encoded, and decoded as a
// client does. `step` 0 fills, 1 encodes, 2 decodes.
Figures ReplyLatency(const cv::LetterPage& page, int calls, int step)
{
    struct Reply {
        corvane_api::LetterList list;
        std::string bytes;
    };
    const auto folderType = [&page](uint32_t folderId) { return page.FolderType(folderId); };
    return LatencyOf<Reply>(
        1, calls,
        [&] {
            // The list and its bytes are prepared once before timing, so that step 1 has a filled
            // list to encode and step 2 has bytes to decode, without either paying for the steps
            // before it.
            auto reply = std::make_unique<Reply>();
            cv::FillProtoLetterPage(page.letters, &reply->list, folderType);
            reply->list.SerializeToString(&reply->bytes);
            return reply;
        },
        [&](Reply& reply) {
            // A new list for each call, so filling and decoding start from an empty message and
            // pay for its allocations, as a fresh reply would.
            corvane_api::LetterList list;
            if (step == 0) {
                cv::FillProtoLetterPage(page.letters, &list, folderType);
                return list.items_size() == 30;
            }
            if (step == 1) {
                std::string bytes;
                return reply.list.SerializeToString(&bytes) && bytes.size() == reply.bytes.size();
            }
            return list.ParseFromString(reply.bytes) && list.items_size() == 30;
        });
}

void BigInboxPages(const std::string& address, const std::string& dbPath, int calls)
{
    // The storage takes the directory and not the file, hence parent_path(). It works on the same
    // file as the running service, as DirectLatency's connections do.
    const auto store = cv::CreateDbStorage(fs::path(dbPath).parent_path().string(), nullptr);
    std::printf("\npages of the inbox (newest first, letters 31-60) through the service and directly:\n");
    // The figures compared are measured in rounds taken in turn: this machine's speed drifts
    // by up to twice within minutes, and figures taken one after another would carry the drift
    // into their ratios.
    constexpr int kRounds = 10;
    // Read once before the rounds: ReplyLatency times the work on a page already in memory, so no
    // read of the store enters its figures.
    const cv::LetterPage page = [&] {
        auto filter = std::make_shared<cv::LettersFilter>();
        filter->folderId = kInbox;
        filter->order = corvane_api::ORDER_DESCENDING;
        return store->GetLetterPage(filter, cv::LettersPack{30, 30});
    }();
    for (int clients : {1, 16}) {
        // With the default 5,000 calls one client makes 500 per round. Of 16 clients each makes
        // 1,250 in all and 125 per round, so a round gives 2,000 samples and the ten rounds
        // 20,000. The division rounds down, and max keeps at least one call.
        const int per_client = clients == 1 ? calls : std::max(1, calls / 4);
        const int per_round = std::max(1, per_client / kRounds);
        const std::string suffix = std::to_string(clients) + (clients == 1 ? " client" : " clients");
        const auto request = InboxPageRequest();
        auto empty = request;
        empty.set_letters_count(0);
        // The enumerators index both `measure` and `figures`, so their order must be the order of
        // the lambdas below. A new kind needs its lambda in the same place, before kKinds.
        enum { kDirect, kPerLetter, kStore, kApi, kEmpty, kHealth, kFill, kEncode, kDecode, kKinds };
        const std::function<Figures()> measure[kKinds] = {
            [&] { return DirectLatency(dbPath, clients, per_round, false); },
            [&] { return DirectLatency(dbPath, clients, per_round, true); },
            [&] { return StoreLatency(store, clients, per_round); },
            [&] {
                return Latency(address, clients, per_round, [&](CorvaneApiService::Stub& s) {
                    grpc::ClientContext context;
                    corvane_api::LetterList response;
                    return s.GetLetters(&context, request, &response).ok() && response.items_size() == 30;
                });
            },
            // The same call for an empty page: what the call costs whatever the page holds.
            [&] {
                return Latency(address, 1, per_round, [&](CorvaneApiService::Stub& s) {
                    grpc::ClientContext context;
                    corvane_api::LetterList response;
                    return s.GetLetters(&context, empty, &response).ok();
                });
            },
            [&] { return HealthLatency(address, clients, per_round); },
            [&] { return ReplyLatency(page, per_round, 0); },
            [&] { return ReplyLatency(page, per_round, 1); },
            [&] { return ReplyLatency(page, per_round, 2); },
        };
        // Empty figures to begin with; Merged adds a round's samples at a time. The kinds skipped
        // for 16 clients stay empty, and are printed in the one-client branch alone.
        std::vector<Figures> figures(kKinds, Figures{0, 0, 0, 0, {}});
        for (int round = 0; round < kRounds; ++round) {
            for (int kind = 0; kind < kKinds; ++kind) {
                // The empty page and the reply's parts are one client's figures only.
                const bool oneClient = kind == kEmpty || kind == kFill || kind == kEncode || kind == kDecode;
                if (oneClient && clients != 1) continue;
                figures[kind] = Merged(figures[kind], measure[kind]());
            }
        }
        const Figures& direct = figures[kDirect];
        const Figures& api = figures[kApi];
        const Figures& health = figures[kHealth];
        PrintFigures("page SQL direct (3 statements) " + suffix, direct, "pages");
        PrintFigures("page SQL direct letter by letter (61 statements) " + suffix, figures[kPerLetter], "pages");
        PrintFigures("store GetLetters(30) in process " + suffix, figures[kStore], "pages");
        PrintFigures("api GetLetters(30) inbox " + suffix, api);
        std::printf("  ratio to the page's SQL: median %.2f, p99 %.2f\n", api.median_ms / direct.median_ms,
                    api.p99_ms / direct.p99_ms);
        if (clients == 1) {
            PrintFigures("api GetLetters(0) inbox (the call without a page) 1 client", figures[kEmpty]);
            // Where the call's time goes beyond the store and the health check.
            PrintFigures("reply in process: filling the page", figures[kFill], "pages");
            PrintFigures("reply in process: encoding the page", figures[kEncode], "pages");
            PrintFigures("reply in process: decoding the page (the client)", figures[kDecode], "pages");
            const double reply = figures[kFill].median_ms + figures[kEncode].median_ms + figures[kDecode].median_ms;
            // What remains after the known parts. If the medians were 2.0 ms for the call, 0.3 for
            // the health check, 1.0 for the store and 0.4 for the reply, 0.3 ms would be left. The
            // medians come from separate measurements, so a small remainder can also fall below
            // zero.
            const double left = api.median_ms - figures[kHealth].median_ms - figures[kStore].median_ms - reply;
            std::printf("  the call beyond the health check: store %.3f ms, reply %.3f ms, the rest %.3f ms\n",
                        figures[kStore].median_ms, reply, left);
            Figure("api GetLetters(30) inbox 1 client beyond health check, store and reply", left, "ms");
        }
        Figure("api GetLetters(30) inbox " + suffix + " median / page SQL", api.median_ms / direct.median_ms, "x");
        Figure("api GetLetters(30) inbox " + suffix + " p99 / page SQL", api.p99_ms / direct.p99_ms, "x");
        // What the call adds to the page beyond what any call costs on the same channel.
        PrintFigures("api health check " + suffix, health);
        // Taking off the health check leaves the cost of the page itself. With 1.5 ms for the
        // call, 0.3 for the health check and 0.8 for the SQL, the plain ratio is 1.88 and this one
        // 1.5.
        const double beyond = (api.median_ms - health.median_ms) / direct.median_ms;
        std::printf("  (GetLetters(30) - health check) / page SQL: median %.2f\n", beyond);
        Figure("api GetLetters(30) inbox " + suffix + " (median - health check) / page SQL", beyond, "x");
    }
}

// The health check and GetStatus of one client, idle and then while other clients keep the
// store busy: one moves 500 letters between the inbox and a folder of its own and back (each
// call a long write), one reads the inbox in an order that no index serves, with a cached
// list (each call a long read), and eight read pages.
void HealthUnderStoreWork(const std::string& address, int calls)
{
    std::printf("\nhealth check of one client, idle and while the store is busy:\n");
    auto channel = grpc::CreateChannel(address, grpc::InsecureChannelCredentials());
    grpc::GenericStub generic(channel);
    auto stub = CorvaneApiService::NewStub(channel);
    // Takes a service stub it does not use, so that `measure` can run it and `status` the same
    // way. Both go over the one channel.
    auto health = [&](CorvaneApiService::Stub&) { return HealthCheck(generic); };
    auto status = [&](CorvaneApiService::Stub& s) {
        grpc::ClientContext context;
        google::protobuf::Empty empty;
        corvane_api::CorvaneStatusResponse response;
        return s.GetStatus(&context, empty, &response).ok();
    };
    // A single client on the calling thread, so the busy threads below are the only other load.
    // `calls` must be at least 1 for Summarise; main passes 200 or more.
    auto measure = [&](auto& call) {
        std::vector<double> samples;
        const auto start = Clock::now();
        for (int n = 0; n < calls; ++n) {
            const auto t0 = Clock::now();
            call(*stub);
            samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        }
        return Summarise(std::move(samples), std::chrono::duration<double>(Clock::now() - start).count());
    };
    // Both idle figures have to be taken before the busy threads start, as they are the divisors
    // of the ratios at the end.
    const Figures idleHealth = measure(health);
    const Figures idleStatus = measure(status);
    PrintFigures("api health check idle", idleHealth);
    PrintFigures("api GetStatus idle", idleStatus);

    uint32_t folder = 0;
    {
        grpc::ClientContext context;
        corvane_api::CreateMailFolderRequest request;
        request.set_parent_mail_folder_id(kInbox);
        request.set_type(corvane_api::INBOX_FOLDER);
        request.set_name("Bench moves");
        corvane_api::CreateMailFolderResponse response;
        stub->CreateMailFolder(&context, request, &response);
        // A ClientContext serves one call, so the listing needs its own. The new folder's id is
        // then found by name among the children of the top-level folders.
        grpc::ClientContext list_context;
        google::protobuf::Empty empty;
        corvane_api::MailFolderList folders;
        stub->GetMailFolders(&list_context, empty, &folders);
        for (const auto& root : folders.items()) {
            for (const auto& child : root.children()) {
                if (child.name() == "Bench moves") folder = child.id();
            }
        }
    }
    std::atomic<bool> stop{false};
    std::atomic<long> moves{0};
    std::atomic<long> longReads{0};
    std::atomic<long> pages{0};
    std::vector<std::thread> busy;
    busy.emplace_back([&] {
        auto s = NewStub(address);
        bool there = false;
        while (!stop) {
            grpc::ClientContext context;
            corvane_api::MoveSelectedLettersToMailFolderRequest request;
            // The same 500 ids go back and forth. main raises --letters to at least 1,000, so the
            // inbox is larger than the set being moved.
            for (uint32_t id = 1; id <= 500; ++id) request.add_source_letters_ids(id);
            request.set_destination_folder_id(there ? kInbox : folder);
            corvane_api::MoveItemResponse response;
            // A refusal can come in the reply of a call that itself succeeded, so both are
            // checked. The first failure ends this thread alone; the readers go on, and the count
            // of moves printed below shows how far it got.
            if (!s->MoveSelectedLettersToMailFolder(&context, request, &response).ok() ||
                response.data() != corvane_api::NO_ERROR_MOVE_ITEM) {
                std::printf("  (a move failed: %d)\n", static_cast<int>(response.data()));
                break;
            }
            // Turned only after a successful move, so it says where the letters are now and picks
            // the other folder for the next round.
            there = !there;
            ++moves;
        }
    });
    busy.emplace_back([&] {
        auto s = NewStub(address);
        uint32_t start = 0;
        while (!stop) {
            grpc::ClientContext context;
            corvane_api::GetLettersRequest request;
            request.mutable_filter()->set_mail_folder_id(kInbox);
            request.mutable_filter()->set_order_by(corvane_api::ORDER_BY_RECEIVER);
            request.mutable_filter()->set_cache_results(true);
            // A new filter each time (another order): the cached list is built again.
            request.mutable_filter()->set_order(start % 2 == 0 ? corvane_api::ORDER_ASCENDING
                                                               : corvane_api::ORDER_DESCENDING);
            // `start` is raised here, after its use for the order above, so both come from the
            // same value: 0 asks ascending from 0, 1 descending from 1. The modulo keeps the
            // position below 1,000, the smallest inbox main allows.
            request.set_letters_start_number(start++ % 1000);
            request.set_letters_count(30);
            corvane_api::LetterList response;
            s->GetLetters(&context, request, &response);
            ++longReads;
        }
    });
    for (int i = 0; i < 8; ++i) {
        busy.emplace_back([&] {
            auto s = NewStub(address);
            const auto request = InboxPageRequest();
            while (!stop) {
                grpc::ClientContext context;
                corvane_api::LetterList response;
                s->GetLetters(&context, request, &response);
                ++pages;
            }
        });
    }
    const auto start = Clock::now();
    const Figures busyHealth = measure(health);
    const Figures busyStatus = measure(status);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // Each busy thread ends after the call it is in. The join must come before the counters are
    // printed and before this function returns, because the threads hold references to its locals.
    stop = true;
    for (auto& t : busy) t.join();
    std::printf("  meanwhile: %ld moves of 500 letters, %ld cached-list reads, %ld pages in %.1f s\n", moves.load(),
                longReads.load(), pages.load(), seconds);
    PrintFigures("api health check while the store is busy", busyHealth);
    PrintFigures("api GetStatus while the store is busy", busyStatus);
    Figure("api health check while the store is busy median / idle", busyHealth.median_ms / idleHealth.median_ms, "x");
    Figure("api health check while the store is busy p99 / idle", busyHealth.p99_ms / idleHealth.p99_ms, "x");
    Figure("api GetStatus while the store is busy median / idle", busyStatus.median_ms / idleStatus.median_ms, "x");
}

} // namespace

int main(int argc, char** argv)
{
    int calls = 5000;
    int moves = 1000;
    long letters = 100000;
    // Options come in pairs of name and value. An option without a value at the end is ignored, as
    // is a pair with an unknown name.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        if (arg == "--calls") calls = std::atoi(argv[i + 1]);
        // A move announces four events, so --events 9000 becomes 2,250 moves.
        if (arg == "--events") moves = std::atoi(argv[i + 1]) / 4;
        if (arg == "--letters") letters = std::max(1000L, std::atol(argv[i + 1]));
    }
    cv::SetLogLevel(cv::kLogLevelError);
    // An array and not a pointer to a literal: mkdtemp writes the directory's real name over the
    // X's.
    char pattern[] = "/tmp/cv-api-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return 1;
    const fs::path root = pattern;
    const std::string tool = LibDir() + "/vpnsim";
    if (!Run("'" + tool + "' init '" + (root / "net").string() + "' 0A000001=Bench 0A000002=Peer >/dev/null")) {
        std::fprintf(stderr, "vpnsim init failed\n");
        return 1;
    }
    const std::string address = "unix:" + (root / "sock").string();
    // The variables are set for this one command by the shell. XDG_DATA_HOME leads the service to
    // the directory under root/home where the store is written below, so the two paths must stay
    // in step.
    const std::string start = "XDG_DATA_HOME='" + (root / "home").string() + "' HOME='" + (root / "home").string() +
                              "' CORVANE_VPN_NETWORK='" + (root / "net").string() + "' CORVANE_VPN_NODE=0A000001 '" +
                              LibDir() + "/corvane_service' '" + address + "'";
    const fs::path storeDir = root / "home" / "Orvikon" / "TelvorCorvane";
    fs::create_directories(storeDir);
    const std::string dbPath = (storeDir / "cv.db").string();
    {
        const auto fillStart = Clock::now();
        // Has to finish before the service starts, so that the service opens a filled store and
        // nobody else writes to it meanwhile.
        if (!FillInbox(dbPath, letters)) {
            std::fprintf(stderr, "cannot write the store\n");
            return 1;
        }
        std::printf("store: %ld letters in the inbox, written in %.1f s\n", letters,
                    std::chrono::duration<double>(Clock::now() - fillStart).count());
    }
    // Run waits for the command to return, so the service has to carry on in the background. Its
    // return does not say that the socket answers, hence the polling that follows.
    if (!Run(start)) {
        std::fprintf(stderr, "cannot start the service\n");
        return 1;
    }
    auto stub = NewStub(address);
    const auto deadline = Clock::now() + 60s;
    for (;;) {
        // A new context per attempt, since gRPC does not allow one to be used for a second call.
        // The 1 s deadline keeps a single attempt from using up the 60 s allowed for the whole
        // wait.
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + 1s);
        google::protobuf::Empty empty;
        corvane_api::CorvaneStatusResponse status;
        if (stub->GetStatus(&context, empty, &status).ok()) break;
        if (Clock::now() > deadline) {
            std::fprintf(stderr, "the service never answered\n");
            return 1;
        }
        std::this_thread::sleep_for(100ms);
    }

    // A folder with a few hundred letters to page through.
    const uint32_t drafts = RootFolder(*stub, corvane_api::DRAFTS_FOLDER);
    const uint32_t trash = RootFolder(*stub, corvane_api::TRASH_FOLDER);
    std::vector<double> saves;
    const auto saves_start = Clock::now();
    // 300 drafts are enough for the page of letters 31 to 60 that get_letters asks for further
    // down.
    for (int i = 0; i < 300; ++i) {
        grpc::ClientContext context;
        corvane_api::Letter letter;
        letter.set_subject("Benchmark letter " + std::to_string(i));
        letter.set_message(std::string(400, 'a' + i % 26));
        letter.add_receivers()->set_id(0x0A000002);
        google::protobuf::Empty empty;
        const auto t0 = Clock::now();
        stub->SaveLetter(&context, letter, &empty);
        saves.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    // Up to eight drafts, which EventRate moves to the trash and back. Their number is also the
    // number of producer threads in ProduceEvents.
    std::vector<uint32_t> movers;
    {
        grpc::ClientContext context;
        corvane_api::GetLettersRequest request;
        request.mutable_filter()->set_mail_folder_id(drafts);
        request.set_letters_count(8);
        corvane_api::LetterList list;
        stub->GetLetters(&context, request, &list);
        for (const auto& letter : list.items()) movers.push_back(letter.id());
    }

    std::printf("api_bench: %d calls per client, unix socket %s\n", calls, address.c_str());
    {
        // Each save of a new letter is a commit of the service's store.
        const Figures f =
            Summarise(std::move(saves), std::chrono::duration<double>(Clock::now() - saves_start).count());
        std::printf("%-15s %2d client : median %.3f ms, p99 %.3f ms (%zu calls)\n", "SaveLetter", 1, f.median_ms,
                    f.p99_ms, f.calls);
        Figure("api SaveLetter 1 clients median", f.median_ms, "ms");
        Figure("api SaveLetter 1 clients p99", f.p99_ms, "ms");
    }
    auto get_status = [](CorvaneApiService::Stub& s) {
        grpc::ClientContext context;
        google::protobuf::Empty empty;
        corvane_api::CorvaneStatusResponse response;
        return s.GetStatus(&context, empty, &response).ok();
    };
    // Succeeds only with a full page of 30, so a short reply is reported by LatencyOf as a failed
    // call and does not pass for a fast one.
    auto get_letters = [drafts](CorvaneApiService::Stub& s) {
        grpc::ClientContext context;
        corvane_api::GetLettersRequest request;
        request.mutable_filter()->set_mail_folder_id(drafts);
        request.mutable_filter()->set_order(corvane_api::ORDER_DESCENDING);
        request.set_letters_start_number(30);
        request.set_letters_count(30);
        corvane_api::LetterList response;
        return s.GetLetters(&context, request, &response).ok() && response.items_size() == 30;
    };
    for (int clients : {1, 16}) {
        // Sixteen clients make a quarter of the calls each, which is still four times as many in
        // total: 20,000 against 5,000 by default.
        const int per_client = clients == 1 ? calls : std::max(1, calls / 4);
        for (auto [name, call] :
             {std::pair<const char*, std::function<bool(CorvaneApiService::Stub&)>>{"GetStatus", get_status},
              {"GetLetters(30)", get_letters}}) {
            const Figures f = Latency(address, clients, per_client, call);
            std::printf("%-15s %2d client%s: median %.3f ms, p99 %.3f ms (%zu calls, %.0f calls/s)\n", name, clients,
                        clients == 1 ? " " : "s", f.median_ms, f.p99_ms, f.calls, f.calls / f.seconds);
            const std::string label = std::string("api ") + name + " " + std::to_string(clients) + " clients";
            Figure(label + " median", f.median_ms, "ms");
            Figure(label + " p99", f.p99_ms, "ms");
        }
    }
    // These come before the event runs, whose moves take letters out of the drafts and would add
    // work to the service while pages are timed.
    BigInboxPages(address, dbPath, calls);
    // At least 200 calls, so that the p99 is not simply the slowest sample: with 200 it is the
    // second slowest.
    HealthUnderStoreWork(address, std::max(200, calls / 2));

    // The single subscriber gets id 1000 and the fifty get 1001 to 1050.
    uint64_t next_id = 1000;
    for (int subscribers : {1, 50}) {
        EventRate(address, subscribers, moves, movers, drafts, trash, next_id);
        next_id += subscribers;
    }

    {
        grpc::ClientContext context;
        google::protobuf::Empty empty;
        stub->StopCore(&context, empty, &empty);
    }
    // The stop request may be answered before the process is gone. The pause gives the service
    // time to close its store and socket before the directory under them is removed.
    std::this_thread::sleep_for(2s);
    std::error_code ec;
    // The overload with an error code does not throw, so a file that cannot be removed does not
    // turn a finished run into a crash.
    fs::remove_all(root, ec);
    return 0;
}
