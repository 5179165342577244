// What the real library never does: envelope names that look like paths, files reported outside the
// unpack directory, missing texts and records. A scripted mail table stands in for the library here;
// the mail store is real. The same table counts listings for the receiving thread's wake-ups.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "core/cp1251.h"
#include "core/time_skew_guard.h"
#include "transport_fixture.h"

namespace {

using namespace cvtest;

// What one unpack hands out; owned here until FreeLetter.
struct ScriptedLetter {
    // Value-initialised, so pointers a script does not set stay null. The arrays the record points
    // to are the vectors below, so this object has to outlive each use of the record.
    LetterData data{};
    std::vector<uint32_t> ids;
    std::vector<int32_t> types;
    std::vector<std::string> paths;
    std::vector<char*> pathPtrs;
    std::vector<char*> namePtrs;
};

// How an unpack call answers: fills the record given the output directory, or hands out none.
using UnpackScript = std::function<std::unique_ptr<ScriptedLetter>(const std::string& outputDir)>;

// The library's table holds plain function pointers without a context argument, so the static
// functions below reach their state through the one instance from Get(). The test and the
// transport's threads both use it, hence the mutex around each access.
class ScriptedMail {
public:
    static ScriptedMail& Get()
    {
        static ScriptedMail mail;
        return mail;
    }

    // `listCode` is what listing answers (the names are handed out all the same).
    void Reset(std::vector<std::string> envelopes, UnpackScript script, uint32_t listCode = 0)
    {
        // Drops the pack hook too, so OnPack has to be called after Reset. live_ is deliberately
        // not cleared: a record not yet given back must still show up in Live().
        std::lock_guard lock(mutex_);
        listCode_ = listCode;
        unpacks_ = 0;
        envelopes_ = std::move(envelopes);
        script_ = std::move(script);
        removed_.clear();
        outputDirs_.clear();
        onPack_ = nullptr;
        listings_ = 0;
    }

    OrvkCorvaneApi* Table()
    {
        // The sixth entry is null: nothing here answers that call, so tests on this table should
        // not lead the transport to it.
        static OrvkCorvaneApi table{&GetEnvelopes, &RemoveEnvelope, &UnpackLetter, &UnpackReceipt,
                                    &PackLetter,   nullptr,         &FreeLetter,   &FreeReceipt};
        return &table;
    }

    std::vector<std::string> Removed()
    {
        std::lock_guard lock(mutex_);
        return removed_;
    }
    std::vector<std::string> OutputDirs()
    {
        std::lock_guard lock(mutex_);
        return outputDirs_;
    }
    // Called on the sending thread with each letter handed to the library.
    void OnPack(std::function<void(const LetterRequest&)> onPack)
    {
        std::lock_guard lock(mutex_);
        onPack_ = std::move(onPack);
    }

    int Unpacks()
    {
        std::lock_guard lock(mutex_);
        return unpacks_;
    }
    int Listings()
    {
        std::lock_guard lock(mutex_);
        return listings_;
    }
    size_t Live()
    {
        std::lock_guard lock(mutex_);
        return live_.size();
    }

private:
    static uint32_t GetEnvelopes(uint32_t kind, char*** names, uint64_t* count)
    {
        auto& self = Get();
        std::lock_guard lock(self.mutex_);
        *names = nullptr;
        *count = 0;
        // Other kinds get an empty, successful answer and are not counted, so Listings() equals
        // the number of letter rounds.
        if (kind != kVpnEnvelopeLetters) {
            return 0;
        }
        // Counted before the check for an empty list, so a test can watch polling without offering
        // any envelope.
        ++self.listings_;
        if (self.envelopes_.empty()) {
            return self.listCode_;
        }
        *names = static_cast<char**>(std::calloc(self.envelopes_.size(), sizeof(char*)));
        // The names are handed out as copies, so RemoveEnvelope can shrink envelopes_ while the
        // caller is still walking its list.
        for (size_t i = 0; i < self.envelopes_.size(); ++i) {
            (*names)[i] = strdup(self.envelopes_[i].c_str());
        }
        *count = self.envelopes_.size();
        // A failing code goes out together with a filled list. The caller has to look at the code
        // and not only at the count.
        return self.listCode_;
    }

    static CorvaneApiReturnCode RemoveEnvelope(const char* name)
    {
        auto& self = Get();
        std::lock_guard lock(self.mutex_);
        // Kept in call order and exactly as received, so a test can compare it with the list it
        // offered.
        self.removed_.emplace_back(name);
        // Takes out every entry equal to the name; later listings no longer offer it.
        std::erase(self.envelopes_, std::string(name));
        return {0, "Success"};
    }

    static CorvaneApiReturnCode UnpackLetter(const char* /*name*/, const char* outputDir, LetterData** letter)
    {
        auto& self = Get();
        UnpackScript script;
        {
            // The lock covers only the bookkeeping and the copy of the script. The script writes
            // files, and since std::mutex is not recursive, one that asked ScriptedMail for
            // anything would deadlock if it ran under the lock.
            std::lock_guard lock(self.mutex_);
            self.outputDirs_.emplace_back(outputDir);
            ++self.unpacks_;
            script = self.script_;
        }
        std::unique_ptr<ScriptedLetter> made = script(outputDir);
        *letter = nullptr;
        // An empty result still returns success, but with a null record; the "no record" case
        // depends on that.
        if (made) {
            *letter = &made->data;
            std::lock_guard lock(self.mutex_);
            // Moving the unique_ptr leaves the ScriptedLetter where it is, so the address already
            // handed out stays valid and serves as the key under which FreeLetter finds it.
            self.live_[*letter] = std::move(made);
        }
        return {0, "Success"};
    }

    static CorvaneApiReturnCode UnpackReceipt(const char*, ReceiptData** receipt)
    {
        *receipt = nullptr;
        return {0x10002, "Not found"};
    }

    static CorvaneApiReturnCode PackLetter(const LetterRequest* request, char*** names, uint64_t* count)
    {
        auto& self = Get();
        std::function<void(const LetterRequest&)> onPack;
        {
            std::lock_guard lock(self.mutex_);
            onPack = self.onPack_;
        }
        // Runs on a copy of the hook without the lock, and before this call returns, so the hook
        // sees the request and its files while the sending thread still waits here.
        if (onPack) {
            onPack(*request);
        }
        *names = static_cast<char**>(std::calloc(request->receiver_count, sizeof(char*)));
        // One envelope name for each receiver: two receivers give L-packed-0 and L-packed-1.
        for (uint64_t i = 0; i < request->receiver_count; ++i) {
            (*names)[i] = strdup(("L-packed-" + std::to_string(i)).c_str());
        }
        *count = request->receiver_count;
        return {0, "Success"};
    }

    static void FreeLetter(LetterData* letter)
    {
        auto& self = Get();
        std::lock_guard lock(self.mutex_);
        // Destroys the record together with the vectors behind its pointers. An unknown pointer
        // erases nothing, so it would not lower the Live() count.
        self.live_.erase(letter);
    }

    static void FreeReceipt(ReceiptData*) {}

    std::mutex mutex_;
    std::vector<std::string> envelopes_;
    UnpackScript script_;
    std::function<void(const LetterRequest&)> onPack_;
    std::vector<std::string> removed_;
    std::vector<std::string> outputDirs_;
    int listings_ = 0;
    int unpacks_ = 0;
    uint32_t listCode_ = 0;
    // Records handed out and not yet freed, keyed by the address the transport holds.
    std::map<LetterData*, std::unique_ptr<ScriptedLetter>> live_;
};

// A letter for the own node; texts and names stay null unless given. Files are written into the
// output directory under `files` unless a path is given absolute.
std::unique_ptr<ScriptedLetter> MakeLetter(const std::string& outputDir, const std::vector<std::string>& files)
{
    auto letter = std::make_unique<ScriptedLetter>();
    letter->ids = {VpnNetwork::kSelf};
    letter->types = {kVpnRecipientTo};
    for (const std::string& file : files) {
        // Absolute paths and paths with ".." name files that exist already; others are written here.
        const bool elsewhere = !file.empty() && (file[0] == '/' || file.find("..") != std::string::npos);
        // With {"fine", "../planted"}, dir/fine is created with the text "contents of fine", while
        // dir/../planted is only named in the record and left untouched on disk.
        const fs::path path = file[0] == '/' ? fs::path(file) : fs::path(outputDir) / file;
        if (!elsewhere) {
            WriteFile(path, "contents of " + file);
        }
        letter->paths.push_back(path.string());
    }
    // A second pass, because paths may move its strings while it grows, and the address of a short
    // string's characters moves with it.
    for (auto& path : letter->paths) {
        letter->pathPtrs.push_back(path.data());
    }
    LetterData& d = letter->data;
    d.sender = VpnNetwork::kPeer;
    d.receiver_ids = letter->ids.data();
    d.receiver_types = letter->types.data();
    d.receiver_count = letter->ids.size();
    d.created = 1700000000;
    d.sent = 1700000001;
    d.attachment_paths = letter->pathPtrs.data();
    // With no names array an attachment arrives nameless; the envelope name test expects it to be
    // stored with an empty name.
    d.attachment_names = nullptr;
    d.attachment_count = letter->paths.size();
    return letter;
}

// Runs the fixture's real store and transport against the ScriptedMail table, and checks after
// every test that the transport returned each record it unpacked.
class HostileLibraryTest : public TransportFixture {
protected:
    void TearDown() override
    {
        // The base teardown comes first because it lets go of the transport; a record still live
        // after that was never given back.
        TransportFixture::TearDown();
        EXPECT_EQ(ScriptedMail::Get().Live(), 0u) << "every unpacked record is given back";
    }

    // Runs one round over the envelopes and waits until every one was removed.
    void Receive(const std::vector<std::string>& envelopes, UnpackScript script)
    {
        ScriptedMail::Get().Reset(envelopes, std::move(script));
        core_->SetFileLetters(false);
        // With a period of one hour, only the round started by the resume falls within the test.
        Start(1h, ScriptedMail::Get().Table());
        // Relies on the transport removing refused envelopes too; one left in place would let this
        // wait time out. A failed ASSERT leaves only this helper, and the calling test goes on.
        ASSERT_TRUE(Eventually([&] { return ScriptedMail::Get().Removed().size() == envelopes.size(); }));
        transport_->Pause();
    }

    // Everything under the attachments directory, to see what appears there.
    std::set<std::string> Around()
    {
        std::set<std::string> entries;
        std::error_code ec;
        // The error code keeps a missing directory from throwing; the result is then an empty set.
        for (const auto& e : fs::recursive_directory_iterator(storage_->GetAttachmentsDir(), ec)) {
            entries.insert(e.path().string());
        }
        return entries;
    }
};

TEST_F(HostileLibraryTest, EnvelopeNamesAreNeverPaths)
{
    // Has to exist up front: fs::canonical below fails on a missing path, and the first snapshot
    // should show the directory as it is before any letter.
    fs::create_directories(storage_->GetAttachmentsDir());
    const auto before = Around();
    // Climbing, absolute, dot and empty names, with the ordinary L0001 last to show that the odd
    // ones do not stop the round.
    const std::vector<std::string> names{"../../escape-a", "/tmp/escape-b", "..", ".", "", "a/../../escape-c", "L0001"};
    Receive(names, [](const std::string& dir) { return MakeLetter(dir, {"one"}); });

    // The names go back to the library unchanged and in listing order, even though they are not
    // used to build paths.
    EXPECT_EQ(ScriptedMail::Get().Removed(), names);
    ASSERT_TRUE(core_->WaitForCount(corvane_api::NEW_LETTER, names.size()));
    const auto dirs = ScriptedMail::Get().OutputDirs();
    ASSERT_EQ(dirs.size(), names.size());
    std::set<std::string> distinct(dirs.begin(), dirs.end());
    EXPECT_EQ(distinct.size(), dirs.size()) << "a directory of its own for every envelope";
    // The library is expected to get the resolved path, so the comparison holds even if the
    // temporary directory is reached through a link.
    const fs::path attachments = fs::canonical(storage_->GetAttachmentsDir());
    for (const std::string& dir : dirs) {
        EXPECT_EQ(fs::path(dir).parent_path(), attachments) << dir;
        // rfind with position 0 can match only at the start, which makes this a prefix test.
        EXPECT_EQ(fs::path(dir).filename().string().rfind("incoming-", 0), 0u) << dir;
        EXPECT_FALSE(fs::exists(dir)) << "removed once the envelope is done: " << dir;
    }
    const fs::path base(storage_->GetAttachmentsDir());
    for (const char* escape : {"../../escape-a", "/tmp/escape-b", "a/../../escape-c", "../escape-a"}) {
        // Joining an absolute path replaces the base, so for /tmp/escape-b this looks at that very
        // path, while the others are resolved from the attachments directory.
        EXPECT_FALSE(fs::exists(base / escape)) << escape;
    }
    EXPECT_FALSE(fs::exists("/tmp/escape-b"));
    // Only the stored attachment files are new.
    std::set<std::string> added;
    for (const auto& entry : Around()) {
        if (before.count(entry) == 0) {
            added.insert(fs::path(entry).filename().string());
        }
    }
    std::set<std::string> stored;
    for (const auto& e : core_->OfType(corvane_api::NEW_LETTER)) {
        ASSERT_EQ(e.letter->GetAttachmentIds().size(), 1u);
        stored.insert(std::to_string(e.letter->GetAttachmentIds()[0]));
    }
    // Stored files are named by attachment id, so equal sets mean seven new files, one per letter,
    // and no leftover incoming directory.
    EXPECT_EQ(added, stored);
    for (const auto& e : core_->OfType(corvane_api::NEW_LETTER)) {
        const auto& letter = e.letter;
        EXPECT_EQ(letter->GetSubject(), "") << "null texts are empty texts";
        EXPECT_EQ(letter->GetRegNumber(), "");
        EXPECT_EQ(letter->GetMessage().text, "");
        EXPECT_EQ(storage_->GetAttachment(letter->GetAttachmentIds()[0])->GetName(), "");
        EXPECT_EQ(ReadFile(fs::path(storage_->GetAttachmentsDir()) / std::to_string(letter->GetAttachmentIds()[0])),
                  "contents of one");
    }
}

TEST_F(HostileLibraryTest, FilesOutsideTheUnpackDirectoryAreRefused)
{
    const fs::path secret = files_ / "secret.txt";
    WriteFile(secret, "keep me");
    fs::create_directories(storage_->GetAttachmentsDir());
    // Lies beside the unpack directories, so "../planted" from any of them names a file that
    // really exists.
    const fs::path planted = fs::path(storage_->GetAttachmentsDir()) / "planted";
    WriteFile(planted, "planted");

    const struct {
        std::string situation;
        UnpackScript script;
    } cases[] = {
        {"absolute path elsewhere",
         [&](const std::string& dir) {
             // The acceptable file comes first, so the case also shows that one bad path refuses
             // the whole letter and that nothing of it stays stored.
             return MakeLetter(dir, {"fine", secret.string()});
         }},
        {"dot-dot out of the directory",
         [&](const std::string& dir) {
             return MakeLetter(dir, {"fine", "../planted"});
         }},
        {"link to a file elsewhere",
         [&](const std::string& dir) {
             // The link itself sits inside the unpack directory, so comparing path text would
             // accept it; only resolving it shows that the target is elsewhere.
             fs::create_symlink(secret, fs::path(dir) / "link");
             auto letter = MakeLetter(dir, {"fine"});
             letter->paths.push_back((fs::path(dir) / "link").string());
             letter->pathPtrs.push_back(letter->paths.back().data());
             // push_back may have moved the pointer array, so the record needs its new address as
             // well as the new count.
             letter->data.attachment_paths = letter->pathPtrs.data();
             letter->data.attachment_count = letter->paths.size();
             return letter;
         }},
        {"the directory itself", [&](const std::string& dir) { return MakeLetter(dir, {dir}); }},
        {"missing file",
         [&](const std::string& dir) {
             auto letter = MakeLetter(dir, {"fine"});
             letter->paths.push_back((fs::path(dir) / "missing").string());
             letter->pathPtrs.push_back(letter->paths.back().data());
             letter->data.attachment_paths = letter->pathPtrs.data();
             letter->data.attachment_count = letter->paths.size();
             return letter;
         }},
    };
    for (const auto& c : cases) {
        // A new core for each case starts its event counts at zero, and Receive then builds a new
        // transport subscribed to it.
        core_ = std::make_unique<StoringCore>(storage_, kSelf);
        transport_.reset();
        const uint64_t attachmentsBefore = storage_->GetAttachmentsCount();
        LogTail log;
        Receive({"L-hostile"}, c.script);
        EXPECT_EQ(log.Count("ERROR", "Corvane letter envelope L-hostile names an attachment outside its directory"), 1u)
            << c.situation;
        EXPECT_EQ(core_->Count(corvane_api::NEW_LETTER), 0u) << c.situation;
        EXPECT_EQ(storage_->GetAttachmentsCount(), attachmentsBefore) << c.situation;
        // Refusing the letter and clearing its directory must not remove or change the files that
        // the paths or the link lead to.
        EXPECT_EQ(ReadFile(secret), "keep me") << c.situation;
        EXPECT_EQ(ReadFile(planted), "planted") << c.situation;
    }
}

TEST_F(HostileLibraryTest, IncompleteRecordsDropTheLetter)
{
    const struct {
        std::string situation;
        UnpackScript script;
    } cases[] = {
        {"no record", [](const std::string&) { return std::unique_ptr<ScriptedLetter>(); }},
        {"no receiver arrays",
         [](const std::string& dir) {
             auto letter = MakeLetter(dir, {});
             // receiver_count stays 1, so the transport has to check the pointer itself before
             // reading the array.
             letter->data.receiver_ids = nullptr;
             return letter;
         }},
        {"no attachment paths",
         [](const std::string& dir) {
             auto letter = MakeLetter(dir, {"one"});
             letter->data.attachment_paths = nullptr;
             return letter;
         }},
    };
    for (const auto& c : cases) {
        core_ = std::make_unique<StoringCore>(storage_, kSelf);
        transport_.reset();
        Receive({"L-incomplete"}, c.script);
        EXPECT_EQ(core_->Count(corvane_api::NEW_LETTER), 0u) << c.situation;
        // The envelope is removed although no letter came of it; otherwise each later round would
        // list it again.
        EXPECT_EQ(ScriptedMail::Get().Removed(), std::vector<std::string>{"L-incomplete"}) << c.situation;
    }
}

TEST_F(HostileLibraryTest, EncryptedAttachmentsAreHandedOverAsDecryptedCopiesInDirectoriesOfTheirOwn)
{
    const std::vector<std::pair<std::string, std::string>> files{{"Смета.xlsx", "first"}, {"отчёт.txt", "second"}};
    std::vector<uint32_t> ids;
    for (const auto& [name, contents] : files) {
        ids.push_back(StoreAttachment(name, contents));
    }
    const auto letter = StoreOutgoing("Шифр", "text", To({kPeer}), ids, true);
    const fs::path letterDir = fs::path(storage_->GetAttachmentsDir()) / "outgoing" / std::to_string(letter->GetId());

    struct Seen {
        std::string path;
        std::string name;
        std::string contents;
    };
    std::mutex mutex;
    std::vector<Seen> seen;
    auto& mail = ScriptedMail::Get();
    mail.Reset({}, [](const std::string& dir) { return MakeLetter(dir, {}); });
    mail.OnPack([&](const LetterRequest& request) {
        std::lock_guard lock(mutex);
        for (uint64_t i = 0; i < request.attachment_count; ++i) {
            // The contents have to be read inside the hook, because the decrypted copies are
            // deleted once the letter is done.
            seen.push_back(
                {request.attachment_paths[i], request.attachment_names[i], ReadFile(request.attachment_paths[i])});
        }
    });
    LogTail log;
    Start(1h, mail.Table());
    ASSERT_TRUE(core_->WaitForCount(corvane_api::LETTER_UPDATED, 1));
    std::lock_guard lock(mutex);
    ASSERT_EQ(seen.size(), files.size());
    for (size_t i = 0; i < files.size(); ++i) {
        EXPECT_EQ(seen[i].path, (letterDir / std::to_string(ids[i]) / files[i].first).string());
        // The path on disk keeps the UTF-8 name, while the name passed to the library is in
        // CP1251.
        EXPECT_EQ(seen[i].name, cv::Utf8ToCp1251(files[i].first));
        EXPECT_EQ(seen[i].contents, files[i].second) << "decrypted";
        EXPECT_FALSE(fs::exists(seen[i].path));
        EXPECT_EQ(log.CountExact("INFO", "Clean temporary file '" + seen[i].path + "'"), 1u);
    }
    EXPECT_FALSE(fs::exists(letterDir));
    for (size_t i = 0; i < ids.size(); ++i) {
        // Comparing with the plain text shows that decryption worked on copies and did not rewrite
        // the stored file.
        EXPECT_NE(ReadFile(fs::path(storage_->GetAttachmentsDir()) / std::to_string(ids[i])), files[i].second)
            << "the stored files stay encrypted";
    }
}

TEST_F(HostileLibraryTest, FailedListingUnpacksNothing)
{
    auto& mail = ScriptedMail::Get();
    // The code 0x10004 is 65540 in decimal (65536 + 4), the form in which the log line below shows
    // it.
    mail.Reset(
        {"L-one", "L-two"}, [](const std::string& dir) { return MakeLetter(dir, {}); }, 0x10004);
    LogTail log;
    Start(20ms, mail.Table());
    ASSERT_TRUE(Eventually([&] { return mail.Listings() >= 3; }));
    transport_->Pause();
    EXPECT_EQ(mail.Unpacks(), 0);
    EXPECT_TRUE(mail.Removed().empty());
    // At least three, since more rounds may run between the third listing and the pause.
    EXPECT_GE(log.CountExact("VERBOSE", "Got 2 letter envelopes via VPN API. Return code: 65540"), 3u);
    EXPECT_EQ(core_->Events().size(), 0u);
}

TEST_F(HostileLibraryTest, ReceivingThreadIsWokenEarly)
{
    ScriptedMail::Get().Reset({}, [](const std::string& dir) { return MakeLetter(dir, {}); });
    auto& mail = ScriptedMail::Get();
    // The period is an hour, so any listing after the first must come from a wake-up and not from
    // the timer.
    Start(1h, mail.Table());
    // Waits for the first round to be counted before resuming again; two requests made close
    // together could otherwise end in a single round.
    ASSERT_TRUE(Eventually([&] { return mail.Listings() == 1; }));

    transport_->Resume();
    ASSERT_TRUE(Eventually([&] { return mail.Listings() == 2; })) << "a resume polls at once";
    transport_->Pause();
    transport_->Resume();
    ASSERT_TRUE(Eventually([&] { return mail.Listings() >= 3; })) << "after a pause the resume polls";
    transport_->Pause();
    const int paused = mail.Listings();
    transport_->Pause();
    // Here the wait is meant to run out: it takes the full 300 ms and passes if the count has not
    // moved.
    EXPECT_FALSE(Eventually([&] { return mail.Listings() > paused; }, 300ms)) << "no rounds while suspended";
    transport_->Resume();
    ASSERT_TRUE(Eventually([&] { return mail.Listings() == paused + 1; }));

    // A jump of the wall clock wakes the thread through the time-skew guard.
    static std::atomic<int64_t> wallClock{1'700'000'000'000'000};
    // wallClock is static, so the lambda needs no capture and the value outlives the test body.
    cv::impl::SetTimeSkewWallClock([] { return wallClock.load(); });
    cv::TimeSkewGuard::Start();
    const int beforeJump = mail.Listings();
    // The clock keeps jumping, so the guard sees a jump whenever it takes its first sample.
    const bool woken = Eventually(
        [&] {
            wallClock += 3'600'000'000;
            // Any increase will do, as the repeated jumps may wake the thread more than once.
            return mail.Listings() > beforeJump;
        },
        5s);
    // The guard is stopped before the real clock returns, so it does not take that switch for
    // another jump. The result is checked last, so the global clock is restored even when the wait
    // fails.
    cv::TimeSkewGuard::Stop();
    cv::impl::SetTimeSkewWallClock(nullptr);
    EXPECT_TRUE(woken);
}

} // namespace
