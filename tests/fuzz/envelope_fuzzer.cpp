// Envelope files as another node could leave them in the inbox: decoded
// directly, and unpacked through the library's mail table.
//
// Input: one mode byte, then the bytes. Mode bit 0: receipt (else letter);
// bit 1: the bytes are a payload that gets a valid frame (header and digest),
// so that the payload parser is reached past the digest check; bit 2: unpack
// through the library instead of decoding directly.
#include <openssl/evp.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

#include "fuzz_util.h"
#include "vpnsim/envelope.h"
#include "vpnsim/network.h"
#include "vpnsim/vpn_api.h"

// Feeds one input to the envelope code and aborts through Fail when a result breaks a rule. The
// first byte selects the route: Frame may first wrap the rest into a complete envelope, then the
// bytes go either to Decode, which tries both decoders and re-encodes what was accepted, or to
// Unpack, which stores them as an inbox file and reads them through the library's function table.
// The simulated network behind Unpack is built once, on its first call, and reused by later
// inputs.
extern "C" OrvkCorvaneApi* GetCorvaneApi();

namespace {

namespace fs = std::filesystem;
using cv::fuzz::Fail;
using namespace cv::vpnsim;

constexpr uint32_t kOwnNode = 0x0A000001;
// 8 bytes of magic, 2 of version, 1 of kind, 5 zero bytes and 8 of payload length, as Frame writes
// them.
constexpr size_t kHeaderSize = 24;
constexpr size_t kDigestSize = 32;

std::string Frame(bool receipt, const std::string& payload)
{
    std::string out("VPNSIMEV", 8);
    out.push_back(static_cast<char>(kEnvelopeVersion & 0xFF));
    out.push_back(static_cast<char>(kEnvelopeVersion >> 8));
    out.push_back(receipt ? 1 : 0);
    out.append(5, '\0');
    // Length goes low byte first: a payload of 300 bytes (0x12C) gives 2C 01 and six zeros. The
    // 64-bit cast keeps the shift by 56 defined.
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(static_cast<uint64_t>(payload.size()) >> (8 * i)));
    out += payload;
    unsigned char digest[kDigestSize];
    unsigned int length = 0;
    // The digest covers header and payload, so it is taken before being appended itself.
    if (EVP_Digest(out.data(), out.size(), digest, &length, EVP_sha256(), nullptr) != 1) Fail("sha256");
    out.append(reinterpret_cast<const char*>(digest), kDigestSize);
    return out;
}

// Needs at least header plus digest (56 bytes), otherwise the length subtraction wraps; Decode
// passes only accepted data or encoder output.
std::string PayloadOf(const std::string& envelope)
{
    return envelope.substr(kHeaderSize, envelope.size() - kHeaderSize - kDigestSize);
}

// A decoded envelope encodes back to the very payload it came from.
void Decode(const std::string& data)
{
    LetterEnvelope letter;
    ReceiptEnvelope receipt;
    const DecodeStatus asLetter = DecodeLetter(data, &letter);
    const DecodeStatus asReceipt = DecodeReceipt(data, &receipt);
    if (asLetter == DecodeStatus::kOk && asReceipt == DecodeStatus::kOk) Fail("decoded as both kinds");
    if (asLetter == DecodeStatus::kOk && PayloadOf(EncodeLetter(letter)) != PayloadOf(data)) {
        Fail("letter does not encode back to its payload");
    }
    if (asReceipt == DecodeStatus::kOk && PayloadOf(EncodeReceipt(receipt)) != PayloadOf(data)) {
        Fail("receipt does not encode back to its payload");
    }
}

struct Inbox {
    fs::path inbox;
    fs::path unpacked;
    OrvkCorvaneApi* api = nullptr;

    // The variables are set before the API table is requested, so the library can already find the
    // network and its own node.
    Inbox()
    {
        const fs::path net = cv::fuzz::RunDir::Path() / "net";
        if (!CreateNetwork(net.string(), {{kOwnNode, "One", true, true}, {0x0A000002, "Two", true, true}}, nullptr)) {
            Fail("network");
        }
        ::setenv("CORVANE_VPN_NETWORK", net.c_str(), 1);
        ::setenv("CORVANE_VPN_NODE", FormatNodeId(kOwnNode).c_str(), 1);
        inbox = InboxDir(net.string(), kOwnNode);
        unpacked = cv::fuzz::RunDir::Path() / "unpacked";
        api = GetCorvaneApi();
    }
};

void Unpack(bool receipt, const std::string& data)
{
    static Inbox box;
    // The name is fixed, so each input reuses one file; its middle fields are the hex ids of the
    // two nodes created in Inbox.
    const std::string name = std::string(receipt ? "R" : "L") + "0000000000000001-0A000002-0A000001-00000001";
    const fs::path file = box.inbox / name;
    {
        FILE* f = std::fopen(file.c_str(), "wb");
        if (f == nullptr || std::fwrite(data.data(), 1, data.size(), f) != data.size() || std::fclose(f) != 0) {
            Fail("write envelope");
        }
    }
    if (receipt) {
        ReceiptData* out = nullptr;
        const CorvaneApiReturnCode rc = box.api->UnpackReceiptEnvelope(name.c_str(), &out);
        if ((rc.code == kVpnOk) != (out != nullptr)) Fail("receipt result and record disagree");
        if (out != nullptr && std::strlen(out->letter_envelope) >= data.size()) Fail("receipt text too long");
        box.api->FreeReceipt(out);
    } else {
        LetterData* out = nullptr;
        const CorvaneApiReturnCode rc = box.api->UnpackLetterEnvelope(name.c_str(), box.unpacked.c_str(), &out);
        if ((rc.code == kVpnOk) != (out != nullptr)) Fail("letter result and record disagree");
        if (out != nullptr) {
            // Every record field is read, so that the sanitizer sees a bad one.
            size_t total = std::strlen(out->reg_number) + std::strlen(out->subject) + std::strlen(out->message);
            // Adding only the low bit reads each id yet raises the total by at most 1 per
            // receiver, which the limit below allows for: 100 bytes with 3 receivers must stay
            // under 103.
            for (uint64_t i = 0; i < out->receiver_count; ++i) total += out->receiver_ids[i] & 1;
            for (uint64_t i = 0; i < out->attachment_count; ++i) {
                const fs::path path(out->attachment_paths[i]);
                // The comparison is purely textual, so "unpacked/../x" fails as well: its parent
                // is "unpacked/..".
                if (path.parent_path() != box.unpacked) Fail("attachment written outside the output directory");
                total += std::strlen(out->attachment_names[i]);
                if (!fs::is_regular_file(path)) Fail("attachment file missing");
            }
            if (total >= data.size() + out->receiver_count) Fail("letter texts longer than the envelope");
            box.api->FreeLetter(out);
        }
        std::error_code ec;
        // Clears attachments so that the next input cannot pass the file check on leftovers.
        fs::remove_all(box.unpacked, ec);
    }
    // Removal must succeed even when unpacking refused the envelope.
    if (box.api->RemoveEnvelope(name.c_str()).code != kVpnOk) Fail("remove envelope");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    const uint8_t mode = data[0];
    const bool receipt = (mode & 1) != 0;
    std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    // Without this bit the kind byte comes from the input and may contradict the name prefix
    // chosen in Unpack.
    if ((mode & 2) != 0) bytes = Frame(receipt, bytes);
    if ((mode & 4) != 0) {
        Unpack(receipt, bytes);
    } else {
        Decode(bytes);
    }
    return 0;
}
