// AES-256-GCM with a node's key. The crypt data that goes with every cipher:
//   version u8 (1), purpose u8 (0 text, 1 file), node id u32 LE, nonce 12, tag 16.
// The purpose and the node id are bound into the tag as additional data, so
// crypt data of another node, of the other purpose or of another cipher fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace cv::vpnsim {

enum class CryptPurpose : uint8_t { kText = 0, kFile = 1 };

constexpr size_t kCryptDataSize = 34;

struct Sealed {
    std::string cipher;
    std::string crypt_data;
};

std::optional<Sealed> Encrypt(const std::vector<uint8_t>& key, uint32_t node_id, CryptPurpose purpose,
                              const std::string& plain);
// nullopt for crypt data that does not match, a wrong key or a tampered cipher.
std::optional<std::string> Decrypt(const std::vector<uint8_t>& key, uint32_t node_id, CryptPurpose purpose,
                                   const std::string& cipher, const std::string& crypt_data);

} // namespace cv::vpnsim
