/*
 * Builds attachment records, either from given values or from a regular file on disk, whose size
 * and modification time are read with a single stat call.
 */
#include "core/attachment.h"

#include <sys/stat.h>

#include <filesystem>

#include "core/logger.h"

namespace cv {

Attachment::Attachment(uint32_t id, std::string name, std::string path, int64_t date, uint64_t size, uint32_t letterId,
                       uint32_t flags, CryptData cryptData)
    : id_(id), name_(std::move(name)), path_(std::move(path)), date_(date), size_(size), letterId_(letterId),
      flags_(flags), cryptData_(std::move(cryptData))
{
}

std::shared_ptr<Attachment> Attachment::FromFile(const std::string& path, const std::string& name)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        LOG_ERROR("File '{}' doesn't exist or is not regular file", path);
        return nullptr;
    }
    // The ids and flags start at 0 and the crypt data is empty, so a record made from a file
    // counts as not encrypted.
    return std::make_shared<Attachment>(0, name, path, static_cast<int64_t>(st.st_mtime),
                                        static_cast<uint64_t>(st.st_size), 0, 0, CryptData());
}

std::shared_ptr<Attachment> Attachment::FromFile(const std::string& path)
{
    // The file's own name without its directories becomes the attachment name.
    return FromFile(path, std::filesystem::path(path).filename().string());
}

} // namespace cv
