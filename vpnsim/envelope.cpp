/*
 * Turns letters and receipts into framed byte strings and back. An encoder writes its fields with
 * Writer, and Seal adds a header in front and a SHA-256 digest behind. Decode runs the other way:
 * Open checks the frame, then a function for the record type takes the fields from a Reader. The
 * payload carries no field names or tags, so encoder and decoder must agree exactly on order and
 * widths.
 */
#include "vpnsim/envelope.h"

#include <openssl/evp.h>

#include <cstring>
#include <utility>

namespace cv::vpnsim {
namespace {

constexpr char kMagic[8] = {'V', 'P', 'N', 'S', 'I', 'M', 'E', 'V'};
// 8 bytes magic, 2 version, 1 kind, 5 zero and 8 payload length make 24.
constexpr size_t kHeaderSize = 24;
constexpr size_t kDigestSize = 32;
constexpr uint8_t kKindLetter = 0;
constexpr uint8_t kKindReceipt = 1;

// Integers are written byte by byte, lowest first, so the result does not depend on the host's
// byte order: U32(0x01020304) gives 04 03 02 01.
class Writer {
public:
    void U8(uint8_t v) { out_.push_back(static_cast<char>(v)); }
    void U32(uint32_t v)
    {
        for (int i = 0; i < 4; ++i) U8(static_cast<uint8_t>(v >> (8 * i)));
    }
    void U64(uint64_t v)
    {
        for (int i = 0; i < 8; ++i) U8(static_cast<uint8_t>(v >> (8 * i)));
    }
    void I32(int32_t v) { U32(static_cast<uint32_t>(v)); }
    void I64(int64_t v) { U64(static_cast<uint64_t>(v)); }
    // A 4-byte length and then the bytes: "ab" becomes 02 00 00 00 61 62. Blob does the same with
    // an 8-byte length.
    void Text(const std::string& s)
    {
        U32(static_cast<uint32_t>(s.size()));
        out_ += s;
    }
    void Blob(const std::string& s)
    {
        U64(s.size());
        out_ += s;
    }
    std::string& Out() { return out_; }

private:
    std::string out_;
};

// Every read checks the remaining length; a failed read poisons the reader.
class Reader {
public:
    // Keeps the pointer without copying, so the data must outlive the reader.
    Reader(const char* data, size_t size) : data_(data), size_(size) {}
    bool Ok() const { return ok_; }
    bool AtEnd() const { return ok_ && pos_ == size_; }
    // pos_ does not pass size_, because Need comes before every advance; the subtraction therefore
    // cannot wrap.
    size_t Remaining() const { return size_ - pos_; }

    // A failed read yields 0, and so do those after it, so a decoder can read a run of fields and
    // check once at the end.
    uint8_t U8() { return Need(1) ? static_cast<uint8_t>(data_[pos_++]) : 0; }
    uint32_t U32()
    {
        uint32_t v = 0;
        if (!Need(4)) return 0;
        // The cast to uint8_t comes first because char may be signed: byte 0x80 would otherwise
        // widen to 0xFFFFFF80 and spoil the higher bytes.
        for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<uint8_t>(data_[pos_++])) << (8 * i);
        return v;
    }
    uint64_t U64()
    {
        uint64_t v = 0;
        if (!Need(8)) return 0;
        for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(static_cast<uint8_t>(data_[pos_++])) << (8 * i);
        return v;
    }
    int32_t I32() { return static_cast<int32_t>(U32()); }
    int64_t I64() { return static_cast<int64_t>(U64()); }
    std::string Text() { return Bytes(U32(), true); }
    std::string Blob() { return Bytes(U64(), false); }

private:
    bool Need(uint64_t n)
    {
        // Compares with what is left instead of adding n to pos_, since a 64-bit length from the
        // data could overflow the sum. ok_ is not set back to true.
        if (!ok_ || n > size_ - pos_) ok_ = false;
        return ok_;
    }
    std::string Bytes(uint64_t n, bool text)
    {
        if (!Need(n)) return {};
        std::string s(data_ + pos_, static_cast<size_t>(n));
        pos_ += static_cast<size_t>(n);
        // Blobs skip this check and may hold any bytes.
        if (text && s.find('\0') != std::string::npos) ok_ = false; // texts travel as C strings
        return s;
    }

    const char* data_;
    size_t size_;
    size_t pos_ = 0;
    bool ok_ = true;
};

bool Sha256(const char* data, size_t size, unsigned char* digest)
{
    unsigned int length = 0;
    return EVP_Digest(data, size, digest, &length, EVP_sha256(), nullptr) == 1 && length == kDigestSize;
}

// Returns an empty string if hashing fails. The digest covers the header as well as the payload.
std::string Seal(uint8_t kind, const std::string& payload)
{
    Writer w;
    w.Out().append(kMagic, sizeof kMagic);
    w.U8(static_cast<uint8_t>(kEnvelopeVersion & 0xFF));
    w.U8(static_cast<uint8_t>(kEnvelopeVersion >> 8));
    w.U8(kind);
    // The zero bytes put the length field at offset 16.
    for (int i = 0; i < 5; ++i) w.U8(0);
    w.U64(payload.size());
    w.Out() += payload;
    unsigned char digest[kDigestSize];
    if (!Sha256(w.Out().data(), w.Out().size(), digest)) return {};
    w.Out().append(reinterpret_cast<char*>(digest), sizeof digest);
    return std::move(w.Out());
}

// Checks the frame; on success `payload` points into `data`.
DecodeStatus Open(const std::string& data, uint8_t kind, const char** payload, size_t* payload_size)
{
    // The smallest frame is 24 + 32 = 56 bytes. Checking this first keeps the subtraction in the
    // length check below from wrapping.
    if (data.size() < kHeaderSize + kDigestSize || std::memcmp(data.data(), kMagic, sizeof kMagic) != 0) {
        return DecodeStatus::kCorrupt;
    }
    Reader header(data.data() + sizeof kMagic, kHeaderSize - sizeof kMagic);
    // The two version bytes are read in separate statements, because the order of two calls within
    // one expression is not fixed.
    uint16_t version = header.U8();
    version = static_cast<uint16_t>(version | header.U8() << 8);
    uint8_t actual_kind = header.U8();
    for (int i = 0; i < 5; ++i) header.U8();
    uint64_t length = header.U64();
    // The length must match exactly, so both a cut frame and one with extra bytes are refused. It
    // also bounds `length` for the hashing that follows.
    if (length != data.size() - kHeaderSize - kDigestSize) return DecodeStatus::kCorrupt;
    unsigned char digest[kDigestSize];
    if (!Sha256(data.data(), kHeaderSize + length, digest) ||
        std::memcmp(digest, data.data() + kHeaderSize + length, kDigestSize) != 0) {
        return DecodeStatus::kCorrupt;
    }
    // Tested after the digest, so this status means an intact frame of another version and not a
    // damaged one. That holds for versions that keep this header and digest layout.
    if (version != kEnvelopeVersion) return DecodeStatus::kUnsupportedVersion;
    if (actual_kind != kind) return DecodeStatus::kWrongKind;
    *payload = data.data() + kHeaderSize;
    *payload_size = static_cast<size_t>(length);
    return DecodeStatus::kOk;
}

// Reads the payload of a checked frame into a fresh record; the caller's record
// is replaced only when the payload was read whole, to its last byte.
template <typename Envelope, typename ReadPayload>
DecodeStatus Decode(const std::string& data, uint8_t kind, Envelope* result, ReadPayload read)
{
    const char* payload = nullptr;
    size_t size = 0;
    if (auto status = Open(data, kind, &payload, &size); status != DecodeStatus::kOk) return status;
    Reader r(payload, size);
    Envelope out;
    // AtEnd is also false after a failed read, so a reader function may return true without
    // checking its last fields.
    if (!read(r, out) || !r.AtEnd()) return DecodeStatus::kCorrupt;
    *result = std::move(out);
    return DecodeStatus::kOk;
}

} // namespace

std::string EncodeLetter(const LetterEnvelope& letter)
{
    Writer w;
    w.U32(letter.sender);
    w.U32(letter.receiver);
    // The count goes ahead of the entries so that the decoder can size its list before reading
    // them.
    w.U32(static_cast<uint32_t>(letter.receivers.size()));
    for (const auto& r : letter.receivers) {
        w.U32(r.id);
        w.I32(r.kind);
    }
    w.Text(letter.reg_number);
    w.Text(letter.subject);
    w.Text(letter.message);
    w.I64(letter.created);
    w.I64(letter.sent);
    w.U32(static_cast<uint32_t>(letter.attachments.size()));
    for (const auto& a : letter.attachments) {
        w.Text(a.name);
        w.Blob(a.contents);
    }
    return Seal(kKindLetter, w.Out());
}

std::string EncodeReceipt(const ReceiptEnvelope& receipt)
{
    Writer w;
    w.U32(receipt.sender);
    w.U32(receipt.receiver);
    // This kind belongs to the receipt itself and is separate from the frame kind that Seal
    // writes.
    w.U8(receipt.kind);
    // Written as text, so DecodeReceipt refuses a value with a zero byte in it.
    w.Text(receipt.letter_envelope);
    w.I64(receipt.date);
    return Seal(kKindReceipt, w.Out());
}

DecodeStatus DecodeLetter(const std::string& data, LetterEnvelope* letter)
{
    return Decode(data, kKindLetter, letter, [](Reader& r, LetterEnvelope& out) {
        out.sender = r.U32();
        out.receiver = r.U32();
        uint32_t receivers = r.U32();
        // A receiver takes 8 bytes, 4 for the id and 4 for the kind. With 20 bytes left at most 2
        // fit, so a count of 3 is refused here, before resize could allocate memory for a false
        // count.
        if (!r.Ok() || receivers > r.Remaining() / 8) return false;
        out.receivers.resize(receivers);
        for (auto& receiver : out.receivers) {
            receiver.id = r.U32();
            receiver.kind = r.I32();
        }
        out.reg_number = r.Text();
        out.subject = r.Text();
        out.message = r.Text();
        out.created = r.I64();
        out.sent = r.I64();
        uint32_t attachments = r.U32();
        // An attachment takes at least 12 bytes: a 4-byte name length and an 8-byte contents
        // length, both of which may be zero.
        if (!r.Ok() || attachments > r.Remaining() / 12) return false;
        out.attachments.resize(attachments);
        for (auto& attachment : out.attachments) {
            attachment.name = r.Text();
            attachment.contents = r.Blob();
        }
        return true;
    });
}

DecodeStatus DecodeReceipt(const std::string& data, ReceiptEnvelope* receipt)
{
    // There are no counted lists here, so nothing is checked midway; short or bad fields are
    // caught by the AtEnd test in Decode.
    return Decode(data, kKindReceipt, receipt, [](Reader& r, ReceiptEnvelope& out) {
        out.sender = r.U32();
        out.receiver = r.U32();
        out.kind = r.U8();
        out.letter_envelope = r.Text();
        out.date = r.I64();
        return true;
    });
}

} // namespace cv::vpnsim
