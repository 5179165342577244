#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <future>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/logger.h"
#include "migration/message_migration_helper.h"
#include "migration/migration_stages.h"
#include "migration/old_version_storage.h"
#include "store/db_storage.h"

namespace cv {

namespace {

constexpr const char* kBodyFileName = "blank.txt";

// The loop the letter, attachment and receipt stages share: pages of the input, one progress
// step per item whatever its handling gave, and the first result other than 0 ends it.
template <typename Fetch, typename Handle, typename Report>
MigrationResult ForEachInputItem(uint64_t total, Fetch fetch, Handle handle, Report report)
{
    uint32_t done = 0;
    for (uint64_t start = 0; start < total; start += kMigrationPageSize) {
        const auto page = fetch(LettersPack{start, kMigrationPageSize});
        for (const auto& item : page) {
            const MigrationResult result = handle(item);
            report(++done, static_cast<uint32_t>(total));
            if (result != corvane_api::MIGRATION_SUCCESS) {
                return result;
            }
        }
    }
    return corvane_api::MIGRATION_SUCCESS;
}

// Groups the output store's saves into one transaction per `groupSize` input items when the
// store offers it; a save per transaction costs a sync of the file each, and a larger group
// writes a page the group changes again and again once. The group open when the stage ends
// (however it ends) is committed, so a failed run leaves what it saved for the clearing.
class BulkSaves {
public:
    BulkSaves(const StoragePtr& output, size_t groupSize)
        : store_(std::dynamic_pointer_cast<DbStorage>(output)), groupSize_(groupSize)
    {
        if (store_ && !store_->BeginBulk()) {
            store_.reset();
        }
    }
    ~BulkSaves()
    {
        if (store_ && store_->IsBulk()) {
            store_->EndBulk();
        }
    }
    BulkSaves(const BulkSaves&) = delete;
    BulkSaves& operator=(const BulkSaves&) = delete;

    // Counts one input item and the bytes of text its save holds; commits after each group of
    // items, or sooner once the texts held for the group's events reach a bound.
    bool Step(size_t textBytes = 0)
    {
        if (!store_) {
            return true;
        }
        bytes_ += textBytes;
        if (++count_ < groupSize_ && bytes_ < kGroupTextBytes) {
            return true;
        }
        count_ = 0;
        bytes_ = 0;
        return store_->CommitBulk();
    }
    bool End() { return !store_ || store_->EndBulk(); }

private:
    static constexpr size_t kGroupTextBytes = 16u << 20;

    std::shared_ptr<DbStorage> store_;
    size_t groupSize_;
    size_t count_ = 0;
    size_t bytes_ = 0;
};

// The body files of a page of input letters, for saving a letter whose body file is all text
// once, with it, instead of writing its row again in the attachment stage. Only letters with
// one body file are read ahead; the rest (all of them when the input is no old store) are left
// to the attachment stage as they come.
class BodyFiles {
public:
    explicit BodyFiles(const StoragePtr& input) : input_(std::dynamic_pointer_cast<OldVersionStorage>(input))
    {
        auto rows = input_ ? input_->GetAttachmentRowIdsNamed(kBodyFileName) : std::nullopt;
        if (!rows) {
            return;
        }
        std::sort(rows->begin(), rows->end());
        for (size_t i = 0; i < rows->size();) {
            size_t next = i + 1;
            while (next < rows->size() && (*rows)[next].first == (*rows)[i].first) {
                ++next;
            }
            if (next == i + 1) {
                rows_.push_back((*rows)[i]);
            }
            i = next;
        }
    }

    using Page = std::unordered_map<uint32_t, LetterBodyFile>;

    // The body files of `letters`, with the texts of those `wanted` takes read while they stay
    // under a bound; the rest are read when their letter is saved.
    Page Load(const LetterList& letters, const std::function<bool(const Letter&)>& wanted) const
    {
        Page page;
        if (rows_.empty()) {
            return page;
        }
        std::vector<int64_t> rowIds;
        std::unordered_map<uint32_t, LetterPtr> byId;
        for (const auto& letter : letters) {
            const auto it = std::lower_bound(rows_.begin(), rows_.end(), std::make_pair(letter->GetId(), INT64_MIN));
            if (it != rows_.end() && it->first == letter->GetId()) {
                rowIds.push_back(it->second);
                byId.emplace(letter->GetId(), letter);
            }
        }
        size_t bytes = 0;
        for (auto& attachment : input_->GetAttachmentsByRowIds(rowIds)) {
            const auto letter = byId.find(attachment->GetLetterId());
            if (attachment->GetName() != kBodyFileName || letter == byId.end()) {
                continue;
            }
            LetterBodyFile body;
            body.file = std::move(attachment);
            if (bytes < kReadAheadTextBytes && wanted(*letter->second)) {
                body.read = true;
                body.text = MessageMigrationHelper::ReadPlainText(body.file);
                bytes += body.text ? body.text->size() : 0;
            }
            page[letter->first] = std::move(body);
        }
        return page;
    }

private:
    static constexpr size_t kReadAheadTextBytes = 32u << 20;

    std::shared_ptr<OldVersionStorage> input_;
    std::vector<std::pair<uint32_t, int64_t>> rows_; // (letter id, row id), by letter id
};

// Saves per group: letters and receipts are small records, so their groups hold more (a
// letter's text counts towards its group's bound); attachments and body files go in smaller ones.
constexpr size_t kLargeGroup = 5 * kMigrationBatchSize;

// A migrated letter gets its text and attachments in the attachment stage and its receipts in
// the receipt stage: its search row waits until then and is written once, whole, instead of
// being written at its save and rewritten by each later stage.
void PostponeSearchRows(const StoragePtr& output)
{
    if (const auto store = std::dynamic_pointer_cast<DbStorage>(output)) {
        store->PostponeSearch();
    }
}

bool WritePostponedSearchRows(const StoragePtr& output)
{
    const auto store = std::dynamic_pointer_cast<DbStorage>(output);
    return !store || store->WritePostponedSearch();
}

} // namespace

MigrationResult LetterMigrationStage::Migrate(StoragePtr input, StoragePtr output)
{
    const uint64_t total = input->GetLettersCount();
    ReportTotalSteps(static_cast<uint32_t>(total));
    const auto filter = std::make_shared<LettersFilter>();
    PostponeSearchRows(output);
    const BodyFiles bodies(input);
    // Letters this stage will save: their body files are worth reading ahead.
    const auto wanted = [this](const Letter& letter) {
        const auto it = context_->folder_map.find(letter.GetFolderId());
        return !letter.IsEncrypted() && it != context_->folder_map.end() && it->second != 0;
    };
    // The next page of letters and their body texts are read on another thread while this one
    // saves the current page; that thread alone touches the input meanwhile.
    const auto prepare = [&](LettersPack pack) {
        auto letters = input->GetLetters(filter, pack);
        auto page = bodies.Load(letters, wanted);
        return std::make_pair(std::move(letters), std::move(page));
    };
    std::future<std::pair<LetterList, BodyFiles::Page>> ahead;
    LettersPack aheadPack;
    BodyFiles::Page current;
    BulkSaves bulk(output, kLargeGroup);
    const MigrationResult result = ForEachInputItem(
        total,
        [&](const LettersPack& pack) {
            // A page read ahead is always waited for, so the input is never read by two threads.
            std::optional<std::pair<LetterList, BodyFiles::Page>> ready;
            if (ahead.valid()) {
                auto read = ahead.get();
                if (aheadPack == pack) {
                    ready = std::move(read);
                }
            }
            auto [letters, page] = ready ? std::move(*ready) : prepare(pack);
            current = std::move(page);
            aheadPack = LettersPack{pack.startPos + pack.count, pack.count};
            if (aheadPack.startPos < total) {
                ahead = std::async(std::launch::async, prepare, aheadPack);
            }
            return std::move(letters);
        },
        [&](const LetterPtr& letter) {
            size_t textBytes = 0;
            const auto body = current.find(letter->GetId());
            const MigrationResult one =
                MigrateLetter(letter, body != current.end() ? &body->second : nullptr, output, textBytes);
            if (one == corvane_api::MIGRATION_SUCCESS && !bulk.Step(textBytes)) {
                return corvane_api::LETTER_MIGRATION_FAILED;
            }
            return one;
        },
        [this](uint32_t done, uint32_t all) { ReportProgress(done, all); });
    if (result != corvane_api::MIGRATION_SUCCESS) {
        return result;
    }
    return bulk.End() ? result : corvane_api::LETTER_MIGRATION_FAILED;
}

MigrationResult LetterMigrationStage::MigrateLetter(const LetterPtr& letter, LetterBodyFile* body,
                                                    const StoragePtr& output, size_t& textBytes)
{
    if (IsCancelled()) {
        return corvane_api::MIGRATION_CANCELLED;
    }
    if (letter->IsEncrypted()) {
        LOG_INFO("Input letter #{} is encrypted, skipped.", letter->GetId());
        ++context_->encrypted_skipped;
        return corvane_api::MIGRATION_SUCCESS;
    }
    const MigrationResult folder = SetSuitableFolderForLetter(letter);
    if (folder != corvane_api::MIGRATION_SUCCESS) {
        return folder;
    }
    if (letter->GetFolderId() == 0) {
        ++context_->skipped_from_omitted_folders;
        return corvane_api::MIGRATION_SUCCESS;
    }
    const uint32_t oldId = letter->GetId();
    letter->SetId(0);
    const bool draft = letter->GetType() == corvane_api::LETTER_OUTGOING_DRAFT;
    if (draft) {
        if (!context_->self_contact) {
            LOG_ERROR("Own node contact is unknown: draft #{} can not get its sender.", oldId);
            return corvane_api::LETTER_MIGRATION_FAILED;
        }
        letter->SetSenderId(context_->self_contact->GetId());
    }
    std::optional<std::string> text;
    if (body != nullptr) {
        text = body->read ? std::move(body->text) : MessageMigrationHelper::ReadPlainText(body->file);
    }
    if (text) {
        // Saved through a copy: the record the map keeps for the later stages must not hold
        // on to the text.
        auto withText = std::make_shared<cv::Letter>(*letter);
        withText->SetMessageText(std::move(*text), true);
        if (!output->SaveLetter(withText, false)) {
            return corvane_api::LETTER_MIGRATION_FAILED;
        }
        letter->SetId(withText->GetId());
        textBytes = withText->GetMessage().text.size();
        context_->letters_with_text.insert(oldId);
    } else if (!output->SaveLetter(letter, false)) {
        return corvane_api::LETTER_MIGRATION_FAILED;
    }
    if (draft) {
        ++context_->drafts;
    }
    ++context_->total_letters;
    context_->letter_map[oldId] = letter;
    return corvane_api::MIGRATION_SUCCESS;
}

MigrationResult LetterMigrationStage::SetSuitableFolderForLetter(const LetterPtr& letter)
{
    const uint32_t in = letter->GetFolderId();
    const auto it = context_->folder_map.find(in);
    const uint32_t out = it != context_->folder_map.end() ? it->second : 0;
    if (out == 0) {
        if (context_->skipped_folders.count(in) != 0) {
            LOG_INFO("Letters from input mail folder #{} are ignored. Input letter #{} is skipped.", in,
                     letter->GetId());
        } else {
            LOG_ERROR("Can not detect output mail folder for input letter #{}. Migration aborted.", letter->GetId());
            return corvane_api::CAN_NOT_DETECT_MAIL_FOLDER;
        }
    }
    letter->SetFolderId(out);
    return corvane_api::MIGRATION_SUCCESS;
}

MigrationResult AttachmentMigrationStage::Migrate(StoragePtr input, StoragePtr output)
{
    const uint64_t total = input->GetAttachmentsCount();
    ReportTotalSteps(static_cast<uint32_t>(total));
    AttachmentList batch;
    batch.reserve(kMigrationBatchSize);
    BulkSaves bulk(output, kMigrationBatchSize);
    const MigrationResult result = ForEachInputItem(
        total, [&](const LettersPack& pack) { return input->GetAttachments(pack); },
        [&](const AttachmentPtr& attachment) {
            const MigrationResult one = MigrateAttachment(attachment, output, batch);
            if (one == corvane_api::MIGRATION_SUCCESS && !bulk.Step()) {
                return corvane_api::ATTACHMENT_MIGRATION_FAILED;
            }
            return one;
        },
        [this](uint32_t done, uint32_t all) { ReportProgress(done, all); });
    if (result != corvane_api::MIGRATION_SUCCESS) {
        return result;
    }
    if (!output->AddExternalAttachments(batch) || !bulk.End()) {
        return corvane_api::ATTACHMENT_MIGRATION_FAILED;
    }
    return corvane_api::MIGRATION_SUCCESS;
}

bool AttachmentMigrationStage::CheckAttachmentFile(const AttachmentPtr& attachment)
{
    struct stat info {};
    if (::stat(attachment->GetPath().c_str(), &info) != 0) {
        LOG_WARNING("File {} is not found.", attachment->GetPath());
        return false;
    }
    return true;
}

MigrationResult AttachmentMigrationStage::MigrateAttachment(AttachmentPtr attachment, const StoragePtr& output,
                                                            AttachmentList& batch)
{
    if (IsCancelled()) {
        return corvane_api::MIGRATION_CANCELLED;
    }
    const auto it = context_->letter_map.find(attachment->GetLetterId());
    if (it == context_->letter_map.end()) {
        return corvane_api::MIGRATION_SUCCESS;
    }
    const LetterPtr& letter = it->second;
    if (attachment->GetName() == kBodyFileName && context_->letters_with_text.count(attachment->GetLetterId()) != 0) {
        return corvane_api::MIGRATION_SUCCESS;
    }
    if (!CheckAttachmentFile(attachment)) {
        return corvane_api::MIGRATION_SUCCESS;
    }
    if (attachment->GetName() == kBodyFileName) {
        bool add = false;
        const MigrationResult body = MigrateBody(attachment, letter, output, add);
        if (body != corvane_api::MIGRATION_SUCCESS || !add) {
            return body;
        }
    }
    attachment->SetId(0);
    attachment->SetLetterId(letter->GetId());
    batch.push_back(std::move(attachment));
    if (batch.size() >= kMigrationBatchSize) {
        if (!output->AddExternalAttachments(batch)) {
            return corvane_api::ATTACHMENT_MIGRATION_FAILED;
        }
        batch.clear();
    }
    return corvane_api::MIGRATION_SUCCESS;
}

MigrationResult AttachmentMigrationStage::MigrateBody(AttachmentPtr& attachment, const LetterPtr& letter,
                                                      const StoragePtr& output, bool& addAttachment)
{
    addAttachment = false;
    const uint32_t id = letter->GetId();
    attachment->SetName(letter->GetSubject().empty() ? std::string("letter.txt") : letter->GetSubject() + ".txt");
    MessageMigrationHelper helper(attachment, output);
    helper.SetLetterId(id);
    const MigrationResult result = helper.Exec();
    if (result != corvane_api::MIGRATION_SUCCESS) {
        return result;
    }
    if (helper.IsPacked()) {
        LOG_WARNING("Output letter #{} is packed.", id);
        letter->AddFlags(corvane_api::PackedMessage);
        return output->SaveLetter(letter, false) ? corvane_api::MIGRATION_SUCCESS
                                                 : corvane_api::ATTACHMENT_MIGRATION_FAILED;
    }
    if (helper.IsMessageInAttachment()) {
        LOG_INFO("Output letter #{} is too long and will be saved as an attachment.", id);
        letter->AddFlags(corvane_api::MessageInAttachment);
        if (!output->SaveLetter(letter, false)) {
            return corvane_api::ATTACHMENT_MIGRATION_FAILED;
        }
        // The row records the body file as written, not the old file's size.
        attachment = std::make_shared<Attachment>(
            attachment->GetId(), attachment->GetName(), helper.GetBodyFilePath(), attachment->GetDate(),
            helper.GetBodyFileSize(), attachment->GetLetterId(), attachment->GetFlags(), attachment->GetCryptData());
        addAttachment = true;
        return corvane_api::MIGRATION_SUCCESS;
    }
    if (!helper.GetText().empty()) {
        // The text goes in through a copy of the record: the one the map keeps for the later
        // stages must not hold on to the text's memory (a cleared string keeps its buffer).
        auto withText = std::make_shared<cv::Letter>(*letter);
        withText->SetMessageText(helper.GetText(), true);
        return output->SaveLetter(withText, false) ? corvane_api::MIGRATION_SUCCESS
                                                   : corvane_api::ATTACHMENT_MIGRATION_FAILED;
    }
    LOG_WARNING("Output letter #{} has empty body.", id);
    return corvane_api::MIGRATION_SUCCESS;
}

MigrationResult ReceiptMigrationStage::Migrate(StoragePtr input, StoragePtr output)
{
    const uint64_t total = input->GetReceiptsCount();
    ReportTotalSteps(static_cast<uint32_t>(total));
    ReceiptList batch;
    batch.reserve(kMigrationBatchSize);
    BulkSaves bulk(output, kLargeGroup);
    const MigrationResult result = ForEachInputItem(
        total, [&](const LettersPack& pack) { return input->GetReceipts(pack); },
        [&](const ReceiptPtr& receipt) {
            if (IsCancelled()) {
                return corvane_api::MIGRATION_CANCELLED;
            }
            const auto it = context_->letter_map.find(receipt->GetLetterId());
            if (it == context_->letter_map.end()) {
                return corvane_api::MIGRATION_SUCCESS;
            }
            receipt->SetId(0);
            receipt->SetLetterId(it->second->GetId());
            receipt->SetSenderId(it->second->GetSenderId());
            batch.push_back(receipt);
            if (batch.size() >= kMigrationBatchSize) {
                if (!output->AddReceipts(batch)) {
                    return corvane_api::RECEIPT_MIGRATION_FAILED;
                }
                batch.clear();
            }
            return bulk.Step() ? corvane_api::MIGRATION_SUCCESS : corvane_api::RECEIPT_MIGRATION_FAILED;
        },
        [this](uint32_t done, uint32_t all) { ReportProgress(done, all); });
    if (result != corvane_api::MIGRATION_SUCCESS) {
        return result;
    }
    if (!output->AddReceipts(batch) || !WritePostponedSearchRows(output) || !bulk.End()) {
        return corvane_api::RECEIPT_MIGRATION_FAILED;
    }
    return corvane_api::MIGRATION_SUCCESS;
}

} // namespace cv
