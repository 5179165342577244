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
    // Converted copies lie in a scratch directory inside the attachments directory, named after
    // the id; the library's own temporaries of an in-place conversion land beside them.
    std::string GetScratchPath() const;
    bool CopyToTempFile(const Attachment& attachment, std::string& tempPath) const;
    // Records on disk, beside the converted copy, the flags and crypt data that the copy matches.
    // Written before the rows are committed, so a save cut short after its commit can be finished.
    bool WriteTempState(const Attachment& attachment, const std::string& tempPath) const;
    // Puts the copy in place of the attachment's file, durably, and drops its state record.
    bool ReplaceFromTempFile(const Attachment& attachment, const std::string& tempPath) const;
    // Drops the copy and its state record.
    void RemoveTempFile(const std::string& tempPath) const;

    // A converted copy's state record as an interrupted save left it.
    struct TempState {
        uint32_t id = 0;
        std::string tempPath;
        bool copyExists = false;
        bool readable = false;
        uint32_t flags = 0;
        std::vector<uint8_t> cryptData;
    };
    std::vector<TempState> ListTempStates() const;
    // Empties the scratch directory except the copies (with their records) named in keep.
    void ClearScratch(const std::vector<std::string>& keep) const;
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
