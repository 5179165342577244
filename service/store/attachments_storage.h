#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/attachment.h"
#include "core/encryption_manager.h"
#include "core/letter.h"

namespace cv {

// Owns the attachments directory and every file operation on attachment contents.
class AttachmentFileStore {
public:
    AttachmentFileStore(std::string directory, std::shared_ptr<EncryptionManager> manager);

    const std::string& GetPath() const { return directory_; }
    // The stored file of an attachment: the directory joined with its id in decimal.
    std::string GetAttachmentFilePath(const Attachment& attachment) const;
    std::string GetAttachmentFilePath(uint32_t id) const;

    // Brings the file at the attachment's path into the store under its id.
    bool SaveAttachment(Attachment& attachment, bool move) const;
    bool CheckExternalAttachment(const Attachment& attachment) const;
    bool RemoveAttachmentFile(uint32_t id) const;
    // Copies the stored file into the directory under the attachment's name, never overwriting.
    bool ExportAttachment(const Attachment& attachment, const std::string& directory) const;
    // Copies the attachment's file to the path, or beside it under a free name.
    bool ExportAttachmentToFile(const Attachment& attachment, const std::string& filePath) const;
    // The temporary copy always lies in the attachments directory, named after the id.
    bool CopyToTempFile(const Attachment& attachment, std::string& tempPath) const;
    bool ReplaceFromTempFile(const Attachment& attachment, const std::string& tempPath) const;
    void FillAttachmentPaths(std::vector<std::shared_ptr<Attachment>>& attachments) const;
    std::shared_ptr<Attachment> ImportLetterToAttachment(const std::string& directory, const std::string& name,
                                                         const std::string& fileName, const LetterMessage& message,
                                                         const Letter& letter) const;

    static void SetFileTime(int64_t seconds, const std::string& path);
    static bool CopyAttachmentFile(const Attachment& attachment, const std::string& source, const std::string& target,
                                   const std::shared_ptr<EncryptionManager>& manager);

    // The last path component of a name from outside, with control characters replaced;
    // none when nothing usable is left (empty, "." or "..").
    static std::optional<std::string> SafeFileName(const std::string& name);

private:
    // The attachment's path when set, else its stored file.
    std::string FileOf(const Attachment& attachment) const;

    std::string directory_;
    std::shared_ptr<EncryptionManager> manager_;
};

} // namespace cv
