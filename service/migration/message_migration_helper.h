#pragma once

#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "migration/migration_callback.h"
#include "store/storage.h"

namespace cv {

// Turns an old letter's body file (Windows-1251 text) into the letter's text, or into a body
// file of the output store when the text is longer than the limit.
class MessageMigrationHelper {
public:
    static constexpr size_t kChunkSize = 100000;
    static constexpr size_t kTextLimit = 100000;

    MessageMigrationHelper(AttachmentPtr attachment, StoragePtr output);
    ~MessageMigrationHelper() = default;
    MessageMigrationHelper(const MessageMigrationHelper&) = delete;
    MessageMigrationHelper& operator=(const MessageMigrationHelper&) = delete;

    void SetLetterId(uint32_t id) { letterId_ = id; }
    MigrationResult Exec();

    // The text of a body file that is all text, as Exec would give it; nothing when the file is
    // packed, over the limit, empty or can not be read. Logs nothing: whatever it declines is
    // taken later by Exec, which says why.
    static std::optional<std::string> ReadPlainText(const AttachmentPtr& attachment);

    bool IsPacked() const { return packed_; }
    bool IsMessageInAttachment() const { return mode_ == 1; }
    const std::string& GetText() const { return text_; }
    // Bytes written to the body file (meaningful when the message went to an attachment).
    uint64_t GetBodyFileSize() const { return written_; }
    const std::string& GetBodyFilePath() const { return bodyFilePath_; }

    MigrationResult AppendText(const std::string& chunk);
    MigrationResult WriteToAttachmentFile(const std::string& chunk);
    MigrationResult CreateMessageFile();

private:
    using ChunkHandler = MigrationResult (MessageMigrationHelper::*)(const std::string&);

    AttachmentPtr attachment_;
    StoragePtr output_;
    uint32_t letterId_ = 0;
    std::string text_;
    std::string bodyFilePath_;
    std::ofstream bodyFile_;
    int mode_ = 0;
    std::map<int, ChunkHandler> handlers_;
    bool packed_ = false;
    uint64_t written_ = 0;
    // Reading for ReadPlainText: quiet, and a text over the limit ends the read.
    bool probe_ = false;
};

} // namespace cv
