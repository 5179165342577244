// Envelope files of the simulated VPN.
//
//   offset 0   8 bytes  magic "VPNSIMEV"
//          8   u16      format version (1)
//         10   u8       kind: 0 letter, 1 receipt
//         11   5 bytes  zero
//         16   u64      payload length N
//         24   N bytes  payload (below)
//      24+N   32 bytes  SHA-256 of everything before it
// Integers little-endian; a text is a u32 length and its bytes (no NUL); file
// contents are a u64 length and the bytes.
//   letter:  sender u32, receiver u32 (the envelope's addressee), receiver count
//            u32 and per receiver id u32 + kind i32, registration number, subject,
//            message, created i64, sent i64, attachment count u32 and per
//            attachment name + contents
//   receipt: sender u32, receiver u32, kind u8, letter envelope name, date i64
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace cv::vpnsim {

constexpr uint16_t kEnvelopeVersion = 1;

struct EnvelopeReceiver {
    uint32_t id = 0;
    int32_t kind = 0;
};

struct EnvelopeAttachment {
    std::string name;
    std::string contents;
};

struct LetterEnvelope {
    uint32_t sender = 0;
    uint32_t receiver = 0;
    std::vector<EnvelopeReceiver> receivers;
    std::string reg_number;
    std::string subject;
    std::string message;
    int64_t created = 0;
    int64_t sent = 0;
    std::vector<EnvelopeAttachment> attachments;
};

struct ReceiptEnvelope {
    uint32_t sender = 0;
    uint32_t receiver = 0;
    uint8_t kind = 0;
    std::string letter_envelope;
    int64_t date = 0;
};

enum class DecodeStatus { kOk, kCorrupt, kUnsupportedVersion, kWrongKind };

std::string EncodeLetter(const LetterEnvelope& letter);
std::string EncodeReceipt(const ReceiptEnvelope& receipt);
DecodeStatus DecodeLetter(const std::string& data, LetterEnvelope* letter);
DecodeStatus DecodeReceipt(const std::string& data, ReceiptEnvelope* receipt);

} // namespace cv::vpnsim
