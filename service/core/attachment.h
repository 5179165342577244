/*
 * Describes a file attached to a letter without holding its contents. Whether that file is
 * encrypted is one bit of the flags, kept apart from the crypt data, so code that changes one must
 * also set the other.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/crypt_data.h"

namespace cv {

struct AttachmentFlags {
    enum : uint32_t {
        NoFlags = 0,
        Encrypted = 1, // the stored file is encrypted; the crypt data decrypts it
    };
};

class Attachment {
public:
    Attachment(uint32_t id, std::string name, std::string path, int64_t date, uint64_t size, uint32_t letterId,
               uint32_t flags, CryptData cryptData);

    // None when the path is missing or not a regular file (symbolic links are followed).
    static std::shared_ptr<Attachment> FromFile(const std::string& path, const std::string& name);
    static std::shared_ptr<Attachment> FromFile(const std::string& path);

    uint32_t GetId() const { return id_; }
    void SetId(uint32_t id) { id_ = id; }
    const std::string& GetName() const { return name_; }
    void SetName(const std::string& name) { name_ = name; }
    const std::string& GetPath() const { return path_; }
    void SetPath(const std::string& path) { path_ = path; }
    uint32_t GetLetterId() const { return letterId_; }
    void SetLetterId(uint32_t id) { letterId_ = id; }
    const CryptData& GetCryptData() const { return cryptData_; }
    void SetCryptData(const CryptData& cryptData) { cryptData_ = cryptData; }
    uint32_t GetFlags() const { return flags_; }
    void SetFlags(uint32_t flags) { flags_ = flags; }
    void AddFlags(uint32_t flags) { flags_ |= flags; }
    // Clears only the given bits: flags 3 with 1 removed leave 2.
    void RemoveFlags(uint32_t flags) { flags_ &= ~flags; }
    bool IsEncrypted() const { return (flags_ & AttachmentFlags::Encrypted) != 0; }
    int64_t GetDate() const { return date_; }
    uint64_t GetSize() const { return size_; }

private:
    uint32_t id_;
    std::string name_;
    std::string path_;
    // For a record made by FromFile this is the file's modification time in seconds since the
    // epoch.
    int64_t date_;
    // Taken when the record is built; a later SetPath does not measure the new file.
    uint64_t size_;
    uint32_t letterId_;
    uint32_t flags_;
    CryptData cryptData_;
};

} // namespace cv
