/*
 * Tests EncryptionApiProvider directly, one level below the manager, over a library table that
 * counts calls and buffer releases and can withhold a buffer. Text and files go through round
 * trips, then each kind of failure is checked for its status, its code, its log line and untouched
 * out arguments. The buffer counts matter throughout: whatever the library hands out must go back
 * exactly once, on failures too. The tests share one simulated network, so a test that removes the
 * own node has to put it back.
 */
#include <gtest/gtest.h>

#include "core/encryption_api_provider.h"
#include "encryption.pb.h"
#include "encryption_tap.h"
#include "vpn_test_env.h"

namespace {

using cv::ByteVector;
using cv::EncryptionApiProvider;
using cv::ProviderResult;
using cvtest::EncryptionTap;
using cvtest::LogTail;
using cvtest::NodeId;
using cvtest::VpnNetwork;

// A parse failure is recorded as a test failure but does not stop the caller, which then compares
// the fields of an incomplete record.
corvane_api::CryptDataV1 ParseV1(const ByteVector& bytes)
{
    corvane_api::CryptDataV1 record;
    EXPECT_TRUE(record.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
    return record;
}

// Builds a record with a chosen node id, so that a test can pair genuine data with the wrong node.
ByteVector SerializeV1(uint32_t node, const std::string& data)
{
    corvane_api::CryptDataV1 record;
    record.set_node_id(node);
    record.set_data(data);
    const std::string bytes = record.SerializeAsString();
    return ByteVector(bytes.begin(), bytes.end());
}

// Takes the own node out of the network for the length of a scope.
class OwnNodeAway {
public:
    OwnNodeAway() { EXPECT_EQ(VpnNetwork::Get().Tool({"remove", NodeId(VpnNetwork::kSelf)}), 0); }
    ~OwnNodeAway() { Restore(); }
    void Restore()
    {
        // A test may restore the node early, and the destructor calls this again. The flag makes
        // the second call do nothing, so the node is added once.
        if (restored_) return;
        restored_ = true;
        EXPECT_EQ(VpnNetwork::Get().Tool({"add", NodeId(VpnNetwork::kSelf) + "=Self node"}), 0);
    }

private:
    bool restored_ = false;
};

// Fixture that resets the shared library counters before each test and checks the balance of
// buffers after it.
class ProviderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        VpnNetwork::Get().SetState(true, true);
        tap_.Table();
        tap_.Reset();
    }
    void TearDown() override
    {
        EXPECT_EQ(tap_.Live(), 0u) << "library buffers not given back";
        EXPECT_EQ(tap_.badFrees, 0) << "library buffers given back twice";
    }

    EncryptionTap& tap_ = EncryptionTap::Get();
    cvtest::TempDir dir_{"provider"};
};

TEST(ProviderFactoryTest, OnlyVersionOneHasAProvider)
{
    // The network has to be up before the factory is used, because the shared provider asks for
    // the own node when it is made.
    VpnNetwork::Get();
    cv::EncryptionProviderFactory factory;
    EXPECT_EQ(factory.GetDefaultProviderType(), 1u);
    EXPECT_EQ(factory.CreateProvider(0), nullptr);
    EXPECT_EQ(factory.CreateProvider(2), nullptr);
    EXPECT_EQ(factory.CreateProvider(0xFFFFFFFF), nullptr);
    const auto provider = factory.CreateProvider(1);
    ASSERT_NE(provider, nullptr);
    EXPECT_EQ(provider, factory.GetDefaultProvider()) << "one process-wide provider";
    EXPECT_STREQ(provider->GetName(), "Encryption Api v1");
    EXPECT_STREQ(provider->GetErrorMessage(0x10003), "");
    // The process-wide provider learned the own node when it was made.
    EXPECT_EQ(static_cast<EncryptionApiProvider*>(provider.get())->GetOwnNodeId(), VpnNetwork::kSelf);
}

TEST_F(ProviderTest, TextRoundTripsRecordTheOwnNode)
{
    // Covers a single byte, plain ASCII, embedded NULs, which a length taken from a C string would
    // cut at "with", multi-byte UTF-8 and a text of 1 MiB.
    const std::string texts[] = {
        "x",
        "Hello, world",
        std::string("with\0nul\0bytes", 14),
        "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82",
        std::string(1 << 20, 'a'),
    };
    EncryptionApiProvider provider(tap_.Table(), VpnNetwork::kSelf);
    for (const std::string& text : texts) {
        SCOPED_TRACE(text.substr(0, 16));
        // Restarts the counters for each text, so the numbers of releases below hold per round
        // trip.
        tap_.Reset();
        ByteVector cipher;
        ByteVector cryptData;
        const ProviderResult enc = provider.EncryptText(text, cipher, cryptData);
        ASSERT_EQ(enc.status, cv::Success);
        EXPECT_EQ(enc.code, 0u);
        // The cipher keeps the length: one byte of it equals its plain byte once in 256 keys.
        if (text.size() >= 8) EXPECT_NE(std::string(cipher.begin(), cipher.end()), text);
        const corvane_api::CryptDataV1 record = ParseV1(cryptData);
        EXPECT_EQ(record.node_id(), VpnNetwork::kSelf);
        EXPECT_EQ(tap_.frees, 2) << "both buffers given back";

        // Old content shows that the result replaces the string and is not appended to it.
        std::string plain = "stale";
        const ProviderResult dec = provider.DecryptText(cipher, plain, cryptData);
        ASSERT_EQ(dec.status, cv::Success);
        EXPECT_EQ(plain, text);
        // Two from the encryption and one more for the decrypted text.
        EXPECT_EQ(tap_.frees, 3);
        EXPECT_EQ(tap_.Live(), 0u);
    }
}

TEST_F(ProviderTest, FileRoundTripsRecordTheOwnNode)
{
    // The last size, 1048579, is just past 1 MiB, so a file handled in blocks of a power of two
    // ends in a short block of 3 bytes.
    const size_t sizes[] = {1, 4096, (1 << 20) + 3};
    EncryptionApiProvider provider(tap_.Table(), VpnNetwork::kSelf);
    for (size_t size : sizes) {
        SCOPED_TRACE(size);
        std::string content(size, '\0');
        // The pattern repeats every 23 bytes, which does not line up with blocks of a power of
        // two, so swapped or repeated blocks would show.
        for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>('a' + i % 23);
        const auto path = dir_ / "file.bin";
        cvtest::WriteFile(path, content);
        tap_.Reset();
        ByteVector cryptData;
        ASSERT_EQ(provider.EncryptFile(path.string(), cryptData).status, cv::Success);
        if (size >= 8) EXPECT_NE(cvtest::ReadFile(path), content); // a one-byte cipher may equal its plain byte
        EXPECT_EQ(ParseV1(cryptData).node_id(), VpnNetwork::kSelf);
        EXPECT_EQ(tap_.frees, 1);
        ASSERT_EQ(provider.DecryptFile(path.string(), cryptData).status, cv::Success);
        EXPECT_EQ(cvtest::ReadFile(path), content);
        EXPECT_EQ(tap_.frees, 1) << "file decryption hands out no buffer";
    }
}

// The library reports success but one of its two buffers is missing. The provider has to treat
// this as an error of its own, with code 0, and still release the buffer it did receive.
TEST_F(ProviderTest, EncryptTextWithOneBufferMissingFails)
{
    const struct {
        EncryptionTap::Drop drop;
        const char* line;
    } cases[] = {
        {EncryptionTap::Drop::Cipher, "Failed to get destination blob"},
        {EncryptionTap::Drop::CryptData, "Failed to get encryption data"},
    };
    EncryptionApiProvider provider(tap_.Table(), VpnNetwork::kSelf);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // Resets the counters and selects the buffer to be withheld from the next encryption.
        tap_.Reset(c.drop);
        LogTail log;
        ByteVector cipher{1, 2, 3};
        ByteVector cryptData{4, 5};
        const ProviderResult result = provider.EncryptText("secret", cipher, cryptData);
        EXPECT_EQ(result.status, cv::ProviderError);
        EXPECT_EQ(result.code, 0u);
        EXPECT_EQ(cipher, (ByteVector{1, 2, 3})) << "out arguments untouched";
        EXPECT_EQ(cryptData, (ByteVector{4, 5}));
        EXPECT_EQ(tap_.Live(), 0u) << "the buffer that came back is released";
        // Two releases, one of them null: both pointers are given back without regard to which one
        // is missing.
        EXPECT_EQ(tap_.frees, 2);
        EXPECT_EQ(tap_.nullFrees, 1);
        EXPECT_EQ(log.CountExact("ERROR", c.line), 1u);
    }
    // Encrypting a file returns only crypt data, so that is the only buffer that can be missing.
    // The out vector keeps its old value here too.
    tap_.Reset(EncryptionTap::Drop::CryptData);
    LogTail log;
    ByteVector fileData{9};
    const auto path = dir_ / "f";
    cvtest::WriteFile(path, "content");
    EXPECT_EQ(provider.EncryptFile(path.string(), fileData).status, cv::ProviderError);
    EXPECT_EQ(fileData, ByteVector{9});
    EXPECT_EQ(log.CountExact("ERROR", "Failed to get encryption data"), 1u);
}

TEST_F(ProviderTest, UnparseableCryptDataNeverReachesTheLibrary)
{
    EncryptionApiProvider provider(tap_.Table(), VpnNetwork::kSelf);
    // An unfinished varint, which cannot be parsed as a record.
    const ByteVector garbage{0xFF, 0xFF, 0xFF};
    LogTail log;
    std::string text = "untouched";
    const ProviderResult textResult = provider.DecryptText(ByteVector{1, 2, 3}, text, garbage);
    EXPECT_EQ(textResult.status, cv::CryptDataError);
    EXPECT_EQ(textResult.code, 0u);
    EXPECT_EQ(text, "untouched");
    EXPECT_EQ(tap_.nullFrees, 1) << "the text buffer, null, is still given back once";
    EXPECT_EQ(tap_.frees, 1);

    const auto path = dir_ / "f";
    cvtest::WriteFile(path, "content");
    const ProviderResult fileResult = provider.DecryptFile(path.string(), garbage);
    EXPECT_EQ(fileResult.status, cv::CryptDataError);
    EXPECT_EQ(cvtest::ReadFile(path), "content");
    // Parsing comes before the library call for text and for files, which is also why the file
    // above kept its contents.
    EXPECT_EQ(tap_.libraryCalls, 0);
    EXPECT_EQ(log.CountExact("ERROR", "Failed to parse provider crypt data from array for decryption of message"), 1u);
    EXPECT_EQ(log.CountExact("ERROR", "Failed to parse provider crypt data from array for decryption of file"), 1u);
}

// Here the crypt data parses and the library itself refuses, so the status is ProviderError with a
// code other than 0. That code must also appear in the log line.
TEST_F(ProviderTest, LibraryFailuresAreProviderErrors)
{
    EncryptionApiProvider provider(tap_.Table(), VpnNetwork::kSelf);
    ByteVector cipher;
    ByteVector cryptData;
    ASSERT_EQ(provider.EncryptText("the letter body", cipher, cryptData).status, cv::Success);
    const corvane_api::CryptDataV1 record = ParseV1(cryptData);

    ByteVector tampered = cipher;
    // Flips a single bit in the middle of the cipher; its length and the crypt data stay valid.
    tampered[tampered.size() / 2] ^= 0x01;
    // The same data as in the good record, but recorded under the peer's node id, so only the node
    // differs.
    const ByteVector otherNode = SerializeV1(VpnNetwork::kPeer, record.data());
    const ByteVector emptyRecord; // valid: node 0 and no data
    const struct {
        const char* name;
        ByteVector cipher;
        ByteVector cryptData;
    } cases[] = {
        {"tampered cipher", tampered, cryptData},
        {"crypt data of another node", cipher, otherNode},
        {"empty crypt data", cipher, emptyRecord},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tap_.Reset();
        LogTail log;
        std::string text = "untouched";
        const ProviderResult result = provider.DecryptText(c.cipher, text, c.cryptData);
        EXPECT_EQ(result.status, cv::ProviderError);
        EXPECT_NE(result.code, 0u);
        EXPECT_EQ(text, "untouched");
        // One call shows that the refusal came from the library and not from an earlier check in
        // the provider.
        EXPECT_EQ(tap_.libraryCalls, 1);
        EXPECT_EQ(log.Count("ERROR", "Failed to decrypt text, code: " + std::to_string(result.code) + ", message: '"),
                  1u);
    }

    LogTail log;
    ByteVector fileData{7};
    const std::string missing = (dir_ / "missing").string();
    const ProviderResult encFile = provider.EncryptFile(missing, fileData);
    EXPECT_EQ(encFile.status, cv::ProviderError);
    EXPECT_NE(encFile.code, 0u);
    EXPECT_EQ(fileData, ByteVector{7});
    EXPECT_EQ(log.Count("ERROR", "Failed to encrypt file '" + missing + "', code: " + std::to_string(encFile.code) +
                                     ", messages: '"),
              1u);
    // The record is well formed, so parsing passes and the missing file is what makes the call
    // fail.
    const ProviderResult decFile = provider.DecryptFile(missing, SerializeV1(VpnNetwork::kSelf, record.data()));
    EXPECT_EQ(decFile.status, cv::ProviderError);
    EXPECT_EQ(log.Count("ERROR", "Failed to decrypt file '" + missing + "', code: "), 1u);
}

TEST_F(ProviderTest, UnknownOwnNodeRefusesEncryptionUntilItIsKnown)
{
    // Built without a node id, so the provider must find out the own node itself, through
    // InitSelfId or at the time of an encryption.
    EncryptionApiProvider provider(tap_.Table());
    const auto path = dir_ / "f";
    cvtest::WriteFile(path, "content");
    {
        OwnNodeAway away;
        LogTail log;
        provider.InitSelfId();
        EXPECT_EQ(provider.GetOwnNodeId(), 0u);
        ByteVector cipher{1};
        ByteVector cryptData{2};
        const ProviderResult text = provider.EncryptText("secret", cipher, cryptData);
        EXPECT_EQ(text.status, cv::ProviderError);
        EXPECT_EQ(text.code, 0u);
        EXPECT_EQ(cipher, ByteVector{1});
        EXPECT_EQ(cryptData, ByteVector{2});
        EXPECT_EQ(provider.EncryptFile(path.string(), cryptData).status, cv::ProviderError);
        EXPECT_EQ(cvtest::ReadFile(path), "content");
        EXPECT_EQ(tap_.libraryCalls, 0) << "nothing is encrypted under node 0";
        // One line from InitSelfId, one from EncryptText and one from EncryptFile.
        EXPECT_EQ(log.CountExact("ERROR", "Failed to get self contact"), 3u) << "asked again at every encryption";

        // The same provider object recovers without a new InitSelfId call: the next encryption
        // asks for the node again, finds it, records it in the crypt data and keeps it.
        away.Restore();
        ASSERT_EQ(provider.EncryptText("secret", cipher, cryptData).status, cv::Success);
        EXPECT_EQ(ParseV1(cryptData).node_id(), VpnNetwork::kSelf);
        EXPECT_EQ(provider.GetOwnNodeId(), VpnNetwork::kSelf);
    }
}

} // namespace
