#include "store/attachments_storage.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <system_error>

#include "core/file_utils.h"
#include "core/logger.h"

namespace cv {

namespace fs = std::filesystem;

namespace {

bool Exists(const fs::path& path) {
    std::error_code ec;
    // A dangling link counts: a copy must never land on one.
    return fs::exists(fs::symlink_status(path, ec));
}

// Stem and extension as the export names them: the extension starts at the last dot, unless
// that dot is the only one and leads the name.
void SplitName(const std::string& name, std::string& stem, std::string& extension) {
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) {
        stem = name;
        extension.clear();
        return;
    }
    stem = name.substr(0, dot);
    extension = name.substr(dot);
}

} // namespace

AttachmentFileStore::AttachmentFileStore(std::string directory, std::shared_ptr<EncryptionManager> manager)
    : directory_(std::move(directory)), manager_(std::move(manager)) {}

std::string AttachmentFileStore::GetAttachmentFilePath(const Attachment& attachment) const {
    return GetAttachmentFilePath(attachment.GetId());
}

std::string AttachmentFileStore::GetAttachmentFilePath(uint32_t id) const {
    return (fs::path(directory_) / std::to_string(id)).string();
}

std::string AttachmentFileStore::FileOf(const Attachment& attachment) const {
    return attachment.GetPath().empty() ? GetAttachmentFilePath(attachment) : attachment.GetPath();
}

std::optional<std::string> AttachmentFileStore::SafeFileName(const std::string& name) {
    const size_t slash = name.rfind('/');
    std::string last = slash == std::string::npos ? name : name.substr(slash + 1);
    for (char& c : last) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) c = '_';
    }
    if (last.empty() || last == "." || last == "..") return std::nullopt;
    return last;
}

bool AttachmentFileStore::SaveAttachment(Attachment& attachment, bool move) const {
    const std::string source = attachment.GetPath();
    const std::string target = GetAttachmentFilePath(attachment);

    std::error_code ec;
    const fs::file_status status = fs::status(source, ec);
    if (!fs::exists(status) || !fs::is_regular_file(status)) {
        LOG_ERROR("File '{}' doesn't exist or is not regular file: {}", source, ec.message());
        return false;
    }

    const fs::path directory = fs::path(target).parent_path();
    ec.clear();
    fs::create_directories(directory, ec);
    if (ec) {
        LOG_ERROR("Failed to create directory '{}': {}", directory.string(), ec.message());
        return false;
    }

    bool moved = false;
    if (move) {
        ec.clear();
        fs::rename(source, target, ec);
        if (ec) {
            LOG_ERROR("Failed to rename file '{}' -> '{}': {}", source, target, ec.message());
        } else {
            moved = true;
        }
    }
    if (!moved && !CopyFileWithOverwrite(source, target)) return false;

    SetFileTime(attachment.GetDate(), target);
    attachment.SetPath(target);
    LOG_VERBOSE("Attachment successfully saved: id '{}'", attachment.GetId());
    return true;
}

bool AttachmentFileStore::CheckExternalAttachment(const Attachment& attachment) const {
    std::error_code ec;
    const fs::file_status status = fs::status(attachment.GetPath(), ec);
    if (fs::exists(status) && fs::is_regular_file(status)) return true;
    LOG_ERROR("File '{}' doesn't exist or is not regular file: {}", attachment.GetPath(), ec.message());
    return false;
}

bool AttachmentFileStore::RemoveAttachmentFile(uint32_t id) const {
    return RemoveFile(GetAttachmentFilePath(id));
}

bool AttachmentFileStore::ExportAttachment(const Attachment& attachment, const std::string& directory) const {
    const std::optional<std::string> name = SafeFileName(attachment.GetName());
    if (!name) {
        LOG_ERROR("Attachment '{}' has no usable file name for export", attachment.GetId());
        return false;
    }
    const std::string target = (fs::path(directory) / *name).string();
    return CopyAttachmentFile(attachment, GetAttachmentFilePath(attachment), target, manager_);
}

bool AttachmentFileStore::ExportAttachmentToFile(const Attachment& attachment, const std::string& filePath) const {
    return CopyAttachmentFile(attachment, FileOf(attachment), filePath, manager_);
}

bool AttachmentFileStore::CopyToTempFile(const Attachment& attachment, std::string& tempPath) const {
    // Named after the id and kept in our directory, so the copy never lands beside an external
    // file, where it could meet a file of the user's.
    tempPath = (fs::path(directory_) / (std::to_string(attachment.GetId()) + ".tmp")).string();
    if (!CreateDirectories(directory_)) return false;
    return CopyFile(FileOf(attachment), tempPath);
}

bool AttachmentFileStore::ReplaceFromTempFile(const Attachment& attachment, const std::string& tempPath) const {
    const std::string file = FileOf(attachment);
    if (RenameFile(tempPath, file)) return true;
    // An external file may lie on another file system, where a rename can't reach.
    if (!CopyFileWithOverwrite(tempPath, file)) return false;
    return RemoveFile(tempPath);
}

void AttachmentFileStore::FillAttachmentPaths(std::vector<std::shared_ptr<Attachment>>& attachments) const {
    for (const auto& attachment : attachments) {
        if (attachment && attachment->GetId() != 0 && attachment->GetPath().empty()) {
            attachment->SetPath(GetAttachmentFilePath(*attachment));
        }
    }
}

std::shared_ptr<Attachment> AttachmentFileStore::ImportLetterToAttachment(const std::string& directory,
                                                                          const std::string& name,
                                                                          const std::string& fileName,
                                                                          const LetterMessage& message,
                                                                          const Letter& letter) const {
    if (directory.empty()) {
        LOG_ERROR("Error get path to attachments dir");
        return nullptr;
    }
    if (!Exists(directory)) {
        LOG_ERROR("Directory: '{}' is not exists, creating...", directory);
        if (!CreateDirectories(directory)) return nullptr;
    }

    const bool encrypted = letter.IsEncrypted();
    const std::string_view body = encrypted
        ? std::string_view(reinterpret_cast<const char*>(message.data.data()), message.data.size())
        : std::string_view(message.text);
    if (body.empty()) {
        LOG_ERROR("Message of letter is empty, nothing to add");
        return nullptr;
    }

    const std::optional<std::string> safeName = SafeFileName(fileName);
    if (!safeName) {
        LOG_ERROR("Error open file for saving letter message as attachment");
        return nullptr;
    }
    const std::string path = (fs::path(directory) / *safeName).string();
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        if (!out.is_open()) {
            LOG_ERROR("Error open file for saving letter message as attachment");
            return nullptr;
        }
        out.write(body.data(), static_cast<std::streamsize>(body.size()));
        out.flush();
        if (!out) {
            LOG_ERROR("Error write message letter to file");
            return nullptr;
        }
    }

    std::shared_ptr<Attachment> attachment = Attachment::FromFile(path, name);
    if (!attachment) {
        LOG_ERROR("Error get attachment ptr object");
        return nullptr;
    }
    attachment->SetLetterId(letter.GetId());
    LOG_DEBUG("\u0410dd an email as an attachment");
    return attachment;
}

void AttachmentFileStore::SetFileTime(int64_t seconds, const std::string& path) {
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(seconds);
    times[1].tv_nsec = 0;
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

bool AttachmentFileStore::CopyAttachmentFile(const Attachment& attachment, const std::string& source,
                                             const std::string& target,
                                             const std::shared_ptr<EncryptionManager>& manager) {
    const fs::path given(target);
    std::string stem;
    std::string extension;
    SplitName(given.filename().string(), stem, extension);

    fs::path free = given;
    for (unsigned counter = 1; Exists(free); ++counter) {
        free = given.parent_path() / fmt::format("{} ({}){}", stem, counter, extension);
    }
    const std::string out = free.string();

    const std::string directory = free.parent_path().string();
    if (!directory.empty() && !CreateDirectories(directory)) return false;
    // Never overwrites: a file that appeared in the meantime makes the copy fail.
    if (!CopyFile(source, out)) return false;

    if (attachment.IsEncrypted()) {
        const EncryptionStatus status = manager
            ? manager->DecryptAttachment(attachment.GetId(), out, attachment.GetCryptData().ToArray())
            : ProviderIsNull;
        if (status != Success) {
            // Whatever the library left may be partly plain.
            if (!manager || !manager->SafeRemoveFile(out)) RemoveFile(out);
            return false;
        }
    }
    SetFileTime(attachment.GetDate(), out);
    return true;
}

} // namespace cv
