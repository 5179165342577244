/*
 * Reads an old body file in chunks, converts each from Windows-1251 to UTF-8 and passes it to the
 * handler that mode_ selects. Mode 0 gathers text in memory; when a chunk would take it past
 * kTextLimit, AppendText switches to mode 1, moves the gathered text to a new file, and later
 * chunks go straight there. A packed file ends the read early. Results stay in the object's fields
 * and are not reset, so one object fits one Exec.
 */
#include "migration/message_migration_helper.h"

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/cp1251.h"
#include "core/logger.h"

namespace cv {

namespace {

// Compared after the conversion to UTF-8, which works because these eight ASCII characters have
// the same bytes in both encodings.
constexpr std::string_view kPackedMagic{"ORVKPACK", 8};

bool BeginsWithPackedMagic(const std::string& data)
{
    return data.size() >= kPackedMagic.size() && std::string_view(data).substr(0, kPackedMagic.size()) == kPackedMagic;
}

// One read buffer per thread, reused for every body file (only the migration thread reads them).
std::vector<char>& ReadBuffer()
{
    // The extra byte leaves room for the closing zero when a read fills all kChunkSize bytes.
    thread_local std::vector<char> buffer(MessageMigrationHelper::kChunkSize + 1, '\0');
    return buffer;
}

} // namespace

MessageMigrationHelper::MessageMigrationHelper(AttachmentPtr attachment, StoragePtr output)
    : attachment_(std::move(attachment)),
      output_(std::move(output)), handlers_{{0, &MessageMigrationHelper::AppendText},
                                            {1, &MessageMigrationHelper::WriteToAttachmentFile}}
{
}

MigrationResult MessageMigrationHelper::Exec()
{
    if (attachment_->GetSize() == 0) {
        return corvane_api::MIGRATION_SUCCESS;
    }
    // A copy, since AppendText can point the attachment at the new body file while the old one is
    // still being read.
    const std::string path = attachment_->GetPath();
    // A named pipe or a device in the old store's files would block the open or never end;
    // a directory opens and fails at the first read.
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) {
        if (!probe_) {
            LOG_ERROR("Error opening file {}: not a regular file.", path);
        }
        return corvane_api::CAN_NOT_OPEN_ATTACHMENT;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open()) {
        if (!probe_) {
            LOG_ERROR("Error opening file {}.", path);
        }
        return corvane_api::CAN_NOT_OPEN_ATTACHMENT;
    }
    std::vector<char>& buffer = ReadBuffer();
    for (;;) {
        in.read(buffer.data(), static_cast<std::streamsize>(kChunkSize));
        const auto got = static_cast<size_t>(in.gcount());
        buffer[got] = '\0';
        // The text of a chunk ends at its first zero byte.
        const std::string chunk = Cp1251ToUtf8(std::string_view(buffer.data(), got));
        // The handler is looked up again for each chunk because AppendText may change mode_. A
        // short last read also sets the fail bit, so its bytes must be handled before the stream
        // state is checked.
        const MigrationResult result = (this->*handlers_.at(mode_))(chunk);
        if (result != corvane_api::MIGRATION_SUCCESS) {
            return result;
        }
        // A file of exactly 100000 bytes takes a second read, which gets 0 bytes, passes on an
        // empty chunk and ends the loop at end of file.
        if (in.eof() || in.fail()) {
            if (!in.eof() && !packed_) {
                if (!probe_) {
                    LOG_ERROR("Error reading file {}.", path);
                }
                return corvane_api::CAN_NOT_READ_ATTACHMENT;
            }
            break;
        }
        if (packed_) {
            break;
        }
    }
    if (mode_ == 1) {
        bodyFile_.close();
        // Buffered data may be written out only at close, so a write error can first show here.
        if (bodyFile_.fail()) {
            LOG_ERROR("Error writing to file {}.", bodyFilePath_);
            return corvane_api::CAN_NOT_WRITE_ATTACHMENT;
        }
    }
    return corvane_api::MIGRATION_SUCCESS;
}

std::optional<std::string> MessageMigrationHelper::ReadPlainText(const AttachmentPtr& attachment)
{
    // The null output store is not touched: with probe_ set, AppendText returns before it reaches
    // CreateMessageFile.
    MessageMigrationHelper helper(attachment, nullptr);
    helper.probe_ = true;
    if (helper.Exec() != corvane_api::MIGRATION_SUCCESS || helper.packed_ || helper.text_.empty()) {
        return std::nullopt;
    }
    return std::move(helper.text_);
}

MigrationResult MessageMigrationHelper::AppendText(const std::string& chunk)
{
    if (BeginsWithPackedMagic(chunk)) {
        packed_ = true;
        return corvane_api::MIGRATION_SUCCESS;
    }
    // The limit counts UTF-8 bytes, so 60000 Cyrillic letters make 120000 and go over at once.
    // With 250000 ASCII characters the first chunk fits exactly, the second opens the file and
    // writes 100000 + 100000, and the third adds 50000 through the other handler.
    if (text_.size() + chunk.size() <= kTextLimit) {
        text_ += chunk;
        return corvane_api::MIGRATION_SUCCESS;
    }
    if (probe_) {
        return corvane_api::CAN_NOT_READ_ATTACHMENT;
    }
    mode_ = 1;
    const MigrationResult created = CreateMessageFile();
    if (created != corvane_api::MIGRATION_SUCCESS) {
        return created;
    }
    attachment_->SetPath(bodyFilePath_);
    std::string gathered;
    // Leaves text_ empty, so GetText gives nothing for a message kept in a file. The gathered text
    // must be written before the current chunk to keep the order.
    gathered.swap(text_);
    const MigrationResult first = WriteToAttachmentFile(gathered);
    if (first != corvane_api::MIGRATION_SUCCESS) {
        return first;
    }
    return WriteToAttachmentFile(chunk);
}

MigrationResult MessageMigrationHelper::WriteToAttachmentFile(const std::string& chunk)
{
    bodyFile_.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    if (bodyFile_.fail()) {
        LOG_ERROR("Error writing to file {}.", bodyFilePath_);
        return corvane_api::CAN_NOT_WRITE_ATTACHMENT;
    }
    written_ += chunk.size();
    return corvane_api::MIGRATION_SUCCESS;
}

MigrationResult MessageMigrationHelper::CreateMessageFile()
{
    const std::filesystem::path dir = output_->GetAttachmentsDir();
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        LOG_ERROR("Failed to create directory '{}': {}", dir.string(), ec.message());
        return corvane_api::CAN_NOT_SAVE_ATTACHMENT;
    }
    // Id 42 gives "body42". A file of that name is emptied on opening, so SetLetterId must come
    // before Exec, with a different id for each letter.
    bodyFilePath_ = (dir / ("body" + std::to_string(letterId_))).string();
    bodyFile_.open(bodyFilePath_, std::ios::binary | std::ios::trunc);
    if (!bodyFile_.is_open()) {
        LOG_ERROR("Error opening file {}.", bodyFilePath_);
        return corvane_api::CAN_NOT_SAVE_ATTACHMENT;
    }
    LOG_INFO("Attachment file {} created for input letter message #{}", bodyFilePath_, attachment_->GetLetterId());
    return corvane_api::MIGRATION_SUCCESS;
}

} // namespace cv
