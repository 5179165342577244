/*
 * Converts crypt data between its protobuf message and the byte array that is stored.
 */
#include "core/crypt_data.h"

#include <climits>

#include "core/logger.h"

namespace cv {

std::shared_ptr<CryptData> CryptData::FromArray(const ByteVector& bytes)
{
    corvane_api::DbCryptData data;
    // Protobuf takes the length as an int, so the size is checked before the cast.
    if (bytes.size() > static_cast<size_t>(INT_MAX) ||
        !data.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
        LOG_ERROR("Failed to parse crypt data from array");
        return nullptr;
    }
    return std::make_shared<CryptData>(std::move(data));
}

ByteVector CryptData::ToArray() const
{
    ByteVector bytes(data_.ByteSizeLong());
    if (!bytes.empty() && !data_.SerializeToArray(bytes.data(), static_cast<int>(bytes.size()))) {
        LOG_ERROR("Failed to serialize crypt data of {} bytes", bytes.size());
        // A failure returns an empty array, just as an empty message does; only the log tells them
        // apart.
        bytes.clear();
    }
    return bytes;
}

} // namespace cv
