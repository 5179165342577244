/*
 * Encrypts and decrypts whole strings through OpenSSL's EVP interface. Encrypt and Decrypt build
 * the same prefix, hand it to Start as additional data and run the text through Update; they
 * differ in the direction flag and in whether the tag is read out or supplied. Each call makes its
 * own cipher context, so calls share no state here. Failures come back as nullopt, without partial
 * output.
 */
#include "vpnsim/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <memory>

namespace cv::vpnsim {
namespace {

// A host's long-lived threads may end after exit handlers have run; without
// OpenSSL's own exit cleanup their per-thread state is still freed when they end.
__attribute__((constructor)) void InitCryptoWithoutExitCleanup()
{
    // OpenSSL registers its exit handler when it is first initialised, so this has to run before
    // other OpenSSL calls; a constructor runs at load time.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
}

constexpr uint8_t kCryptVersion = 1;
constexpr int kNonceSize = 12;
constexpr int kTagSize = 16;
constexpr size_t kNonceOffset = 6;
// 6 + 12 = 18, and the 16 tag bytes from there end at 34, which is kCryptDataSize.
constexpr size_t kTagOffset = kNonceOffset + kNonceSize;

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Node 0x0A000001 with purpose kFile gives the bytes 01 01 01 00 00 0A.
std::string Prefix(uint32_t node_id, CryptPurpose purpose)
{
    std::string prefix(kNonceOffset, '\0');
    prefix[0] = static_cast<char>(kCryptVersion);
    prefix[1] = static_cast<char>(purpose);
    for (int i = 0; i < 4; ++i) prefix[2 + i] = static_cast<char>(node_id >> (8 * i));
    return prefix;
}

// Feeds `in` in pieces that fit EVP's int lengths.
bool Update(EVP_CIPHER_CTX* ctx, const std::string& in, std::string* out)
{
    // Leaves a block of spare room beyond the input; the final resize cuts the string to what was
    // written.
    out->resize(in.size() + 16);
    size_t done = 0, written = 0;
    while (done < in.size()) {
        int piece = static_cast<int>(std::min<size_t>(in.size() - done, INT_MAX / 2));
        int n = 0;
        if (EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char*>(out->data() + written), &n,
                             reinterpret_cast<const unsigned char*>(in.data() + done), piece) != 1) {
            return false;
        }
        done += static_cast<size_t>(piece);
        written += static_cast<size_t>(n);
    }
    int n = 0;
    // When decrypting, this step compares the tag. Until it succeeds `out` holds unverified text,
    // so a caller must discard it on false.
    if (EVP_CipherFinal_ex(ctx, reinterpret_cast<unsigned char*>(out->data() + written), &n) != 1) return false;
    out->resize(written + static_cast<size_t>(n));
    return true;
}

bool Start(EVP_CIPHER_CTX* ctx, const std::vector<uint8_t>& key, const unsigned char* nonce, const std::string& aad,
           int encrypt)
{
    int n = 0;
    // The key length is checked first because EVP reads 32 bytes from the bare pointer. The cipher
    // is chosen before the nonce length is set, and key and nonce follow once that length is
    // known.
    return key.size() == 32 && EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt) == 1 &&
           EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
           EVP_CipherInit_ex(ctx, nullptr, nullptr, key.data(), nonce, encrypt) == 1 &&
           EVP_CipherUpdate(ctx, nullptr, &n, reinterpret_cast<const unsigned char*>(aad.data()),
                            static_cast<int>(aad.size())) == 1;
}

} // namespace

std::optional<Sealed> Encrypt(const std::vector<uint8_t>& key, uint32_t node_id, CryptPurpose purpose,
                              const std::string& plain)
{
    std::string prefix = Prefix(node_id, purpose);
    unsigned char nonce[kNonceSize];
    // GCM loses its protection if a nonce repeats under one key, so each call draws a new one.
    if (RAND_bytes(nonce, sizeof nonce) != 1) return std::nullopt;
    CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    Sealed sealed;
    if (!ctx || !Start(ctx.get(), key, nonce, prefix, 1) || !Update(ctx.get(), plain, &sealed.cipher)) {
        return std::nullopt;
    }
    unsigned char tag[kTagSize];
    // The tag exists only after the final step inside Update.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, tag) != 1) return std::nullopt;
    sealed.crypt_data = prefix;
    sealed.crypt_data.append(reinterpret_cast<char*>(nonce), sizeof nonce);
    sealed.crypt_data.append(reinterpret_cast<char*>(tag), sizeof tag);
    return sealed;
}

std::optional<std::string> Decrypt(const std::vector<uint8_t>& key, uint32_t node_id, CryptPurpose purpose,
                                   const std::string& cipher, const std::string& crypt_data)
{
    std::string prefix = Prefix(node_id, purpose);
    // The size check makes the fixed offsets below valid. Comparing the prefix refuses another
    // version, purpose or node before any decryption.
    if (crypt_data.size() != kCryptDataSize || crypt_data.compare(0, prefix.size(), prefix) != 0) {
        return std::nullopt;
    }
    auto nonce = reinterpret_cast<const unsigned char*>(crypt_data.data() + kNonceOffset);
    unsigned char tag[kTagSize];
    std::copy(crypt_data.begin() + kTagOffset, crypt_data.end(), tag);
    CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    std::string plain;
    // The expected tag has to be set before Update, whose final step checks against it.
    if (!ctx || !Start(ctx.get(), key, nonce, prefix, 0) ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag) != 1 ||
        !Update(ctx.get(), cipher, &plain)) {
        return std::nullopt;
    }
    return plain;
}

} // namespace cv::vpnsim
