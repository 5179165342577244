// The envelope format on its own: every damage is caught, none crashes.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "vpnsim/envelope.h"

namespace {

using cv::vpnsim::DecodeStatus;

// Builds, breaks and decodes envelopes in memory, with no files or network involved. One sample
// letter feeds the three tests: it is encoded and decoded back, cut or changed with its old digest
// left in place, and changed with a fresh digest. The old digest shows that damage is noticed,
// while the fresh one lets a bad body through to the parser behind it. A decode that reports
// corruption must leave the caller's output object as it was.
cv::vpnsim::LetterEnvelope SampleLetter()
{
    cv::vpnsim::LetterEnvelope letter;
    letter.sender = 0x0A000001;
    letter.receiver = 0x0A000002;
    letter.receivers = {{0x0A000002, 0}, {0x0A000003, 1}};
    letter.reg_number = "\xB9 1";
    letter.subject = "\xCF\xF0\xE8\xE2\xE5\xF2";
    letter.message = "text";
    // A negative time shows that the field keeps its sign through encoding.
    letter.created = -5;
    letter.sent = 1700000000;
    // The explicit length 3 is needed because a plain C string would end at the leading NUL. The
    // second attachment has neither name nor contents.
    letter.attachments = {{"a", std::string("\0\1\2", 3)}, {"", ""}};
    return letter;
}

// Replaces the trailing digest so that a changed body passes the checksum and
// reaches the parser.
std::string Reseal(std::string envelope)
{
    unsigned char digest[32];
    unsigned int length = 0;
    // The digest is SHA-256 over the bytes before the last 32. The envelope must hold at least 32
    // bytes, or the unsigned subtraction wraps around.
    EVP_Digest(envelope.data(), envelope.size() - 32, digest, &length, EVP_sha256(), nullptr);
    envelope.replace(envelope.size() - 32, 32, reinterpret_cast<char*>(digest), 32);
    return envelope;
}

TEST(VpnEnvelopeTest, RoundTripsLettersAndReceipts)
{
    auto letter = SampleLetter();
    cv::vpnsim::LetterEnvelope back;
    ASSERT_EQ(cv::vpnsim::DecodeLetter(cv::vpnsim::EncodeLetter(letter), &back), DecodeStatus::kOk);
    EXPECT_EQ(back.sender, letter.sender);
    EXPECT_EQ(back.receiver, letter.receiver);
    ASSERT_EQ(back.receivers.size(), 2u);
    EXPECT_EQ(back.receivers[1].id, 0x0A000003u);
    EXPECT_EQ(back.receivers[1].kind, 1);
    EXPECT_EQ(back.reg_number, letter.reg_number);
    EXPECT_EQ(back.subject, letter.subject);
    EXPECT_EQ(back.created, -5);
    EXPECT_EQ(back.sent, 1700000000);
    ASSERT_EQ(back.attachments.size(), 2u);
    EXPECT_EQ(back.attachments[0].contents, std::string("\0\1\2", 3));

    // Kind 255 comes back as 255 only if the field is read as an unsigned byte.
    cv::vpnsim::ReceiptEnvelope receipt{1, 2, 255, "Lname", 42};
    cv::vpnsim::ReceiptEnvelope receipt_back;
    ASSERT_EQ(cv::vpnsim::DecodeReceipt(cv::vpnsim::EncodeReceipt(receipt), &receipt_back), DecodeStatus::kOk);
    EXPECT_EQ(receipt_back.kind, 255);
    EXPECT_EQ(receipt_back.letter_envelope, "Lname");
    EXPECT_EQ(receipt_back.date, 42);
    // An undamaged receipt given to the letter decoder is told apart from a corrupt one.
    EXPECT_EQ(cv::vpnsim::DecodeLetter(cv::vpnsim::EncodeReceipt(receipt), &back), DecodeStatus::kWrongKind);
}

TEST(VpnEnvelopeTest, EveryTruncationAndEveryByteChangeIsRejected)
{
    const std::string good = cv::vpnsim::EncodeLetter(SampleLetter());
    cv::vpnsim::LetterEnvelope out;
    // Lengths run from 0, the empty input, to one byte short of the full envelope.
    for (size_t size = 0; size < good.size(); ++size) {
        EXPECT_EQ(cv::vpnsim::DecodeLetter(good.substr(0, size), &out), DecodeStatus::kCorrupt) << size;
    }
    for (size_t at = 0; at < good.size(); ++at) {
        std::string bad = good;
        // Flipping the lowest bit guarantees that the byte really differs from the original.
        bad[at] = static_cast<char>(bad[at] ^ 0x01);
        EXPECT_NE(cv::vpnsim::DecodeLetter(bad, &out), DecodeStatus::kOk) << at;
    }
}

TEST(VpnEnvelopeTest, MalformedBodiesWithValidChecksumFailCleanly)
{
    const std::string good = cv::vpnsim::EncodeLetter(SampleLetter());
    cv::vpnsim::LetterEnvelope out;
    out.subject = "untouched";
    // Length fields set to huge values, counts beyond the data, NULs in texts.
    for (size_t at = 24; at + 32 < good.size(); ++at) {
        for (unsigned char value : {0x00, 0x01, 0x7F, 0xFF}) {
            std::string bad = good;
            bad[at] = static_cast<char>(value);
            auto status = cv::vpnsim::DecodeLetter(Reseal(bad), &out);
            // Success is allowed too: the new value may equal the old byte, or just alter a
            // character of a text.
            EXPECT_TRUE(status == DecodeStatus::kOk || status == DecodeStatus::kCorrupt) << at;
            if (status == DecodeStatus::kCorrupt) {
                EXPECT_EQ(out.subject, "untouched") << at;
            }
            // A successful decode has overwritten the marker, so it is set again for the next
            // round.
            out.subject = "untouched";
        }
    }
    std::string newer = good;
    // Byte 8 belongs to the version, which is reported separately once the digest matches.
    newer[8] = 2;
    EXPECT_EQ(cv::vpnsim::DecodeLetter(Reseal(newer), &out), DecodeStatus::kUnsupportedVersion);
    std::string shorter = good;
    // Byte 16 belongs to the length, so the header now disagrees with the real body size although
    // the digest is right.
    shorter[16] = static_cast<char>(shorter[16] - 1);
    EXPECT_EQ(cv::vpnsim::DecodeLetter(Reseal(shorter), &out), DecodeStatus::kCorrupt);
}

} // namespace
