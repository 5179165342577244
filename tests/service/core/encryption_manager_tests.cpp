/*
 * Tests EncryptionManager from the outside: letters and attachments are encrypted and decrypted,
 * and each call is judged by its status, the changed letter or file, the events sent to
 * subscribers and the exact log lines. Some tests use the real provider factory; others use one
 * that hands out a provider over a counting library table, or no provider, to count library calls
 * and buffer releases or to force failures. Events are collected in a recorder and read back up to
 * a marker event. The last group covers shredding and removing files, which needs no provider.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "core/encryption_api_provider.h"
#include "core/encryption_manager.h"
#include "encryption.pb.h"
#include "encryption_tap.h"
#include "vpn_test_env.h"

namespace {

using cv::ByteVector;
using cv::EncryptionManager;
using cv::Letter;
using cvtest::EncryptionTap;
using cvtest::LogTail;
using cvtest::VpnNetwork;
namespace fs = std::filesystem;

// Event type numbers as subscribers receive them; the failure table compares them with the
// recorded events.
constexpr int kLetterEncryptionFailed = 25;
constexpr int kLetterDecryptionFailed = 26;
constexpr int kAttachmentEncryptionFailed = 27;
constexpr int kAttachmentDecryptionFailed = 28;
// Record id of the marker event. It has to differ from each id used in the tests, or a real event
// would be taken for the marker.
constexpr uint32_t kMarkerId = 0xFEEDBEEF;

// Hands out a provider over the accounting table, or none at all.
class TapFactory : public cv::IEncryptionProviderFactory {
public:
    explicit TapFactory(bool withProvider)
        : provider_(withProvider
                        ? std::make_shared<cv::EncryptionApiProvider>(EncryptionTap::Get().Table(), VpnNetwork::kSelf)
                        : nullptr)
    {
    }
    std::shared_ptr<cv::IEncryptionProvider> CreateProvider(uint32_t type) const override
    {
        // Type 0 therefore yields null even when a provider is held, and a factory built without
        // one yields null for each request.
        return type == 1 ? provider_ : nullptr;
    }
    std::shared_ptr<cv::IEncryptionProvider> GetDefaultProvider() const override { return provider_; }
    uint32_t GetDefaultProviderType() const override { return 1; }

private:
    std::shared_ptr<cv::IEncryptionProvider> provider_;
};

// Builds an unencrypted draft: plain text set, no encrypted data and default crypt data. The
// registration number derives from the id, so letter 7 shows up in the log as '7@R-7'.
std::shared_ptr<Letter> MakeLetter(uint32_t id, const std::string& text, const std::string& subject = "Subject")
{
    cv::LetterMessage message;
    message.text = text;
    message.content = cv::MessageTextContent;
    return std::make_shared<Letter>(id, 3, corvane_api::LETTER_OUTGOING_DRAFT, 1700000000, "R-" + std::to_string(id),
                                    subject, message, corvane_api::Encrypted, cv::CryptData(), VpnNetwork::kSelf);
}

// The letter as the store loads it: the encrypted body only.
std::shared_ptr<Letter> Reload(const Letter& stored, uint32_t flags = corvane_api::Encrypted)
{
    // The text stays empty here, so any text found after DecryptLetter must come from the
    // decryption and not from the original letter.
    cv::LetterMessage message;
    message.data = stored.GetMessage().data;
    message.content = cv::MessageDataContent;
    return std::make_shared<Letter>(stored.GetId(), 3, stored.GetType(), stored.GetCreationDate(),
                                    stored.GetRegNumber(), stored.GetSubject(), message, flags, stored.GetCryptData(),
                                    stored.GetSenderId());
}

// Builds crypt data with a chosen version and entries, including combinations that encryption does
// not produce, such as version 0 or a missing key.
cv::CryptData CryptDataOf(uint32_t version, std::map<uint32_t, std::string> entries)
{
    corvane_api::DbCryptData data;
    data.set_version(static_cast<corvane_api::EncryptionApiVersion>(version));
    for (auto& [key, value] : entries) (*data.mutable_data())[key] = value;
    return cv::CryptData(data);
}

// Gives the serialized form, which is what DecryptAttachment takes, while letters carry the
// CryptData object itself.
ByteVector Bytes(const cv::CryptData& data)
{
    return data.ToArray();
}

// Fixture with a manager over the real provider factory, one event recorder shared by all
// subscribed managers, and a temporary directory. At the end of each test the library must have
// got back each buffer exactly once.
class ManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        VpnNetwork::Get().SetState(true, true);
        EncryptionTap::Get().Table();
        // The counters are shared by the whole process, so they start from zero for each test.
        EncryptionTap::Get().Reset();
        manager_ = std::make_shared<EncryptionManager>(std::make_shared<cv::EncryptionProviderFactory>());
        Subscribe(manager_);
    }
    void TearDown() override
    {
        // The handlers capture this fixture, so they are removed before it is destroyed. A manager
        // that was subscribed later is kept in the list for the same reason.
        for (auto& m : subscribed_) m->DelEventHandler(this);
        EXPECT_EQ(EncryptionTap::Get().Live(), 0u);
        EXPECT_EQ(EncryptionTap::Get().badFrees, 0);
    }

    // Records the manager's events as pairs of event type and record id. Tests that build their
    // own manager must call this before EventsSoFar, which otherwise would never see its marker.
    void Subscribe(const std::shared_ptr<EncryptionManager>& manager)
    {
        manager->AddEventHandler(this, [this](void*, cv::EventType type, const unsigned int& value) {
            events_.Push(static_cast<int>(type), value);
        });
        subscribed_.push_back(manager);
    }

    // Every event the manager produced before a marker event of our own: the marker comes
    // from a failure of its own, after everything produced before it.
    std::vector<std::pair<int, uint32_t>> EventsSoFar(EncryptionManager& manager)
    {
        // A lone 0xFF is an unfinished varint, so it cannot be parsed as crypt data. The call
        // therefore fails and sends a failure event that carries the marker id.
        manager.DecryptAttachment(kMarkerId, "/nonexistent", ByteVector{0xFF});
        EXPECT_TRUE(events_.WaitFor([](const auto& events) {
            for (const auto& e : events) {
                if (e.second == kMarkerId) return true;
            }
            return false;
        }));
        std::vector<std::pair<int, uint32_t>> before;
        // Stops at the first marker in the recorder. A second call without events_.Clear() in
        // between would stop at the old marker and miss anything newer.
        for (const auto& e : events_.Events()) {
            if (e.second == kMarkerId) break;
            before.push_back(e);
        }
        return before;
    }

    std::shared_ptr<EncryptionManager> manager_;
    std::vector<std::shared_ptr<EncryptionManager>> subscribed_;
    cvtest::EventRecorder events_;
    cvtest::TempDir dir_{"manager"};
};

TEST(EncryptionStatusTextTest, TextsOfEveryStatus)
{
    // 0 to 6 are the defined statuses; 7 is the first value past them and 0xFFFFFFFF the largest,
    // and both must fall back to the same text.
    const std::pair<uint32_t, const char*> cases[] = {
        {0, "Success"},
        {1, "Fail"},
        {2, "Files access error"},
        {3, "File allocation error"},
        {4, "Crypt data error"},
        {5, "Provider error"},
        {6, "Provider is null"},
        {7, "Unknown error"},
        {0xFFFFFFFF, "Unknown error"},
    };
    for (const auto& [status, text] : cases) EXPECT_STREQ(cv::EncryptionStatusText(status), text) << status;
}

TEST_F(ManagerTest, LetterBodyRoundTripKeepsTheSubjectPlain)
{
    const auto letter = MakeLetter(11, "Dear colleague, the figures are attached.", "Quarterly report");
    ASSERT_EQ(manager_->EncryptLetter(letter), cv::Success);
    EXPECT_FALSE(letter->GetMessage().data.empty());
    EXPECT_EQ(letter->GetMessage().text, "Dear colleague, the figures are attached.") << "the text is kept";
    EXPECT_EQ(letter->GetSubject(), "Quarterly report");
    const auto& crypt = letter->GetCryptData().GetData();
    EXPECT_EQ(crypt.version(), corvane_api::ENCRYPTION_VERSION_1);
    // A single entry, under the body key, shows that nothing was encrypted for the subject.
    ASSERT_EQ(crypt.data().size(), 1u);
    ASSERT_EQ(crypt.data().count(corvane_api::ENCRYPTED_LETTER_BODY), 1u);
    corvane_api::CryptDataV1 record;
    // The entry is itself a serialized record, nested as bytes in the outer message, and it names
    // the node that encrypted the letter.
    ASSERT_TRUE(record.ParseFromString(crypt.data().at(corvane_api::ENCRYPTED_LETTER_BODY)));
    EXPECT_EQ(record.node_id(), VpnNetwork::kSelf);

    // Decryption works on a copy without the plain text, as it would after loading from the store.
    const auto loaded = Reload(*letter);
    ASSERT_EQ(manager_->DecryptLetter(loaded), cv::Success);
    EXPECT_EQ(loaded->GetMessage().text, "Dear colleague, the figures are attached.");
    EXPECT_EQ(loaded->GetMessage().data, letter->GetMessage().data) << "the data is kept";
    EXPECT_TRUE(EventsSoFar(*manager_).empty());
}

TEST_F(ManagerTest, EmptyBodySkipsTheProvider)
{
    // The counting provider is used here so that libraryCalls can show that the library was not
    // called.
    auto manager = std::make_shared<EncryptionManager>(std::make_shared<TapFactory>(true));
    Subscribe(manager);
    LogTail log;
    const auto letter = MakeLetter(7, "");
    ASSERT_EQ(manager->EncryptLetter(letter), cv::Success);
    EXPECT_EQ(log.CountExact("WARNING", "Letter '7@R-7' has empty message"), 1u);
    EXPECT_EQ(letter->GetCryptData().GetData().version(), corvane_api::ENCRYPTION_VERSION_1);
    // An empty body still gets its entry under key 0, with an empty value. That is how decryption
    // can tell an empty letter from one whose crypt data is missing, which is an error.
    ASSERT_EQ(letter->GetCryptData().GetData().data().count(0), 1u);
    EXPECT_TRUE(letter->GetCryptData().GetData().data().at(0).empty());
    const auto loaded = Reload(*letter);
    ASSERT_EQ(manager->DecryptLetter(loaded), cv::Success);
    EXPECT_TRUE(loaded->GetMessage().text.empty());
    // Covers both directions, since the letter has been encrypted and decrypted by now.
    EXPECT_EQ(EncryptionTap::Get().libraryCalls, 0);
    EXPECT_TRUE(EventsSoFar(*manager).empty());
}

TEST_F(ManagerTest, BodyInAttachmentDecryptsToNothing)
{
    const auto letter = MakeLetter(8, "");
    letter->SetCryptData(CryptDataOf(1, {}));
    // With this flag the missing key 0 is not an error. The same crypt data without the flag would
    // be expected to fail, as in the failure table's case of a letter without key 0.
    letter->SetFlags(corvane_api::MessageInAttachment | corvane_api::Encrypted);
    ASSERT_EQ(manager_->DecryptLetter(letter), cv::Success);
    EXPECT_TRUE(letter->GetMessage().text.empty());
    EXPECT_TRUE(EventsSoFar(*manager_).empty());
}

TEST_F(ManagerTest, EveryBlobIsGivenBackOnceThroughTheManager)
{
    auto manager = std::make_shared<EncryptionManager>(std::make_shared<TapFactory>(true));
    for (int i = 0; i < 20; ++i) {
        const auto letter = MakeLetter(100 + i, "body " + std::to_string(i));
        ASSERT_EQ(manager->EncryptLetter(letter), cv::Success);
        ASSERT_EQ(manager->DecryptLetter(Reload(*letter)), cv::Success);
    }
    // Three buffers per letter: encryption returns the cipher and its crypt data, decryption
    // returns the text. 20 letters make 60 releases.
    EXPECT_EQ(EncryptionTap::Get().frees, 60);
    EXPECT_EQ(EncryptionTap::Get().Live(), 0u);
}

// Runs encryption and decryption from six threads through one manager and one provider. Each
// letter has its own body, so a result mixed up between threads shows as a wrong text and not just
// as a bad status.
TEST_F(ManagerTest, SeveralThreadsShareOneProvider)
{
    auto manager = std::make_shared<EncryptionManager>(std::make_shared<TapFactory>(true));
    constexpr int kThreads = 6;
    constexpr int kLetters = 15;
    // Threads only count their failures; the assertion is made once all have joined.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kLetters; ++i) {
                const std::string body = "thread " + std::to_string(t) + " letter " + std::to_string(i);
                // Ids stay unique because i is below 100: thread 2, letter 5 gets 1205, and the
                // last one is 1514.
                const auto letter = MakeLetter(static_cast<uint32_t>(1000 + t * 100 + i), body);
                if (manager->EncryptLetter(letter) != cv::Success) {
                    ++failures;
                    continue;
                }
                const auto loaded = Reload(*letter);
                if (manager->DecryptLetter(loaded) != cv::Success || loaded->GetMessage().text != body) ++failures;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures, 0);
    // 6 threads with 15 letters and three buffers each make 270. A lost update or a skipped
    // release would change the total.
    EXPECT_EQ(EncryptionTap::Get().frees, kThreads * kLetters * 3);
}

TEST_F(ManagerTest, AttachmentRoundTrip)
{
    const auto path = dir_ / "42.tmp";
    const std::string content = "%PDF-1.4 attachment content\n" + std::string(5000, 'z');
    cvtest::WriteFile(path, content);
    ByteVector cryptData;
    // The file is encrypted in place, under the same path; what is needed to decrypt it comes back
    // in cryptData.
    ASSERT_EQ(manager_->EncryptAttachment(42, path.string(), cryptData), cv::Success);
    EXPECT_NE(cvtest::ReadFile(path), content);
    corvane_api::DbCryptData parsed;
    ASSERT_TRUE(parsed.ParseFromArray(cryptData.data(), static_cast<int>(cryptData.size())));
    EXPECT_EQ(parsed.version(), corvane_api::ENCRYPTION_VERSION_1);
    ASSERT_EQ(parsed.data().size(), 1u);
    EXPECT_EQ(parsed.data().count(corvane_api::ENCRYPTED_ATTACHMENT), 1u);
    // The vector must hold the serialized message and nothing more, with no spare bytes at its
    // end.
    EXPECT_EQ(cryptData.size(), parsed.ByteSizeLong());
    ASSERT_EQ(manager_->DecryptAttachment(42, path.string(), cryptData), cv::Success);
    EXPECT_EQ(cvtest::ReadFile(path), content);
    EXPECT_TRUE(EventsSoFar(*manager_).empty());
}

// Each failure gives its status, exactly one event with the record's id, and the final ERROR line.
TEST_F(ManagerTest, EachFailureGivesOneEventAndItsErrorLine)
{
    // Its factory returns null for each request, which is the way to reach the ProviderIsNull
    // status on encryption.
    auto noProvider = std::make_shared<EncryptionManager>(std::make_shared<TapFactory>(false));
    Subscribe(noProvider);

    // A properly encrypted letter and file serve as the base. Each decryption case then spoils one
    // thing, so the expected status can have just that cause.
    const auto good = MakeLetter(21, "a body that encrypts");
    ASSERT_EQ(manager_->EncryptLetter(good), cv::Success);
    const auto file = dir_ / "7";
    cvtest::WriteFile(file, "attachment body");
    ByteVector fileCrypt;
    ASSERT_EQ(manager_->EncryptAttachment(7, file.string(), fileCrypt), cv::Success);
    const std::string encryptedFile = cvtest::ReadFile(file);
    // Clears what the set-up recorded, then waits for a marker so that no late event from the
    // set-up can appear in the first case.
    events_.Clear();
    (void)EventsSoFar(*manager_);

    struct Case {
        const char* name;
        std::function<cv::EncryptionStatus()> run;
        // The manager that run() uses. The marker has to be sent through the same one, because the
        // order of events is relied on within one manager.
        EncryptionManager* manager;
        cv::EncryptionStatus status;
        int event;
        uint32_t id;
        std::string stepLine; // level and exact message of the failing step
        std::string stepLevel;
        std::string finalLine;
    };
    const std::string missing = (dir_ / "missing").string();
    // The lambdas capture the locals by reference, so they may run only inside this function. Each
    // one reloads the letter or builds its own crypt data, and the order of the cases does not
    // matter.
    const std::vector<Case> cases = {
        {"encrypt letter without provider", [&] { return noProvider->EncryptLetter(MakeLetter(31, "x")); },
         noProvider.get(), cv::ProviderIsNull, kLetterEncryptionFailed, 31,
         "Invalid encryption provider for letter '31@R-31'", "ERROR",
         "Failed to encrypt letter '31@R-31', status: 'Provider is null' "},
        {"decrypt letter of version 0",
         [&] {
             auto l = Reload(*good);
             // The record under key 0 is the valid one, so only version 0, for which there is no
             // provider, can cause the failure.
             l->SetCryptData(CryptDataOf(0, {{0, good->GetCryptData().GetData().data().at(0)}}));
             return manager_->DecryptLetter(l);
         },
         manager_.get(), cv::ProviderIsNull, kLetterDecryptionFailed, 21,
         "Invalid encryption provider for letter '21@R-21'", "ERROR",
         "Failed to decrypt letter '21@R-21', status: 'Provider is null' "},
        {"decrypt letter without key 0",
         [&] {
             auto l = Reload(*good);
             // Version 1 finds its provider, but the entry is under key 1 where the body is looked
             // up under key 0.
             l->SetCryptData(CryptDataOf(1, {{1, "subject?"}}));
             return manager_->DecryptLetter(l);
         },
         manager_.get(), cv::CryptDataError, kLetterDecryptionFailed, 21,
         "Failed to get crypt data for provider for decryption letter '21@R-21'", "ERROR",
         "Failed to decrypt letter '21@R-21', status: 'Crypt data error' "},
        {"decrypt letter whose record is not parseable",
         [&] {
             auto l = Reload(*good);
             // Two bytes with the continuation bit set form an unfinished varint. The outer crypt
             // data is sound and the entry exists, so the failure comes from parsing the inner
             // record.
             l->SetCryptData(CryptDataOf(1, {{0, "\xFF\xFF"}}));
             return manager_->DecryptLetter(l);
         },
         manager_.get(), cv::CryptDataError, kLetterDecryptionFailed, 21,
         "Failed to parse provider crypt data from array for decryption of message", "ERROR",
         "Failed to decrypt letter '21@R-21', status: 'Crypt data error' "},
        {"decrypt tampered letter",
         [&] {
             auto l = Reload(*good);
             ByteVector data = l->GetMessage().data;
             // One flipped bit is enough for the library to reject the body. The crypt data stays
             // intact, so the status is ProviderError and not CryptDataError.
             data[0] ^= 0x40;
             l->SetMessageData(data, true);
             return manager_->DecryptLetter(l);
         },
         manager_.get(), cv::ProviderError, kLetterDecryptionFailed, 21, "", "",
         "Failed to decrypt letter '21@R-21', status: 'Provider error' "},
        {"encrypt missing file",
         [&] {
             ByteVector out;
             return manager_->EncryptAttachment(5, missing, out);
         },
         manager_.get(), cv::ProviderError, kAttachmentEncryptionFailed, 5, "", "",
         "Failed to encrypt file '" + missing + "', status: 'Provider error' "},
        {"encrypt file without provider",
         [&] {
             ByteVector out;
             return noProvider->EncryptAttachment(6, file.string(), out);
         },
         noProvider.get(), cv::ProviderIsNull, kAttachmentEncryptionFailed, 6,
         "Failed to get default provider for encryption of file '" + file.string() + "'", "WARNING",
         "Failed to encrypt file '" + file.string() + "', status: 'Provider is null' "},
        {"decrypt file with unparseable crypt data",
         [&] {
             // 0x0A announces field 1 with a length, and 0xFF starts a length that never ends, so
             // the outer message itself cannot be parsed.
             return manager_->DecryptAttachment(7, file.string(), ByteVector{0x0A, 0xFF});
         },
         manager_.get(), cv::CryptDataError, kAttachmentDecryptionFailed, 7,
         "Failed to parse crypt data from array for decryption file '" + file.string() + "'", "ERROR",
         "Failed to decrypt file '" + file.string() + "', status: 'Crypt data error' "},
        {"decrypt file of version 0",
         [&] {
             // Key 11 is the one used for attachments. It is present here, which leaves the
             // version as the cause.
             return manager_->DecryptAttachment(7, file.string(), Bytes(CryptDataOf(0, {{11, "x"}})));
         },
         manager_.get(), cv::ProviderIsNull, kAttachmentDecryptionFailed, 7,
         "Failed to get provider for decryption of file '" + file.string() + "'", "WARNING",
         "Failed to decrypt file '" + file.string() + "', status: 'Provider is null' "},
        {"decrypt file without key 11",
         [&] {
             // The entry sits under key 0, the key for letter bodies, so the lookup for an
             // attachment finds nothing.
             return manager_->DecryptAttachment(7, file.string(), Bytes(CryptDataOf(1, {{0, "x"}})));
         },
         manager_.get(), cv::CryptDataError, kAttachmentDecryptionFailed, 7,
         "Failed to get crypt data for provider for decryption file '" + file.string() + "'", "WARNING",
         "Failed to decrypt file '" + file.string() + "', status: 'Crypt data error' "},
        {"decrypt file with the crypt data of another file",
         [&] {
             // The second file is encrypted successfully under id 8 and sends no event, so the
             // single event expected is the one for id 7. Its crypt data parses well but belongs
             // to other contents, and only the library can notice that.
             const auto other = dir_ / "other";
             cvtest::WriteFile(other, "another attachment");
             ByteVector otherCrypt;
             manager_->EncryptAttachment(8, other.string(), otherCrypt);
             return manager_->DecryptAttachment(7, file.string(), otherCrypt);
         },
         manager_.get(), cv::ProviderError, kAttachmentDecryptionFailed, 7, "", "",
         "Failed to decrypt file '" + file.string() + "', status: 'Provider error' "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the previous case's events together with its marker, at which EventsSoFar would
        // otherwise stop.
        events_.Clear();
        LogTail log;
        EXPECT_EQ(c.run(), c.status);
        // This call fails on purpose and logs too, but its lines name '/nonexistent', so the exact
        // counts below still see just the lines of the case.
        const auto events = EventsSoFar(*c.manager);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].first, c.event);
        EXPECT_EQ(events[0].second, c.id);
        EXPECT_EQ(log.CountExact("ERROR", c.finalLine), 1u);
        if (!c.stepLine.empty()) {
            EXPECT_EQ(log.CountExact(c.stepLevel, c.stepLine), 1u);
        }
        // For failures inside the library the log must also carry its error code. The quoted
        // message is empty because the provider has no text for its codes.
        if (c.status == cv::ProviderError) {
            EXPECT_EQ(log.Count("ERROR", "Provider error code: "), 1u);
            EXPECT_EQ(log.Count("ERROR", ", message ''"), 1u) << "the provider gives no message text";
        }
    }
}

TEST_F(ManagerTest, FailedEncryptionLeavesTheLetterAndOutVectorAlone)
{
    auto noProvider = std::make_shared<EncryptionManager>(std::make_shared<TapFactory>(false));
    const auto letter = MakeLetter(40, "keep me");
    // Old crypt data is put in first, to show that a failed encryption does not clear or replace
    // it.
    letter->SetCryptData(CryptDataOf(1, {{0, "old"}}));
    ASSERT_EQ(noProvider->EncryptLetter(letter), cv::ProviderIsNull);
    EXPECT_EQ(letter->GetMessage().text, "keep me");
    EXPECT_TRUE(letter->GetMessage().data.empty());
    EXPECT_EQ(letter->GetCryptData().GetData().data().at(0), "old");

    // Filled beforehand, so that clearing the vector on failure would be noticed as well as
    // writing to it.
    ByteVector out{1, 2, 3};
    EXPECT_EQ(manager_->EncryptAttachment(41, (dir_ / "missing").string(), out), cv::ProviderError);
    EXPECT_EQ(out, (ByteVector{1, 2, 3}));
}

// Fixture for shredding. The manager gets a factory without a provider, since these operations use
// none.
class ShredTest : public ::testing::Test {
protected:
    void SetUp() override { cvtest::TestWorkBase(); }
    // The random source is a process-wide setting, and one test points it at a missing path.
    // Restoring it here keeps that from reaching later tests, even if the test fails.
    void TearDown() override { cv::SetShredRandomSource("/dev/urandom"); }

    EncryptionManager manager_{std::make_shared<TapFactory>(false)};
    cvtest::TempDir dir_{"shred"};
};

TEST_F(ShredTest, ShreddingOverwritesOnlyRegularFiles)
{
    const auto regular = dir_ / "plain.txt";
    const auto empty = dir_ / "empty";
    const auto directory = dir_ / "dir";
    const auto target = dir_ / "target.txt";
    const auto link = dir_ / "link.txt";
    const auto missing = dir_ / "missing";
    // All zeros, so any byte that was not overwritten stays zero and can be counted afterwards.
    const std::string zeros(100000, '\0');
    cvtest::WriteFile(regular, zeros);
    cvtest::WriteFile(empty, "");
    fs::create_directory(directory);
    cvtest::WriteFile(target, "someone else's file");
    fs::create_symlink(target, link);

    const struct {
        const char* name;
        fs::path path;
        bool result;
        std::string error;
    } cases[] = {
        {"missing", missing, false, "File '" + missing.string() + "' does not exists"},
        {"directory", directory, false, "File '" + directory.string() + "' not found or cannot open"},
        {"symbolic link", link, false, "File '" + link.string() + "' is a symbolic link, not shredded"},
        {"empty file", empty, true, ""},
        {"regular file", regular, true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogTail log;
        EXPECT_EQ(manager_.ShredFile(c.path.string()), c.result);
        // The debug line is expected for refused paths too, so it is written before the path is
        // checked.
        EXPECT_EQ(log.CountExact("DEBUG", "Shredding file '" + c.path.string() + "'"), 1u);
        if (!c.error.empty()) {
            EXPECT_EQ(log.CountExact("ERROR", c.error), 1u);
        }
    }
    // Overwriting through the link would have destroyed this file, which lies outside what the
    // caller named.
    EXPECT_EQ(cvtest::ReadFile(target), "someone else's file") << "a link is never followed";
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::file_size(empty), 0u);
    const std::string shredded = cvtest::ReadFile(regular);
    ASSERT_EQ(shredded.size(), zeros.size()) << "the length stays";
    // Counts the zero bytes left. 100000 random bytes hold about 390 of them, so the limit of 2000
    // leaves ample room for chance and still catches a stretch of a few thousand bytes that was
    // missed.
    size_t zeroBytes = 0;
    for (char c : shredded) zeroBytes += c == '\0';
    EXPECT_LT(zeroBytes, 2000u) << "random bytes hold a zero about once in 256";
}

TEST_F(ShredTest, TwoShredsWriteDifferentBytes)
{
    const auto a = dir_ / "a";
    const auto b = dir_ / "b";
    // Both files start out identical, so a generator that began from the same seed each time would
    // leave them identical again.
    cvtest::WriteFile(a, std::string(4096, 'x'));
    cvtest::WriteFile(b, std::string(4096, 'x'));
    ASSERT_TRUE(manager_.ShredFile(a.string()));
    ASSERT_TRUE(manager_.ShredFile(b.string()));
    EXPECT_NE(cvtest::ReadFile(a), cvtest::ReadFile(b)) << "each shred is seeded afresh";
}

TEST_F(ShredTest, RandomSourceFailureIsReportedNotThrown)
{
    const auto file = dir_ / "secret";
    cvtest::WriteFile(file, "plain secret");
    cv::SetShredRandomSource((dir_ / "no-random-here").string());
    LogTail log;
    // Starts as true, so the check below fails if an exception prevents the assignment.
    bool shredded = true;
    EXPECT_NO_THROW(shredded = manager_.ShredFile(file.string()));
    EXPECT_FALSE(shredded);
    // Checked before SafeRemoveFile, which tries to shred the same file again and could log the
    // failure a second time.
    EXPECT_EQ(log.Count("ERROR", "random source"), 1u);
    // Removal depends on the shredding: when that fails, the call returns false and leaves the
    // file where it is.
    EXPECT_FALSE(manager_.SafeRemoveFile(file.string()));
    EXPECT_TRUE(fs::exists(file)) << "a file that was not shredded is not removed";
}

TEST_F(ShredTest, SafeRemoveRemovesOnlyWhatItShredded)
{
    const auto file = dir_ / "copy";
    const auto target = dir_ / "target";
    const auto link = dir_ / "link";
    cvtest::WriteFile(file, "plain copy");
    cvtest::WriteFile(target, "keep");
    fs::create_symlink(target, link);
    LogTail log;
    EXPECT_TRUE(manager_.SafeRemoveFile(file.string()));
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(log.CountExact("DEBUG", "Safe remove file '" + file.string() + "'"), 1u);
    EXPECT_FALSE(manager_.SafeRemoveFile((dir_ / "missing").string()));
    // A link is refused as well: neither the link nor the file it points to may be removed or
    // changed.
    EXPECT_FALSE(manager_.SafeRemoveFile(link.string()));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(cvtest::ReadFile(target), "keep");
}

} // namespace
