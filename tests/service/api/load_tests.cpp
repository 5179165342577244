// One daemon under 16 clients making mixed calls and 50 event subscribers for
// a bounded time: every call answers, every subscriber sees every event in the
// same order, and the daemon's memory stays flat.
//
// CORVANE_LOAD_SECONDS (default 6) sets the length of the load.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "tests/service/api/robustness_util.h"

namespace cv::apitest {
namespace {

constexpr int kClients = 16;
constexpr int kSubscribers = 50;

TEST_F(ApiServiceTest, SixteenClientsAndFiftySubscribers) {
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
    ASSERT_TRUE(LogShows(daemon, "Event reactor for handler " + std::to_string(1000 + i) + " created"));
  }

  struct Tally {
    std::atomic<size_t> calls{0};
    std::atomic<size_t> saves{0};
    std::atomic<size_t> moves{0};
  } tally;
  std::mutex failures_mutex;
  std::vector<std::string> failures;
  std::atomic<int> phase{0};  // 0 warm-up, 1 measured, 2 stop
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      std::mt19937 random(seed + c);
      auto stub = CorvaneApiService::NewStub(
          grpc::CreateChannel(daemon.address(), grpc::InsecureChannelCredentials()));
      std::vector<uint32_t> mine;  // own letters, so moves never race another client
      std::map<uint32_t, bool> in_trash;
      google::protobuf::Empty empty;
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
        switch (std::uniform_int_distribution<int>(0, 5)(random)) {
          case 0: {
            corvane_api::Letter letter;
            letter.set_subject("load " + std::to_string(c) + "-" + std::to_string(++serial));
            letter.set_message(std::string(500, 'x'));
            if (check("SaveLetter", Invoke([&](auto* ctx) { return stub->SaveLetter(ctx, letter, &empty); }))) {
              ++tally.saves;
              // Find its id: the newest of this client's subject.
              corvane_api::GetLettersRequest request;
              request.mutable_filter()->set_mail_folder_id(drafts);
              request.mutable_filter()->set_search_phrase(letter.subject());
              request.mutable_filter()->set_search_by(corvane_api::SEARCH_BY_SUBJECT);
              request.set_letters_count(5);
              corvane_api::LetterList list;
              if (check("GetLetters", Invoke([&](auto* ctx) { return stub->GetLetters(ctx, request, &list); }))) {
                for (const auto& found : list.items()) {
                  if (found.subject() == letter.subject()) mine.push_back(found.id());
                }
              }
            }
            break;
          }
          case 1: {
            if (mine.empty()) break;
            const uint32_t id = mine[std::uniform_int_distribution<size_t>(0, mine.size() - 1)(random)];
            corvane_api::MoveLetterToMailFolderRequest move;
            move.set_letter_id(id);
            move.set_mail_folder_id(in_trash[id] ? drafts : trash);
            if (check("MoveLetterToMailFolder",
                      Invoke([&](auto* ctx) { return stub->MoveLetterToMailFolder(ctx, move, &empty); }))) {
              in_trash[id] = !in_trash[id];
              ++tally.moves;
            }
            break;
          }
          case 2: {
            corvane_api::GetLettersRequest request;
            request.mutable_filter()->set_mail_folder_id(std::uniform_int_distribution<int>(0, 1)(random) ? drafts : trash);
            request.set_letters_count(30);
            corvane_api::LetterList list;
            check("GetLetters", Invoke([&](auto* ctx) { return stub->GetLetters(ctx, request, &list); }));
            break;
          }
          case 3: {
            corvane_api::LettersFilterRequest filter;
            filter.set_mail_folder_id(drafts);
            corvane_api::LettersCountResponse count;
            check("GetLettersCount", Invoke([&](auto* ctx) { return stub->GetLettersCount(ctx, filter, &count); }));
            break;
          }
          case 4: {
            corvane_api::MailFolderList folders;
            check("GetMailFolders", Invoke([&](auto* ctx) { return stub->GetMailFolders(ctx, empty, &folders); }));
            break;
          }
          default: {
            if (mine.empty()) break;
            corvane_api::GetByIdRequest get;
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
  WaitFor([] { return false; }, std::chrono::duration_cast<std::chrono::milliseconds>(warm_up));
  const size_t warm_kib = ResidentKib(daemon.pid());
  size_t peak_kib = warm_kib;
  const auto end = Clock::now() + (duration - warm_up);
  while (Clock::now() < end) {
    peak_kib = std::max(peak_kib, ResidentKib(daemon.pid()));
    WaitFor([] { return false; }, 200ms);
  }
  const size_t end_kib = ResidentKib(daemon.pid());
  phase = 2;
  for (auto& client : clients) client.join();

  {
    std::lock_guard lock(failures_mutex);
    EXPECT_TRUE(failures.empty()) << failures.size() << " calls failed, first: " << failures.front();
  }
  std::printf("%zu calls (%zu saves, %zu moves); RSS %zu KiB after warm-up, %zu KiB at the end, peak %zu KiB\n",
              tally.calls.load(), tally.saves.load(), tally.moves.load(), warm_kib, end_kib, peak_kib);
  EXPECT_GT(tally.saves.load(), 0u);
  EXPECT_GT(tally.moves.load(), 0u);

  // Every save announces its letter and every move the letter moved; all
  // subscribers get the same events in the same order.
  const size_t saves = tally.saves.load();
  const size_t moves = tally.moves.load();
  auto count_of = [](const std::vector<EventPair>& events, corvane_api::EventType type) {
    return static_cast<size_t>(std::count_if(events.begin(), events.end(),
                                             [&](const EventPair& e) { return e.first == type; }));
  };
  ASSERT_TRUE(WaitFor([&] {
    const auto events = subscribers.front()->Events();
    return count_of(events, corvane_api::NEW_LETTER) >= saves && count_of(events, corvane_api::LETTER_MOVED) >= moves;
  }, 60000ms));
  const auto reference = subscribers.front()->Events();
  EXPECT_EQ(count_of(reference, corvane_api::NEW_LETTER), saves);
  EXPECT_EQ(count_of(reference, corvane_api::LETTER_MOVED), moves);
  for (auto& subscriber : subscribers) {
    ASSERT_TRUE(subscriber->WaitEvents(reference.size(), 60000ms)) << subscriber->handler();
    const auto events = subscriber->Events();
    EXPECT_EQ(events.size(), reference.size()) << subscriber->handler();
    EXPECT_TRUE(events == reference) << "handler " << subscriber->handler() << " saw another order";
  }
  // A letter is announced before any of its moves.
  std::set<uint32_t> announced;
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

}  // namespace
}  // namespace cv::apitest
