// What the VPN library hands the transport when another node sends damaged or
// hostile content: the input is an envelope's payload (mode byte first: bit 0
// receipt, else letter), framed validly and left in the own node's inbox; the
// transport takes it in through the real library into a real mail store.
#include <openssl/evp.h>

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "core/encryption_manager.h"
#include "core/encryption_provider.h"
#include "core/time_skew_guard.h"
#include "core/zarn_transport.h"
#include "fuzz_util.h"
#include "store/storage.h"
#include "vpnsim/envelope.h"
#include "vpnsim/network.h"
#include "vpnsim/vpn_api.h"

extern "C" OrvkCorvaneApi* GetCorvaneApi();
extern "C" int32_t GetCorvaneApiVersion();

namespace {

namespace fs = std::filesystem;
using cv::fuzz::Fail;

constexpr uint32_t kOwnNode = 0x0A000001;
constexpr uint32_t kPeerNode = 0x0A000002;

std::string Frame(bool receipt, const std::string& payload)
{
    std::string out("VPNSIMEV", 8);
    out.push_back(static_cast<char>(cv::vpnsim::kEnvelopeVersion & 0xFF));
    out.push_back(static_cast<char>(cv::vpnsim::kEnvelopeVersion >> 8));
    out.push_back(receipt ? 1 : 0);
    out.append(5, '\0');
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(static_cast<uint64_t>(payload.size()) >> (8 * i)));
    out += payload;
    unsigned char digest[32];
    unsigned int length = 0;
    if (EVP_Digest(out.data(), out.size(), digest, &length, EVP_sha256(), nullptr) != 1) Fail("sha256");
    out.append(reinterpret_cast<const char*>(digest), sizeof digest);
    return out;
}

struct Node {
    fs::path inbox;
    std::shared_ptr<cv::Storage> storage;
    std::shared_ptr<cv::ZarnTransport> transport;

    Node()
    {
        // The transport's threads register with the time-skew registry; made
        // first, it outlives this static node at exit.
        std::condition_variable probe;
        cv::TimeSkewGuard::RegisterConditionVariable(&probe);
        cv::TimeSkewGuard::UnregisterConditionVariable(&probe);
        const fs::path run = cv::fuzz::RunDir::Path();
        const fs::path net = run / "net";
        if (!cv::vpnsim::CreateNetwork(net.string(), {{kOwnNode, "One", true, true}, {kPeerNode, "Two", true, true}},
                                       nullptr)) {
            Fail("network");
        }
        ::setenv("CORVANE_VPN_NETWORK", net.c_str(), 1);
        ::setenv("CORVANE_VPN_NODE", cv::vpnsim::FormatNodeId(kOwnNode).c_str(), 1);
        inbox = cv::vpnsim::InboxDir(net.string(), kOwnNode);
        auto manager = std::make_shared<cv::EncryptionManager>(std::make_shared<cv::EncryptionProviderFactory>());
        storage = cv::CreateDbStorage((run / "work").string(), manager);
        // Without a subscriber the transport's own receiving thread stays idle, so
        // this thread alone takes envelopes in.
        transport = std::make_shared<cv::ZarnTransport>(GetCorvaneApi(), GetCorvaneApiVersion(), std::chrono::hours(1),
                                                        storage, manager);
        transport->Resume();
    }
};

bool InboxEmpty(const fs::path& inbox)
{
    return fs::is_empty(inbox);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    static Node node;
    const bool receipt = (data[0] & 1) != 0;
    const std::string envelope = Frame(receipt, std::string(reinterpret_cast<const char*>(data + 1), size - 1));
    const std::string name = std::string(receipt ? "R" : "L") + "0000000000000001-0A000002-0A000001-00000001";
    {
        FILE* f = std::fopen((node.inbox / name).c_str(), "wb");
        if (f == nullptr || std::fwrite(envelope.data(), 1, envelope.size(), f) != envelope.size() ||
            std::fclose(f) != 0) {
            Fail("write envelope");
        }
    }
    if (receipt) {
        const auto receipts = node.transport->GetNewIncomingReceipts();
        if (receipts.size() > 1) Fail("one envelope gave several receipts");
    } else {
        cv::vpnsim::LetterEnvelope decoded;
        const bool valid = cv::vpnsim::DecodeLetter(envelope, &decoded) == cv::vpnsim::DecodeStatus::kOk;
        const auto letters = node.transport->GetNewIncomingLetters();
        if (letters.size() > 1) Fail("one envelope gave several letters");
        if (!valid && !letters.empty()) Fail("a corrupt envelope gave a letter");
        for (const auto& letter : letters) {
            if (letter->GetAttachmentIds().size() != decoded.attachments.size()) Fail("attachments lost");
            if (letter->GetReceivers().size() != decoded.receivers.size()) Fail("receivers lost");
            for (const uint32_t id : letter->GetAttachmentIds()) node.storage->RemoveAttachment(id);
        }
    }
    // Taken in or refused, an envelope never stays to be read again.
    if (!InboxEmpty(node.inbox)) Fail("envelope left in the inbox");
    return 0;
}
