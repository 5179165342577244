#pragma once

#include <cstdint>

namespace cv {

// Direction of an encryption request, for one letter or for all of them.
enum EncryptionActionType : uint32_t {
    ENCRYPTION_ACTION_ENCRYPT = 0,
    ENCRYPTION_ACTION_DECRYPT = 1,
};

} // namespace cv
