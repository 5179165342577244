// One daemon under 16 clients making mixed calls and 50 event subscribers for
// a bounded time: every call answers, every subscriber sees every event in the
// same order, and the daemon's memory stays flat.
//
// CORVANE_LOAD_SECONDS (default 6) sets the length of the load.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "tests/service/api/robustness_util.h"

namespace cv::apitest {
namespace {

constexpr int kClients = 16;
constexpr int kSubscribers = 50;

// Clients run in their own threads until phase reaches 2, while this thread only samples the
// daemon's memory. The tallies are read after the clients have joined, and the event streams after
// a marker folder has been created, so both sides of each comparison are complete.
TEST_F(ApiServiceTest, SixteenClientsAndFiftySubscribers)
{
    const uint32_t seed = TestSeed();
    const auto duration = std::chrono::seconds(EnvNumber("CORVANE_LOAD_SECONDS", 6));
    Daemon& daemon = Start();
    const uint32_t drafts = RootFolder(daemon, corvane_api::DRAFTS_FOLDER);
    const uint32_t trash = RootFolder(daemon, corvane_api::TRASH_FOLDER);
    ASSERT_NE(drafts, 0u);

    std::vector<std::unique_ptr<EventRecorder>> subscribers;
    for (int i = 0; i < kSubscribers; ++i) {
        subscribers.push_back(std::make_unique<EventRecorder>(daemon.Stub(), 1000 + i));
    }
    for (int i = 0; i < kSubscribers; ++i) {
        // A subscriber counts only once the daemon has registered it. If a client saved a letter
        // earlier, that stream would miss the event and come out shorter than the others. Creating
        // all recorders first and waiting in a second loop lets the registrations overlap.
        ASSERT_TRUE(LogShows(daemon, "Event reactor for handler " + std::to_string(1000 + i) + " created"));
    }

    // Saves and moves are counted only after an OK answer, because they are compared with the
    // number of announced events later. Atomics, since all clients add to them at once.
    struct Tally {
        std::atomic<size_t> calls{0};
        std::atomic<size_t> saves{0};
        std::atomic<size_t> moves{0};
    } tally;
    std::mutex failures_mutex;
    std::vector<std::string> failures;
    std::atomic<int> phase{0}; // 0 warm-up, 1 measured, 2 stop
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        // The client number is captured by value because the loop changes it while the threads
        // start. Everything else is shared by reference and outlives the threads, which are joined
        // below.
        clients.emplace_back([&, c] {
            // Each client draws from its own sequence: with seed 100, client 3 uses 103. Repeating
            // a seed repeats these sequences, but not how the threads interleave or how many calls
            // fit into the time.
            std::mt19937 random(seed + c);
            auto stub =
                CorvaneApiService::NewStub(grpc::CreateChannel(daemon.address(), grpc::InsecureChannelCredentials()));
            std::vector<uint32_t> mine; // own letters, so moves never race another client
            std::map<uint32_t, bool> in_trash;
            google::protobuf::Empty empty;
            // Counts the call whether or not it succeeded and tells the caller if it may rely on
            // the answer. Failures are collected here and asserted on the main thread after the
            // join; the mutex is taken on the failure path alone, so successful calls don't queue
            // up on it.
            auto check = [&](const char* what, const grpc::Status& status) {
                ++tally.calls;
                if (status.ok()) return true;
                std::lock_guard lock(failures_mutex);
                failures.push_back(std::string(what) + ": " + std::to_string(status.error_code()) + " " +
                                   status.error_message());
                return false;
            };
            uint64_t serial = 0;
            while (phase < 2) {
                // Six equally likely choices; 5 falls to the default branch. Until the client owns
                // a letter, the move and the single read do nothing and the loop draws again.
                switch (std::uniform_int_distribution<int>(0, 5)(random)) {
                    case 0: {
                        corvane_api::Letter letter;
                        // The subject is unique over the run: client 3 writes "load 3-1", then
                        // "load 3-2". A failed save uses up its number too.
                        letter.set_subject("load " + std::to_string(c) + "-" + std::to_string(++serial));
                        letter.set_message(std::string(500, 'x'));
                        if (check("SaveLetter",
                                  Invoke([&](auto* ctx) { return stub->SaveLetter(ctx, letter, &empty); }))) {
                            ++tally.saves;
                            // Find its id: the newest of this client's subject.
                            corvane_api::GetLettersRequest request;
                            request.mutable_filter()->set_mail_folder_id(drafts);
                            request.mutable_filter()->set_search_phrase(letter.subject());
                            request.mutable_filter()->set_search_by(corvane_api::SEARCH_BY_SUBJECT);
                            request.set_letters_count(5);
                            corvane_api::LetterList list;
                            if (check("GetLetters",
                                      Invoke([&](auto* ctx) { return stub->GetLetters(ctx, request, &list); }))) {
                                for (const auto& found : list.items()) {
                                    // SaveLetter returns no id, so the letter is looked up by its
                                    // subject. The exact comparison drops whatever else the phrase
                                    // search returns, which keeps other clients' letters out of
                                    // this client's list.
                                    if (found.subject() == letter.subject()) mine.push_back(found.id());
                                }
                            }
                        }
                        break;
                    }
                    case 1: {
                        if (mine.empty()) break;
                        // The emptiness check above is required: size() - 1 on an empty vector
                        // would wrap round to a huge upper bound.
                        const uint32_t id = mine[std::uniform_int_distribution<size_t>(0, mine.size() - 1)(random)];
                        corvane_api::MoveLetterToMailFolderRequest move;
                        move.set_letter_id(id);
                        // An id seen for the first time gets false from the map, so the first move
                        // goes to the trash, the second back to drafts, and so on.
                        move.set_mail_folder_id(in_trash[id] ? drafts : trash);
                        if (check("MoveLetterToMailFolder",
                                  Invoke([&](auto* ctx) { return stub->MoveLetterToMailFolder(ctx, move, &empty); }))) {
                            // Flipped only after an OK answer, so the map keeps matching the
                            // folder the daemon has the letter in.
                            in_trash[id] = !in_trash[id];
                            ++tally.moves;
                        }
                        break;
                    }
                    case 2: {
                        corvane_api::GetLettersRequest request;
                        request.mutable_filter()->set_mail_folder_id(
                            std::uniform_int_distribution<int>(0, 1)(random) ? drafts : trash);
                        request.set_letters_count(30);
                        corvane_api::LetterList list;
                        check("GetLetters", Invoke([&](auto* ctx) { return stub->GetLetters(ctx, request, &list); }));
                        break;
                    }
                    case 3: {
                        corvane_api::LettersFilterRequest filter;
                        filter.set_mail_folder_id(drafts);
                        corvane_api::LettersCountResponse count;
                        check("GetLettersCount",
                              Invoke([&](auto* ctx) { return stub->GetLettersCount(ctx, filter, &count); }));
                        break;
                    }
                    case 4: {
                        corvane_api::MailFolderList folders;
                        check("GetMailFolders",
                              Invoke([&](auto* ctx) { return stub->GetMailFolders(ctx, empty, &folders); }));
                        break;
                    }
                    default: {
                        if (mine.empty()) break;
                        corvane_api::GetByIdRequest get;
                        // The letter saved last may already have been moved to the trash; the
                        // request names no folder, so that makes no difference.
                        get.set_id(mine.back());
                        corvane_api::Letter letter;
                        check("GetLetter", Invoke([&](auto* ctx) { return stub->GetLetter(ctx, get, &letter); }));
                        break;
                    }
                }
            }
        });
    }

    // Memory after a warm-up third of the time, then at the end of the load.
    const auto warm_up = duration / 3;
    // The condition never holds, so this is a plain wait. The division works in whole seconds: 6 s
    // gives a warm-up of 2 s and 4 s of measured load, while a setting of 2 s leaves no warm-up at
    // all.
    WaitFor([] { return false; }, std::chrono::duration_cast<std::chrono::milliseconds>(warm_up));
    const size_t warm_kib = ResidentKib(daemon.pid());
    size_t peak_kib = warm_kib;
    const auto end = Clock::now() + (duration - warm_up);
    while (Clock::now() < end) {
        // Sampled every 200 ms, so shorter peaks can be missed. The peak is only printed; the
        // memory check at the end uses the warm-up and end values.
        peak_kib = std::max(peak_kib, ResidentKib(daemon.pid()));
        WaitFor([] { return false; }, 200ms);
    }
    // Taken before the clients are told to stop, so that both compared values show the daemon
    // under load.
    const size_t end_kib = ResidentKib(daemon.pid());
    // Clients look at the phase between operations only. A save under way still finishes together
    // with its lookup and is counted before the join returns.
    phase = 2;
    for (auto& client : clients) client.join();

    {
        std::lock_guard lock(failures_mutex);
        // The message is built only when the expectation fails, so front() is not reached with an
        // empty vector.
        EXPECT_TRUE(failures.empty()) << failures.size() << " calls failed, first: " << failures.front();
    }
    std::printf("%zu calls (%zu saves, %zu moves); RSS %zu KiB after warm-up, %zu KiB at the end, peak %zu KiB\n",
                tally.calls.load(), tally.saves.load(), tally.moves.load(), warm_kib, end_kib, peak_kib);
    // Without at least one save and one move, the event counts below could agree as zero with zero
    // and prove nothing.
    EXPECT_GT(tally.saves.load(), 0u);
    EXPECT_GT(tally.moves.load(), 0u);

    // Every save announces its letter and every move the letter moved; all
    // subscribers get the same events in the same order.
    const size_t saves = tally.saves.load();
    const size_t moves = tally.moves.load();
    auto count_of = [](const std::vector<EventPair>& events, corvane_api::EventType type) {
        return static_cast<size_t>(
            std::count_if(events.begin(), events.end(), [&](const EventPair& e) { return e.first == type; }));
    };
    // A folder created after the load is announced after every event the load caused (a
    // store's event and those that follow from it go out before the next store event), so
    // the streams are compared up to it: the load's last event may be followed by another.
    corvane_api::CreateMailFolderRequest create;
    create.set_parent_mail_folder_id(RootFolder(daemon, corvane_api::INBOX_FOLDER));
    create.set_type(corvane_api::USER_DEFINED_FOLDER);
    create.set_name("Метка");
    corvane_api::CreateMailFolderResponse created;
    ASSERT_TRUE(Invoke([&](auto* c) { return daemon.Stub().CreateMailFolder(c, create, &created); }).ok());
    // An OK status says only that the call was answered; whether the folder was created is in the
    // response's own code.
    ASSERT_EQ(created.data(), corvane_api::NO_ERROR_CREATE_ITEM);
    // Returns the stream up to and including the marker. The clients create no folders, so the
    // first such event is taken as the marker. If it doesn't arrive, the result is empty, which
    // the assertion below catches for the first subscriber and the size comparison for the others.
    const auto up_to_marker = [](EventRecorder& subscriber) {
        std::vector<EventPair> events;
        if (subscriber.WaitEvent(corvane_api::FOLDER_CREATED)) {
            events = subscriber.Events();
            const auto marker = std::find_if(events.begin(), events.end(),
                                             [](const EventPair& e) { return e.first == corvane_api::FOLDER_CREATED; });
            events.erase(marker + 1, events.end());
        }
        return events;
    };
    const auto reference = up_to_marker(*subscribers.front());
    ASSERT_FALSE(reference.empty()) << "the folder created after the load was never announced";
    EXPECT_EQ(count_of(reference, corvane_api::NEW_LETTER), saves);
    EXPECT_EQ(count_of(reference, corvane_api::LETTER_MOVED), moves);
    for (auto& subscriber : subscribers) {
        const auto events = up_to_marker(*subscriber);
        // Sizes are compared separately so that a lost or doubled event shows up as two numbers;
        // the comparison after it checks type and value of the events in order.
        EXPECT_EQ(events.size(), reference.size()) << subscriber->handler();
        EXPECT_TRUE(events == reference) << "handler " << subscriber->handler() << " saw another order";
    }
    // A letter is announced before any of its moves.
    std::set<uint32_t> announced;
    // Going through one stream is enough, as the others were just compared with it. An id is in
    // the set only if its announcement came earlier in the stream.
    for (const auto& [type, value] : reference) {
        if (type == corvane_api::NEW_LETTER) announced.insert(value);
        if (type == corvane_api::LETTER_MOVED) {
            EXPECT_EQ(announced.count(value), 1u) << value;
        }
    }

    // Flat memory: the second two thirds of the load may not grow the daemon by
    // more than a quarter plus 32 MiB (the sanitizer's quarantine grows by design).
#ifndef CORVANE_SANITIZED_BUILD
    EXPECT_LE(end_kib, warm_kib + warm_kib / 4 + 32 * 1024) << "RSS grew from " << warm_kib << " KiB to " << end_kib;
#endif
    subscribers.clear();
}

// A search by phrase holds up no other call, and stops once its caller is gone or past its
// deadline: the next search is answered at once.
TEST_F(ApiServiceTest, SearchesStopWhenTheirCallerGivesUpAndHoldUpNoOtherCall)
{
    // A pointer, because the test goes on with a second daemon over the same store. The first one
    // stays in the fixture's list until TearDown.
    Daemon* daemon = &Start();
    const fs::path db = daemon->WorkDir() / "cv.db";
    // The first run is there to create the store and its tables. It has to end before the rows are
    // written straight into the database file.
    ASSERT_EQ(daemon->Stop(), 0);
    // Many letters whose every field holds words of one prefix: each prefix word of a search
    // then costs a pass over a great many index terms.
    std::vector<std::string> rows;
    ASSERT_TRUE(QueryReadOnly(db, "SELECT id FROM folders WHERE type = 0 ORDER BY id LIMIT 1;", &rows));
    ASSERT_EQ(rows.size(), 1u);
    const uint32_t inbox = static_cast<uint32_t>(std::stoul(rows[0]));
    // Fills the folder with rows 1 to 20000; row 5, for example, gets the subject 'a5 a35' and the
    // message 'a15 a55'. The last argument opens the store for writing, and an INSERT yields no
    // rows, so the vector is left as it was.
    ASSERT_TRUE(
        QueryReadOnly(db,
                      "INSERT INTO letters ( reg_number, creation_date, folder_id, sender_id, type, subject, "
                      "message, flags, crypt_data ) WITH RECURSIVE n(i) AS ( SELECT 1 UNION ALL SELECT i + 1 "
                      "FROM n WHERE i < 20000 ) SELECT i, 1700000000 + i, " +
                          std::to_string(inbox) +
                          ", 167772162, 1, 'a' || i || ' a' || ( i * 7 ), 'a' || ( i * 3 ) || ' a' || ( i * 11 ), "
                          "0, x'' FROM n;",
                      &rows, false));
    // Runs after the letters are in, as it copies their ids into the index as row ids. The letter
    // with id 2 gets 'a26', 'a34' and 'a38' in the last three columns.
    ASSERT_TRUE(QueryReadOnly(db,
                              "INSERT INTO letters_search ( rowid, reg_number, subject, message, sender, receivers, "
                              "attachments ) SELECT id, reg_number, subject, message, 'a' || ( id * 13 ), "
                              "'a' || ( id * 17 ), 'a' || ( id * 19 ) FROM letters;",
                              &rows, false));
    daemon = &Start();
    auto& stub = daemon->Stub();
    // The checks below follow the searches through the daemon's log, so the level is set on the
    // new daemon before the first search.
    corvane_api::SetLogLevelRequest verbose;
    verbose.set_log_level(4);
    google::protobuf::Empty empty;
    ASSERT_TRUE(Invoke([&](auto* c) { return stub.SetLogLevel(c, verbose, &empty); }).ok());

    corvane_api::LettersFilterRequest heavy;
    heavy.set_mail_folder_id(inbox);
    heavy.set_search_by(63);
    // Builds 64 one-letter words, 128 characters with the trailing blank. Every generated word
    // begins with that letter.
    for (int i = 0; i < 64; ++i) heavy.set_search_phrase(heavy.search_phrase() + "a ");
    corvane_api::LettersFilterRequest folder;
    folder.set_mail_folder_id(inbox);
    corvane_api::LettersFilterRequest light = folder;
    // Row 12345 has the subject 'a12345 a86415' and row 4115 has a message starting with 'a12345',
    // so this phrase is bound to have a match and yet names a single term.
    light.set_search_phrase("a12345");
    corvane_api::LettersCountResponse count;

    // Past its deadline.
    {
        grpc::ClientContext context;
        context.set_deadline(In(300ms));
        // The client reports the expired deadline by its own clock, which says nothing about the
        // daemon. That the search itself ended is seen from the log line awaited next.
        EXPECT_EQ(stub.GetLettersCount(&context, heavy, &count).error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
    }
    EXPECT_TRUE(LogShows(*daemon, "Search stopped at the deadline", 30000ms));
    {
        // A ClientContext serves one call only, so each call in this test gets a fresh one.
        grpc::ClientContext context;
        context.set_deadline(In(10000ms));
        EXPECT_TRUE(stub.GetLettersCount(&context, light, &count).ok());
        EXPECT_GE(count.count(), 1u);
    }

    // Cancelled while it runs; other calls are answered meanwhile.
    grpc::ClientContext running;
    // Far longer than the test needs, so that the cancellation below, not the deadline, ends this
    // search.
    running.set_deadline(In(600000ms));
    std::mutex mutex;
    std::condition_variable ended;
    std::optional<grpc::Status> outcome;
    corvane_api::LettersCountResponse unused;
    // Without the trailing blank, so that its log line differs from the first search's.
    heavy.mutable_search_phrase()->pop_back();
    // The callback runs on a gRPC thread, so the outcome is written and read under the mutex. It
    // stays empty for as long as the search is running, which the check further down relies on.
    stub.async()->GetLettersCount(&running, &heavy, &unused, [&](grpc::Status status) {
        std::lock_guard lock(mutex);
        outcome = status;
        ended.notify_all();
    });
    // Waits until the daemon has logged this search; otherwise the calls below might be answered
    // before it had even begun.
    ASSERT_TRUE(LogShows(*daemon, "searchPhrase='" + heavy.search_phrase() + "', searchBy=63", 30000ms));
    for (int i = 0; i < 3; ++i) {
        grpc::ClientContext context;
        // A call that had to queue behind the search would run into this deadline, as the search
        // is not cancelled until the loop is over.
        context.set_deadline(In(5000ms));
        EXPECT_TRUE(stub.GetLettersCount(&context, folder, &count).ok());
        // All generated rows and nothing else: the request has no phrase, and the folder was empty
        // before the rows went in.
        EXPECT_EQ(count.count(), 20000u);
        corvane_api::MailFolderList folders;
        grpc::ClientContext other;
        other.set_deadline(In(5000ms));
        EXPECT_TRUE(stub.GetMailFolders(&other, empty, &folders).ok());
    }
    {
        // The calls above prove something only if the search was still running when the last of
        // them was answered.
        std::lock_guard lock(mutex);
        EXPECT_FALSE(outcome.has_value()) << "the search was meant to be still running";
    }
    // Only asks for the cancellation and returns; the call is over when the callback delivers its
    // status.
    running.TryCancel();
    {
        std::unique_lock lock(mutex);
        // The predicate covers a callback that ran before the wait began as well as spurious
        // wake-ups. An assertion, because the next line reads the optional, which is empty after a
        // timeout.
        ASSERT_TRUE(ended.wait_for(lock, 30s, [&] { return outcome.has_value(); }));
        EXPECT_EQ(outcome->error_code(), grpc::StatusCode::CANCELLED);
    }
    EXPECT_TRUE(LogShows(*daemon, "Search stopped: the call was cancelled", 30000ms));
    grpc::ClientContext context;
    context.set_deadline(In(10000ms));
    // An answer within the deadline shows that the cancelled search no longer occupies the daemon.
    EXPECT_TRUE(stub.GetLettersCount(&context, light, &count).ok());
}

} // namespace
} // namespace cv::apitest
