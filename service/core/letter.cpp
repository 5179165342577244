/*
 * Builds letters and receipts in memory and records which parts of a letter were altered.
 * Constructors fill the fields directly and leave the change bits clear; setters add a bit, many
 * of them through Replace, which does so only when the value differs. Read state is part of the
 * letter type, so marking a letter read swaps one type for another. Sending, delivery and reading
 * dates are worked out from the receipts on each call, with 0 for no date.
 */
#include "core/letter.h"

#include <algorithm>
#include <ctime>

namespace cv {

Receipt::Receipt(uint32_t id, ReceiptType type, ReceiverType receiverType, std::string name, int64_t date,
                 uint32_t senderId, uint32_t receiverId, uint32_t letterId)
    : id_(id), type_(type), receiverType_(receiverType), name_(std::move(name)), date_(date), senderId_(senderId),
      receiverId_(receiverId), letterId_(letterId)
{
}

Receipt::Receipt(ReceiptType type, ReceiverType receiverType, std::string name, int64_t date, uint32_t senderId,
                 uint32_t receiverId, uint32_t letterId)
    : Receipt(0, type, receiverType, std::move(name), date, senderId, receiverId, letterId)
{
}

// For a letter known by envelope name instead of id: the letter id stays 0 and the receiver type
// is RECEIVER_ANY.
Receipt::Receipt(ReceiptType type, std::string name, int64_t date, uint32_t senderId, uint32_t receiverId,
                 std::string letterEnvelopeName)
    : Receipt(0, type, corvane_api::RECEIVER_ANY, std::move(name), date, senderId, receiverId, 0)
{
    // Set in the body because a delegating constructor cannot initialise other members in its
    // list.
    letterEnvelopeName_ = std::move(letterEnvelopeName);
}

// The date stays 0, so EarliestReceiptDate skips this receipt until SetDate gives it one.
Receipt::Receipt(ReceiptType type, ReceiverType receiverType, uint32_t senderId, uint32_t receiverId, uint32_t letterId)
    : Receipt(0, type, receiverType, std::string(), 0, senderId, receiverId, letterId)
{
}

Letter::Letter() : creationDate_(static_cast<int64_t>(std::time(nullptr))) {}

Letter::Letter(LetterType type, int64_t creationDate, std::string regNumber, std::string subject, std::string text,
               uint32_t senderId)
    : type_(type), creationDate_(creationDate), regNumber_(std::move(regNumber)), subject_(std::move(subject)),
      senderId_(senderId)
{
    message_.text = std::move(text);
    message_.content = MessageTextContent;
}

// Takes the message's content bits as given, without checking them against text and data.
// Receivers, receipts and attachments arrive later through setters that set change bits, so call
// ResetChanges after filling in a letter that should count as unchanged.
Letter::Letter(uint32_t id, uint32_t folderId, LetterType type, int64_t creationDate, std::string regNumber,
               std::string subject, LetterMessage message, uint32_t flags, CryptData cryptData, uint32_t senderId)
    : id_(id), folderId_(folderId), type_(type), creationDate_(creationDate), regNumber_(std::move(regNumber)),
      subject_(std::move(subject)), message_(std::move(message)), flags_(flags), cryptData_(std::move(cryptData)),
      senderId_(senderId)
{
}

std::vector<uint32_t> Letter::GetReceiverIds() const
{
    std::vector<uint32_t> ids;
    ids.reserve(receivers_.size());
    for (const auto& receiver : receivers_) {
        ids.push_back(receiver.id);
    }
    return ids;
}

// Same order as GetReceiverIds, so equal positions describe the same receiver while the list is
// unchanged.
std::vector<ReceiverType> Letter::GetReceiverTypes() const
{
    std::vector<ReceiverType> types;
    types.reserve(receivers_.size());
    for (const auto& receiver : receivers_) {
        types.push_back(receiver.type);
    }
    return types;
}

bool Letter::IsDraft() const
{
    return type_ == corvane_api::LETTER_OUTGOING_DRAFT;
}

bool Letter::IsIncoming() const
{
    return type_ == corvane_api::LETTER_INCOMING || type_ == corvane_api::LETTER_INCOMING_UNREAD ||
           type_ == corvane_api::LETTER_INCOMING_AUDIT || type_ == corvane_api::LETTER_INCOMING_AUDIT_UNREAD;
}

bool Letter::IsRead() const
{
    return type_ == corvane_api::LETTER_INCOMING || type_ == corvane_api::LETTER_INCOMING_AUDIT;
}

// Not the opposite of IsRead: for a draft both return false.
bool Letter::IsUnread() const
{
    return type_ == corvane_api::LETTER_INCOMING_UNREAD || type_ == corvane_api::LETTER_INCOMING_AUDIT_UNREAD;
}

bool Letter::IsEncrypted() const
{
    return (flags_ & corvane_api::Encrypted) != 0;
}

int64_t Letter::GetSendingDate() const
{
    for (const auto& receipt : receipts_) {
        // Takes the first matching receipt in list order, not the earliest date. Null entries are
        // possible because AddReceipt stores the pointer unchecked.
        if (receipt && receipt->GetType() == corvane_api::LETTER_SENT) {
            return receipt->GetDate();
        }
    }
    return 0;
}

// 0 means "no date": an undated receipt neither sets nor erases the earliest date.
int64_t Letter::EarliestReceiptDate(ReceiptType type) const
{
    int64_t earliest = 0;
    for (const auto& receipt : receipts_) {
        if (!receipt || receipt->GetType() != type || receipt->GetDate() == 0) {
            continue;
        }
        // The zero test lets the first date in, since min with 0 would keep 0. Dates 0, 500, 300
        // give: skipped, 500, then min(500, 300) = 300.
        earliest = earliest == 0 ? receipt->GetDate() : std::min(earliest, receipt->GetDate());
    }
    return earliest;
}

int64_t Letter::GetReceivingDate() const
{
    return EarliestReceiptDate(corvane_api::LETTER_DELIVERED);
}

int64_t Letter::GetReadingDate() const
{
    return EarliestReceiptDate(corvane_api::LETTER_READ);
}

// Compares before assigning, so setting an equal value marks nothing. A mark is added to those
// already present and stays until ResetChanges.
template <typename V>
void Letter::Replace(V& field, const V& value, LetterChanges mark)
{
    if (field != value) {
        field = value;
        changes_ |= mark;
    }
}

void Letter::SetId(uint32_t id)
{
    Replace(id_, id, HeaderChanged);
}

void Letter::SetFolderId(uint32_t folderId)
{
    Replace(folderId_, folderId, HeaderChanged);
}

void Letter::SetCreationDate(int64_t date)
{
    Replace(creationDate_, date, HeaderChanged);
}

void Letter::SetRegNumber(const std::string& regNumber)
{
    Replace(regNumber_, regNumber, HeaderChanged);
}

void Letter::SetFlags(uint32_t flags)
{
    Replace(flags_, flags, HeaderChanged);
}

// Works out the whole new mask first, so adding bits already present marks nothing: 5 | 4 is still
// 5.
void Letter::AddFlags(uint32_t flags)
{
    Replace(flags_, flags_ | flags, HeaderChanged);
}

void Letter::RemoveFlags(uint32_t flags)
{
    Replace(flags_, flags_ & ~flags, HeaderChanged);
}

void Letter::SetCryptData(const CryptData& cryptData)
{
    // Marks the header without comparing, so even equal data counts as a change.
    cryptData_ = cryptData;
    changes_ |= HeaderChanged;
}

void Letter::SetType(LetterType type)
{
    Replace(type_, type, ContentChanged);
}

// Swaps the type within its pair, plain or audit. Other types, and letters already in the wanted
// state, reach SetType unchanged, and Replace then marks nothing.
void Letter::MarkAsRead(bool read)
{
    using namespace corvane_api;
    LetterType type = type_;
    if (read) {
        if (type_ == LETTER_INCOMING_UNREAD) {
            type = LETTER_INCOMING;
        } else if (type_ == LETTER_INCOMING_AUDIT_UNREAD) {
            type = LETTER_INCOMING_AUDIT;
        }
    } else {
        if (type_ == LETTER_INCOMING) {
            type = LETTER_INCOMING_UNREAD;
        } else if (type_ == LETTER_INCOMING_AUDIT) {
            type = LETTER_INCOMING_AUDIT_UNREAD;
        }
    }
    SetType(type);
}

void Letter::SetSubject(const std::string& subject)
{
    Replace(subject_, subject, ContentChanged);
}

void Letter::SetMessageText(const std::string& text, bool clearData)
{
    if (text == message_.text) {
        return;
    }
    message_.text = text;
    message_.content |= MessageTextContent;
    if (clearData) {
        message_.data.clear();
        // The complement is computed as int, and the cast brings it back to eight bits. With text
        // and data both present, 3 & 254 = 2 leaves only the text bit.
        message_.content &= static_cast<uint8_t>(~MessageDataContent);
    }
    changes_ |= ContentChanged;
}

void Letter::SetMessageData(const ByteVector& data, bool clearText)
{
    if (data == message_.data) {
        return;
    }
    message_.data = data;
    message_.content |= MessageDataContent;
    if (clearText) {
        message_.text.clear();
        message_.content &= static_cast<uint8_t>(~MessageTextContent);
    }
    changes_ |= ContentChanged;
}

void Letter::SetSenderId(uint32_t senderId)
{
    // The sender is tracked with the receivers, not with the header.
    Replace(senderId_, senderId, ReceiversChanged);
}

void Letter::SetReceivers(const std::vector<LetterReceiver>& receivers)
{
    // The comparison covers order and type too, so the same receivers in another order count as a
    // change.
    Replace(receivers_, receivers, ReceiversChanged);
}

void Letter::AddReceiver(const LetterReceiver& receiver)
{
    // Only the id is compared: a receiver already listed keeps its type, and nothing is marked.
    const bool present =
        std::any_of(receivers_.begin(), receivers_.end(), [&](const LetterReceiver& r) { return r.id == receiver.id; });
    if (!present) {
        receivers_.push_back(receiver);
        changes_ |= ReceiversChanged;
    }
}

void Letter::SetReceipts(const std::vector<std::shared_ptr<Receipt>>& receipts)
{
    receipts_ = receipts;
    changes_ |= ReceiptsChanged;
}

void Letter::AddReceipt(const std::shared_ptr<Receipt>& receipt)
{
    receipts_.push_back(receipt);
    changes_ |= ReceiptsChanged;
}

void Letter::SetAttachmentIds(const std::vector<uint32_t>& ids)
{
    std::vector<uint32_t> sorted = ids;
    // Sorting puts duplicates side by side, which unique needs, and makes the comparison ignore
    // the caller's order: {7, 3, 7} becomes {3, 7}, equal to a stored {3, 7}.
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    Replace(attachmentIds_, sorted, AttachmentsChanged);
}

} // namespace cv
