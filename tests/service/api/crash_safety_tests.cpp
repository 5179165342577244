// The daemon killed with SIGKILL at random moments: during a storm of saves,
// sends, receives and moves, during a mass encryption and during a migration.
// After each kill the store must be intact, hold every letter a client was
// told was saved, keep attachment rows and files in step, and let the
// interrupted job run again.
//
// CORVANE_CRASH_ROUNDS (default 3) sets the kills per test,
// CORVANE_ROBUSTNESS_SEED repeats a run; scripts/crash runs a long form.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "old_db_writer.h"
#include "tests/service/api/robustness_util.h"

namespace cv::apitest {
namespace {

using corvane_api::EventType;

// Kills the daemon in the middle of work, checks the store it leaves, starts a new daemon on it
// and carries on. One test kills during mixed client calls, one during mass encryption and
// decryption, and one during a migration. Each keeps its own record of what must survive, such as
// acknowledged subjects or the number of letters, and compares the restarted daemon with it. The
// fixture supplies the seeded randomness, the number of rounds and the kill and restart steps; a
// store is checked only once its process is gone. This list makes the daemons of the first test
// receive every second.
const std::vector<std::string> kFastReceive = {"CORVANE_TEST_API_RECEIVE_PERIOD_SECONDS=1"};

// Base of the crash tests. Random choices derive from seed_, so the same seed repeats the choices,
// though not the exact moment at which a kill meets the daemon's work.
class CrashSafetyTest : public ApiServiceTest {
protected:
    void SetUp() override
    {
        // The base fixture is set up before anything of this class is used.
        ApiServiceTest::SetUp();
        seed_ = TestSeed();
        random_.seed(seed_);
        rounds_ = static_cast<int>(EnvNumber("CORVANE_CRASH_ROUNDS", 3));
    }

    // Kills the daemon now; true once it is gone.
    bool Kill(Daemon& daemon)
    {
        ::kill(daemon.pid(), SIGKILL);
        // SIGKILL cannot be caught, so the daemon gets no chance to flush or clean up. Waiting for
        // the exit matters because the store may be inspected only when nobody writes to it.
        return daemon.Exited(20000ms).has_value();
    }

    // Checks of the store left behind with the daemon dead, then a restart.
    Daemon& CheckAndRestart(Daemon& dead, std::vector<std::string> env)
    {
        const fs::path work = dead.WorkDir();
        // Checked before the restart, so the verdict is on what the kill left and not on what the
        // new process made of it while starting. The second check covers the store after that
        // start.
        EXPECT_TRUE(IntegrityOfCopyOk(work / "cv.db", temp_.path() / "scratch"));
        Daemon& restarted = Start(kSelf, std::move(env));
        EXPECT_TRUE(IntegrityOk(work / "cv.db"));
        return restarted;
    }

    // Makes subjects such as draft-42-7 from kind, seed and counter. The counter runs on over all
    // kinds and rounds, so no subject repeats within a test; the checks that look for exactly one
    // letter per subject depend on that.
    std::string NextSubject(const char* kind)
    {
        std::lock_guard lock(mutex_);
        return std::string(kind) + "-" + std::to_string(seed_) + "-" + std::to_string(++counter_);
    }

    uint32_t seed_ = 0;
    std::mt19937 random_;
    int rounds_ = 3;
    // Guards counter_, which the worker threads and the peer's sender advance at the same time.
    std::mutex mutex_;
    uint64_t counter_ = 0;
};

// Event reactors the daemon's log shows for a handler. The log spans the daemon's restarts, so a
// subscription is in place only once a line beyond those already there appears.
size_t ReactorsCreated(Daemon& daemon, uint64_t handler)
{
    // The closing word keeps ids apart: the line for handler 1 does not match the one for handler
    // 12.
    const std::string line = "Event reactor for handler " + std::to_string(handler) + " created";
    const std::string log = daemon.Log();
    size_t count = 0;
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + line.size())) ++count;
    return count;
}

// The caller must take the count before it subscribes. Taken afterwards, it could already include
// the new line, and the wait would run its full 60 s and fail.
bool ReactorCreated(Daemon& daemon, uint64_t handler, size_t before)
{
    return WaitFor([&] { return ReactorsCreated(daemon, handler) > before; }, 60000ms);
}

// Both ends are included, and low must not exceed high. The generator is advanced, so the order of
// calls is part of what a seed repeats.
std::chrono::milliseconds Between(std::mt19937& random, int low, int high)
{
    return std::chrono::milliseconds(std::uniform_int_distribution<int>(low, high)(random));
}

TEST_F(CrashSafetyTest, StormOfSavesSendsReceivesAndMoves)
{
    // The peer is not killed; it serves as the other end for letters in both directions.
    Daemon& peer = Start(kPeer, kFastReceive);
    ASSERT_TRUE(SkipMigration(peer));
    // A pointer, because every round replaces the daemon by a restarted one.
    Daemon* self = &Start(kSelf, kFastReceive);
    ASSERT_TRUE(SkipMigration(*self));
    const fs::path attachment_source = temp_.path() / "приложение.txt";
    std::ofstream(attachment_source) << std::string(5000, 'a');

    // Guards the three sets below while the workers and the peer's sender add to them.
    std::mutex acked_mutex;
    std::set<std::string> saved;        // acknowledged by this node's daemon
    std::set<std::string> sent;         // sent from here and acknowledged
    std::set<std::string> sent_by_peer; // to arrive here
    std::atomic<bool> peer_stop{false};
    // The peer keeps sending to this node all along, so receives are under way at every kill.
    std::thread peer_sender([&] {
        while (!peer_stop) {
            corvane_api::Letter letter;
            letter.set_subject(NextSubject("from-peer"));
            auto* to = letter.add_receivers();
            to->set_id(0x0A000001);
            to->set_type(corvane_api::RECEIVER_TO);
            google::protobuf::Empty empty;
            // Recorded only after an OK answer; a letter whose call failed may or may not arrive,
            // and nothing is claimed about it.
            if (Invoke([&](auto* c) { return peer.Stub().SendLetter(c, letter, &empty); }).ok()) {
                std::lock_guard lock(acked_mutex);
                sent_by_peer.insert(letter.subject());
            }
            // Serves as a 50 ms pause that ends early when the thread is told to stop.
            WaitFor([&] { return peer_stop.load(); }, 50ms);
        }
    });

    for (int round = 0; round < rounds_; ++round) {
        // Folder ids are asked of the current daemon each round; 0 means the folder was not found.
        const uint32_t drafts = RootFolder(*self, corvane_api::DRAFTS_FOLDER);
        const uint32_t trash = RootFolder(*self, corvane_api::TRASH_FOLDER);
        ASSERT_NE(drafts, 0u);
        std::atomic<bool> stop{false};
        std::vector<std::thread> workers;
        for (int w = 0; w < 4; ++w) {
            // Gives each worker its own sequence: with seed 100, round 2 and worker 3 the seed is
            // 100 + 32 + 3 = 135. The step of 16 exceeds the four workers, so seeds do not
            // coincide between rounds.
            workers.emplace_back([&, w, seed = seed_ + round * 16 + w] {
                std::mt19937 mine(seed);
                auto& stub = self->Stub();
                google::protobuf::Empty empty;
                while (!stop) {
                    // Four equally likely operations: 0 saves a draft, 1 sends to the peer, 2
                    // saves a draft with an attachment, 3 moves letters between drafts and trash.
                    const int op = std::uniform_int_distribution<int>(0, 3)(mine);
                    corvane_api::Letter letter;
                    grpc::Status status;
                    if (op == 0 || op == 2) {
                        letter.set_subject(NextSubject(op == 0 ? "draft" : "with-file"));
                        letter.set_message("text " + letter.subject());
                        if (op == 2) {
                            corvane_api::CreateAttachmentRequest create;
                            create.set_path(attachment_source.string());
                            corvane_api::Attachment attachment;
                            // A kill can fall between creating the attachment and saving its
                            // letter. The attachment then belongs to no saved letter, but its row
                            // and its file must still agree.
                            if (!Invoke([&](auto* c) { return stub.CreateAttachment(c, create, &attachment); }).ok())
                                continue;
                            letter.add_attachment_ids(attachment.id());
                        }
                        status = Invoke([&](auto* c) { return stub.SaveLetter(c, letter, &empty); });
                        // The acknowledgement is the promise under test. A save cut off before its
                        // answer is not recorded, since the store may rightly hold it or not.
                        if (status.ok()) {
                            std::lock_guard lock(acked_mutex);
                            saved.insert(letter.subject());
                        }
                    } else if (op == 1) {
                        letter.set_subject(NextSubject("sent"));
                        auto* to = letter.add_receivers();
                        to->set_id(0x0A000002);
                        to->set_type(corvane_api::RECEIVER_TO);
                        status = Invoke([&](auto* c) { return stub.SendLetter(c, letter, &empty); });
                        if (status.ok()) {
                            std::lock_guard lock(acked_mutex);
                            sent.insert(letter.subject());
                        }
                    } else {
                        // A few drafts to the trash and back; refusals are fine, losses are not.
                        const bool back = std::uniform_int_distribution<int>(0, 1)(mine) == 1;
                        corvane_api::GetLettersRequest request;
                        request.mutable_filter()->set_mail_folder_id(back ? trash : drafts);
                        request.set_letters_count(10);
                        corvane_api::LetterList list;
                        if (!Invoke([&](auto* c) { return stub.GetLetters(c, request, &list); }).ok()) continue;
                        for (const auto& found : list.items()) {
                            corvane_api::MoveLetterToMailFolderRequest move;
                            move.set_letter_id(found.id());
                            move.set_mail_folder_id(back ? drafts : trash);
                            // The status is ignored on purpose: another worker may have moved the
                            // same letter already, or the daemon may be gone.
                            Invoke([&](auto* c) { return stub.MoveLetterToMailFolder(c, move, &empty); });
                        }
                    }
                }
            });
        }
        const auto delay = Between(random_, 200, 1500);
        std::printf("round %d: kill after %lld ms\n", round, static_cast<long long>(delay.count()));
        // A condition that stays false turns WaitFor into a plain sleep of the chosen length.
        WaitFor([] { return false; }, delay);
        // The kill comes before stop is set, so the workers are still calling when it strikes.
        // Calls to the dead daemon then fail, the loops see stop and end.
        ASSERT_TRUE(Kill(*self));
        stop = true;
        // All workers must be joined before self is replaced, because they hold it by reference.
        for (auto& worker : workers) worker.join();
        self = &CheckAndRestart(*self, kFastReceive);
        {
            // The workers are gone, but the peer's sender still runs and uses the same mutex for
            // its own set.
            std::lock_guard lock(acked_mutex);
            const auto subjects = AllSubjects(*self);
            // Exactly one is expected: 0 would be a lost letter, 2 a letter duplicated by the
            // restart.
            for (const auto& subject : saved) EXPECT_EQ(subjects.count(subject), 1u) << "saved letter " << subject;
            for (const auto& subject : sent) EXPECT_EQ(subjects.count(subject), 1u) << "sent letter " << subject;
        }
        EXPECT_TRUE(AttachmentsMatchFiles(self->WorkDir()));
        if (HasFailure()) break;
    }
    peer_stop = true;
    peer_sender.join();
    std::printf("%zu saved, %zu sent, %zu sent by the peer\n", saved.size(), sent.size(), sent_by_peer.size());

    // Nothing in flight is lost: every letter sent either way arrives.
    std::multiset<std::string> here, there;
    // Delivery goes on after the last restart, so the mailbox is read again until every subject is
    // there or 60 s have passed.
    const bool arrived_here = WaitFor(
        [&] {
            here = AllSubjects(*self);
            return std::all_of(sent_by_peer.begin(), sent_by_peer.end(),
                               [&](const auto& s) { return here.count(s) > 0; });
        },
        60000ms);
    // Names each missing letter, which the single result of the wait cannot do. At least one copy
    // is enough here, so a repeated delivery after a crash is accepted.
    for (const auto& subject : sent_by_peer) EXPECT_GE(here.count(subject), 1u) << "letter from the peer " << subject;
    EXPECT_TRUE(arrived_here);
    const bool arrived_there = WaitFor(
        [&] {
            there = AllSubjects(peer);
            return std::all_of(sent.begin(), sent.end(), [&](const auto& s) { return there.count(s) > 0; });
        },
        60000ms);
    for (const auto& subject : sent) EXPECT_GE(there.count(subject), 1u) << "letter to the peer " << subject;
    EXPECT_TRUE(arrived_there);
}

// Letters with attachments for a job to work through.
void FillStore(Daemon& daemon, const fs::path& file, int letters)
{
    // The writers share one stub; it is made here, not by whichever writer comes first.
    daemon.Stub();
    // Writer w takes letters w, w + 4, w + 8 and so on, so each index is written once without any
    // shared counter; 300 letters make 75 for each of the four.
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w) {
        writers.emplace_back([&, w] {
            google::protobuf::Empty empty;
            for (int i = w; i < letters; i += 4) {
                corvane_api::Letter letter;
                letter.set_subject("letter " + std::to_string(i));
                letter.set_message(std::string(2000, 'm'));
                // Letters 0, 3, 6 and so on get a file; of 300 letters that is 100. The count of
                // exports at the end of the encryption test relies on this rule.
                if (i % 3 == 0) {
                    corvane_api::CreateAttachmentRequest create;
                    create.set_path(file.string());
                    corvane_api::Attachment attachment;
                    ASSERT_TRUE(
                        Invoke([&](auto* c) { return daemon.Stub().CreateAttachment(c, create, &attachment); }).ok());
                    letter.add_attachment_ids(attachment.id());
                }
                // A fatal assertion in a thread leaves only that thread's function. The caller
                // therefore compares the letter count afterwards.
                ASSERT_TRUE(Invoke([&](auto* c) { return daemon.Stub().SaveLetter(c, letter, &empty); }).ok());
            }
        });
    }
    for (auto& writer : writers) writer.join();
}

// Alternates interrupted encryptions with decryptions that make work for the next round, then lets
// a last encryption finish and reads every letter and attachment back. The letter count must stay
// the same through all of it, as the job rewrites letters but may not add or drop any.
TEST_F(CrashSafetyTest, MassEncryptionInterruptedRunsAgain)
{
    const fs::path file = temp_.path() / "data.bin";
    std::ofstream(file, std::ios::binary) << std::string(40000, 'd');
    Daemon* daemon = &Start();
    const int letters = 300;
    FillStore(*daemon, file, letters);
    ASSERT_EQ(LetterCount(*daemon), static_cast<size_t>(letters));

    // A subscription of this daemon process (the log spans restarts).
    auto subscribe = [&](uint32_t handler) {
        // Counted before the recorder subscribes, so that its own line is the one waited for. The
        // lambda holds the daemon pointer by reference and so follows restarts.
        const size_t before = ReactorsCreated(*daemon, handler);
        auto recorder = std::make_unique<EventRecorder>(daemon->Stub(), handler);
        EXPECT_TRUE(ReactorCreated(*daemon, handler, before)) << handler;
        return recorder;
    };
    // The job's start result; the transport's own failure is no result.
    corvane_api::StartEncryptionResponse started;
    auto start_job = [&](bool encrypt) {
        google::protobuf::Empty empty;
        corvane_api::StartEncryptionRequest start;
        start.set_is_mandatory(true);
        const grpc::Status status = Invoke([&](auto* c) {
            return encrypt ? daemon->Stub().StartEncryption(c, start, &started)
                           : daemon->Stub().StartDecryption(c, empty, &started);
        });
        EXPECT_TRUE(status.ok()) << status.error_message();
        // -1 stands for a failed call, so a result left over from an earlier start is not mistaken
        // for this one's.
        return status.ok() ? started.data() : -1;
    };
    // A fatal assertion in here returns from the lambda alone, so callers look at HasFatalFailure
    // before going on with a daemon that may not have been replaced.
    auto kill_and_check = [&] {
        ASSERT_TRUE(Kill(*daemon));
        daemon = &CheckAndRestart(*daemon, {});
        EXPECT_EQ(LetterCount(*daemon), static_cast<size_t>(letters));
        EXPECT_TRUE(AttachmentsMatchFiles(daemon->WorkDir()));
    };

    for (int round = 0; round < rounds_; ++round) {
        // Subscribed before the job starts, since its first event could otherwise be missed. A
        // restart ends the stream, so each round subscribes anew.
        auto events_owner = subscribe(1);
        EventRecorder& events = *events_owner;
        ASSERT_EQ(start_job(true), corvane_api::MASS_ENCRYPTION_SUCCESS);
        ASSERT_TRUE(events.WaitEvent(corvane_api::MASS_ENCRYPTION_STARTED));
        // Counted from the job's started event, 0 to 400 ms, so the kill can fall at its very
        // beginning, in its middle or after its end.
        const auto delay = Between(random_, 0, 400);
        WaitFor([] { return false; }, delay);
        // With a zero timeout this only looks at what has arrived. The result goes into the
        // printed line alone; the checks after the kill are the same either way.
        const bool finished =
            events.Count() > 0 && events.WaitEvent(corvane_api::MASS_ENCRYPTION_FINISHED, std::nullopt, 0ms);
        std::printf("round %d: kill %lld ms into the encryption%s\n", round, static_cast<long long>(delay.count()),
                    finished ? " (already finished)" : "");
        kill_and_check();
        if (HasFatalFailure()) return;
        // Decrypt everything again so the next round has work: a decryption cut short at a random
        // moment first (its window loses the key if a file and its row part), then one to its end.
        if (round + 1 < rounds_) {
            // The first pass is killed and checked, the second runs to its end. With 3 rounds this
            // happens after rounds 0 and 1; the last round skips it, so the final run starts from
            // whatever its kill left.
            for (const bool cut : {true, false}) {
                auto undo_owner = subscribe(2);
                EventRecorder& undo = *undo_owner;
                ASSERT_EQ(start_job(false), corvane_api::MASS_ENCRYPTION_SUCCESS);
                if (!cut) {
                    ASSERT_TRUE(undo.WaitEvent(corvane_api::MASS_ENCRYPTION_FINISHED, std::nullopt, 60000ms));
                    break;
                }
                ASSERT_TRUE(undo.WaitEvent(corvane_api::MASS_ENCRYPTION_STARTED));
                const auto undo_delay = Between(random_, 0, 400);
                WaitFor([] { return false; }, undo_delay);
                std::printf("round %d: kill %lld ms into the decryption\n", round,
                            static_cast<long long>(undo_delay.count()));
                kill_and_check();
                if (HasFatalFailure()) return;
            }
        }
        if (HasFailure()) return;
    }

    // The interrupted job runs again to its end.
    auto events_owner = subscribe(3);
    EventRecorder& events = *events_owner;
    ASSERT_EQ(start_job(true), corvane_api::MASS_ENCRYPTION_SUCCESS) << daemon->Log();
    // Waits for the end of the job, not just its start, because the checks below expect every
    // letter to be encrypted.
    ASSERT_TRUE(events.WaitEvent(corvane_api::MASS_ENCRYPTION_FINISHED, std::nullopt, 120000ms));
    for (const auto& [type, value] : events.Events()) {
        if (type == corvane_api::MASS_ENCRYPTION_FINISHED) {
            // The event's value is the job's result, so a finish that reports a failure is caught
            // here.
            EXPECT_EQ(value, static_cast<uint32_t>(corvane_api::MASS_ENCRYPTION_SUCCESS));
        }
    }
    const uint32_t drafts = RootFolder(*daemon, corvane_api::DRAFTS_FOLDER);
    corvane_api::GetLettersRequest request;
    request.mutable_filter()->set_mail_folder_id(drafts);
    // Asks for ten more than expected, so surplus letters show up in the size check instead of
    // being cut off by the page.
    request.set_letters_count(letters + 10);
    corvane_api::LetterList list;
    ASSERT_TRUE(Invoke([&](auto* c) { return daemon->Stub().GetLetters(c, request, &list); }).ok());
    ASSERT_EQ(list.items_size(), letters);
    std::set<std::string> subjects;
    int exported = 0;
    for (const auto& letter : list.items()) {
        subjects.insert(letter.subject());
        corvane_api::GetByIdRequest get;
        get.set_id(letter.id());
        corvane_api::LetterFlagsResponse flags;
        ASSERT_TRUE(Invoke([&](auto* c) { return daemon->Stub().GetLetterFlags(c, get, &flags); }).ok());
        // The flag shows that the letter is stored encrypted, while the text read below must still
        // come back as it was written.
        EXPECT_NE(flags.flags() & corvane_api::Encrypted, 0u) << letter.subject();
        corvane_api::Letter whole;
        ASSERT_TRUE(Invoke([&](auto* c) { return daemon->Stub().GetLetter(c, get, &whole); }).ok());
        EXPECT_EQ(whole.message(), std::string(2000, 'm')) << letter.subject();
        // Each attachment's row and file agree: the export decrypts it back to what was attached.
        for (uint32_t attachment : whole.attachment_ids()) {
            corvane_api::ExportAttachmentRequest export_request;
            export_request.set_id(attachment);
            // The counter gives each export its own file, so no comparison can read the result of
            // an earlier one.
            export_request.set_path((temp_.path() / ("export-" + std::to_string(++exported))).string());
            google::protobuf::Empty empty;
            EXPECT_TRUE(
                Invoke([&](auto* c) { return daemon->Stub().ExportAttachmentToFile(c, export_request, &empty); }).ok())
                << letter.subject() << " attachment " << attachment;
            EXPECT_EQ(ReadFile(export_request.path()), std::string(40000, 'd')) << letter.subject();
        }
    }
    // With the list size already checked, as many distinct subjects as letters means that each
    // letter is there exactly once.
    EXPECT_EQ(subjects.size(), static_cast<size_t>(letters));
    // Rounds up, because letter 0 has an attachment too: 300 letters give 302 / 3 = 100, and 301
    // would give 101.
    EXPECT_EQ(exported, (letters + 2) / 3) << "every third letter has an attachment";
    EXPECT_TRUE(AttachmentsMatchFiles(daemon->WorkDir()));
}

// Interrupts a migration from a generated old store until a run completes or the rounds are used
// up, then starts it once more. The letter total of the generator is the measure: a repeated run
// may neither lose letters nor bring in a second copy of those already taken over.
TEST_F(CrashSafetyTest, MigrationInterruptedRunsAgain)
{
    const fs::path old_dir = temp_.path() / "old-edition";
    cv::test::GeneratorOptions options;
    options.directory = old_dir.string();
    options.letters = static_cast<uint32_t>(EnvNumber("CORVANE_CRASH_MIGRATION_LETTERS", 200));
    options.seed = seed_;
    const auto expected = cv::test::GenerateOldStorage(options);
    const fs::path fstab = temp_.path() / "fstab";
    std::ofstream(fstab) << ReadFile("/proc/mounts");
    // Passed to every daemon of this test, restarted ones included, so all runs see the same mount
    // table.
    const std::vector<std::string> env = {"CORVANE_FSTAB=" + fstab.string()};
    Daemon* daemon = &Start(kSelf, env);
    corvane_api::StartMigrationRequest start;
    start.set_input_folder(old_dir.string());
    corvane_api::StartMigrationResponse started;

    bool interrupted = false; // the last kill cut a run short
    for (int round = 0; round < rounds_; ++round) {
        const size_t reactors1 = ReactorsCreated(*daemon, 1);
        EventRecorder events(daemon->Stub(), 1);
        ASSERT_TRUE(ReactorCreated(*daemon, 1, reactors1));
        ASSERT_TRUE(Invoke([&](auto* c) { return daemon->Stub().StartMigration(c, start, &started); }).ok());
        ASSERT_EQ(started.result_code(), corvane_api::MIGRATION_SUCCESS) << daemon->Log();
        // Somewhere between its start and a little past its first progress.
        ASSERT_TRUE(events.WaitEvent(corvane_api::MIGRATION_STARTED, std::nullopt, 30000ms));
        const int progress = std::uniform_int_distribution<int>(0, 30)(random_);
        // Picks the kill by progress rather than time: for progress 5 it waits for 6 events in
        // all, the started event among them. The result is ignored, because a short run may send
        // fewer; the wait then ends after 30 s.
        events.WaitEvents(progress + 1, 30000ms);
        const bool finished = events.WaitEvent(corvane_api::MIGRATION_FINISHED, std::nullopt, 0ms);
        std::printf("round %d: kill after %d events of the migration%s\n", round, progress,
                    finished ? " (already finished)" : "");
        ASSERT_TRUE(Kill(*daemon));
        daemon = &CheckAndRestart(*daemon, env);
        EXPECT_TRUE(AttachmentsMatchFiles(daemon->WorkDir()));
        // The run may have completed between the look at the events and the kill: the state the
        // store kept tells.
        corvane_api::ParameterValueRequest state_key;
        state_key.set_key_name("migration.state");
        corvane_api::ParameterValueResponse state;
        ASSERT_TRUE(Invoke([&](auto* c) { return daemon->Stub().GetParameterValue(c, state_key, &state); }).ok());
        // Either sign is enough: a finished event seen before the kill, or the value 4 in the
        // stored state for a run that completed just after that look.
        const bool completed = finished || state.data() == 4;
        interrupted = !completed;
        // A completed migration leaves nothing to interrupt, so the remaining rounds are dropped.
        if (completed) break;
        if (HasFailure()) return;
    }

    const size_t reactors2 = ReactorsCreated(*daemon, 2);
    EventRecorder events(daemon->Stub(), 2);
    ASSERT_TRUE(ReactorCreated(*daemon, 2, reactors2));
    // Asked for in both cases. After a completed migration the answer may be something other than
    // success, so the wait below applies only to a run that really started.
    ASSERT_TRUE(Invoke([&](auto* c) { return daemon->Stub().StartMigration(c, start, &started); }).ok());
    if (started.result_code() == corvane_api::MIGRATION_SUCCESS) {
        ASSERT_TRUE(events.WaitEvent(corvane_api::MIGRATION_FINISHED, std::nullopt, 120000ms)) << daemon->Log();
    }
    // After an interrupted run the demands are stricter: the start must be accepted, and each
    // finished event must carry success.
    if (interrupted) {
        // The store was not migrated yet, so the run must have gone through.
        EXPECT_EQ(started.result_code(), corvane_api::MIGRATION_SUCCESS);
        for (const auto& [type, value] : events.Events()) {
            if (type == corvane_api::MIGRATION_FINISHED) {
                EXPECT_EQ(value, static_cast<uint32_t>(corvane_api::MIGRATION_SUCCESS))
                    << ReadFile(daemon->WorkDir() / "corvane_migration.log");
            }
        }
    }
    // Holds on both paths, whether the last run did the work or an earlier one had already
    // completed it.
    EXPECT_EQ(LetterCount(*daemon), expected.totalLetters);
    EXPECT_TRUE(AttachmentsMatchFiles(daemon->WorkDir()));
    EXPECT_TRUE(IntegrityOk(daemon->WorkDir() / "cv.db"));
}

} // namespace
} // namespace cv::apitest
