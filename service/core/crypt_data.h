#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "encryption.pb.h"

namespace cv {

using ByteVector = std::vector<uint8_t>;

// The encrypted parts of a letter or an attachment, kept in their stored form.
class CryptData {
public:
    CryptData() = default;
    explicit CryptData(corvane_api::DbCryptData data) : data_(std::move(data)) {}

    // None when the bytes are not a valid message; zero bytes give the empty crypt data.
    static std::shared_ptr<CryptData> FromArray(const ByteVector& bytes);
    ByteVector ToArray() const;

    corvane_api::EncryptionApiVersion GetVersion() const { return data_.version(); }
    const corvane_api::DbCryptData& GetData() const { return data_; }
    corvane_api::DbCryptData& GetData() { return data_; }

private:
    corvane_api::DbCryptData data_;
};

} // namespace cv
