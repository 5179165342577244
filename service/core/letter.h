/*
 * Declares the in-memory model of a letter: its header fields, message, receivers, receipts and
 * attachment ids. A Letter is filled by a constructor or by setters, and the setters record in
 * changes_ which group of fields they touched; after acting on those bits, a caller clears them
 * with ResetChanges. Receipts are held through shared pointers, so other holders can see the same
 * object, whereas receivers and attachment ids are plain values.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/crypt_data.h"
#include "letter.pb.h"
#include "receipt.pb.h"

namespace cv {

using corvane_api::LetterFlags;
using corvane_api::LetterType;
using corvane_api::ReceiptType;
using corvane_api::ReceiverType;

// What changed in a letter since it was loaded; the store picks its statements by these.
enum LetterChanges : uint8_t {
    // Each mark is its own bit, so several fit in one byte: content and receivers together are 1 +
    // 8 = 9.
    NoChanges = 0,
    ContentChanged = 1,
    HeaderChanged = 2,
    ReceiptsChanged = 4,
    ReceiversChanged = 8,
    AttachmentsChanged = 16,
};

// Records one event of a letter, such as sent, delivered or read, with its date. An edit made here
// sets no change bit in a Letter that holds the receipt.
class Receipt {
public:
    Receipt(uint32_t id, ReceiptType type, ReceiverType receiverType, std::string name, int64_t date, uint32_t senderId,
            uint32_t receiverId, uint32_t letterId);
    Receipt(ReceiptType type, ReceiverType receiverType, std::string name, int64_t date, uint32_t senderId,
            uint32_t receiverId, uint32_t letterId);
    Receipt(ReceiptType type, std::string name, int64_t date, uint32_t senderId, uint32_t receiverId,
            std::string letterEnvelopeName);
    Receipt(ReceiptType type, ReceiverType receiverType, uint32_t senderId, uint32_t receiverId, uint32_t letterId);

    uint32_t GetId() const { return id_; }
    void SetId(uint32_t id) { id_ = id; }
    ReceiptType GetType() const { return type_; }
    void SetType(ReceiptType type) { type_ = type; }
    ReceiverType GetReceiverType() const { return receiverType_; }
    const std::string& GetName() const { return name_; }
    void SetName(std::string name) { name_ = std::move(name); }
    const std::string& GetLetterEnvelopeName() const { return letterEnvelopeName_; }
    void SetLetterEnvelopeName(std::string name) { letterEnvelopeName_ = std::move(name); }
    int64_t GetDate() const { return date_; }
    void SetDate(int64_t date) { date_ = date; }
    uint32_t GetSenderId() const { return senderId_; }
    void SetSenderId(uint32_t id) { senderId_ = id; }
    uint32_t GetReceiverId() const { return receiverId_; }
    uint32_t GetLetterId() const { return letterId_; }
    void SetLetterId(uint32_t id) { letterId_ = id; }

private:
    uint32_t id_ = 0;
    ReceiptType type_;
    ReceiverType receiverType_;
    std::string name_;
    // Empty unless the constructor taking an envelope name or SetLetterEnvelopeName fills it.
    std::string letterEnvelopeName_;
    int64_t date_ = 0;
    uint32_t senderId_ = 0;
    uint32_t receiverId_ = 0;
    uint32_t letterId_ = 0;
};

struct LetterReceiver {
    LetterReceiver(uint32_t id, ReceiverType type) : id(id), type(type) {}
    // Equality covers id and type; Letter::SetReceivers relies on it to detect a change.
    bool operator==(const LetterReceiver&) const = default;

    uint32_t id;
    ReceiverType type;
};

// Content bits of a LetterMessage.
enum LetterMessageContent : uint8_t {
    NoMessageContent = 0,
    MessageDataContent = 1,
    MessageTextContent = 2,
};

// The content bits tell which of text and data are present. Letter's message setters update them,
// but code that fills this struct directly must set them itself.
struct LetterMessage {
    std::string text;
    ByteVector data;
    uint8_t content = NoMessageContent;
};

// Setters change fields and change bits without a lock, so threads sharing a letter must do their
// own locking.
class Letter {
public:
    Letter();
    Letter(LetterType type, int64_t creationDate, std::string regNumber, std::string subject, std::string text,
           uint32_t senderId);
    Letter(uint32_t id, uint32_t folderId, LetterType type, int64_t creationDate, std::string regNumber,
           std::string subject, LetterMessage message, uint32_t flags, CryptData cryptData, uint32_t senderId);

    uint32_t GetId() const { return id_; }
    uint32_t GetFolderId() const { return folderId_; }
    LetterType GetType() const { return type_; }
    int64_t GetCreationDate() const { return creationDate_; }
    // The reference points into the letter, as with the other getters returning one: it must not
    // outlive the letter, and a later setter changes what it shows.
    const std::string& GetRegNumber() const { return regNumber_; }
    const std::string& GetSubject() const { return subject_; }
    const LetterMessage& GetMessage() const { return message_; }
    uint32_t GetFlags() const { return flags_; }
    const CryptData& GetCryptData() const { return cryptData_; }
    uint32_t GetSenderId() const { return senderId_; }
    const std::vector<std::shared_ptr<Receipt>>& GetReceipts() const { return receipts_; }
    // Returns a copy, so later AddReceiver calls do not affect the caller's list.
    std::vector<LetterReceiver> GetReceivers() const { return receivers_; }
    std::vector<uint32_t> GetAttachmentIds() const { return attachmentIds_; }

    std::vector<uint32_t> GetReceiverIds() const;
    std::vector<ReceiverType> GetReceiverTypes() const;

    bool IsDraft() const;
    bool IsIncoming() const;
    bool IsRead() const;
    bool IsUnread() const;
    bool IsEncrypted() const;
    bool HasAttachments() const { return !attachmentIds_.empty(); }
    // True when at least one bit of the mask is set: with changes 9, mask 24 gives 9 & 24 = 8, so
    // true, while mask 2 gives false.
    bool IsChanged(uint8_t mask) const { return (changes_ & mask) != 0; }
    uint8_t GetChanges() const { return changes_; }

    int64_t GetSendingDate() const;
    int64_t GetReceivingDate() const;
    int64_t GetReadingDate() const;

    void SetId(uint32_t id);
    void SetFolderId(uint32_t folderId);
    void SetCreationDate(int64_t date);
    void SetRegNumber(const std::string& regNumber);
    void SetFlags(uint32_t flags);
    void AddFlags(uint32_t flags);
    void RemoveFlags(uint32_t flags);
    void SetCryptData(const CryptData& cryptData);
    void SetType(LetterType type);
    void MarkAsRead(bool read);
    void SetSubject(const std::string& subject);
    void SetMessageText(const std::string& text, bool clearData);
    void SetMessageData(const ByteVector& data, bool clearText);
    void SetSenderId(uint32_t senderId);
    void SetReceivers(const std::vector<LetterReceiver>& receivers);
    void AddReceiver(const LetterReceiver& receiver);
    void SetReceipts(const std::vector<std::shared_ptr<Receipt>>& receipts);
    void AddReceipt(const std::shared_ptr<Receipt>& receipt);
    void SetAttachmentIds(const std::vector<uint32_t>& ids);
    // Clears only the bits and keeps the field values. Call it once the changes have been handled,
    // or they will be reported again.
    void ResetChanges() { changes_ = NoChanges; }

private:
    // The body is in letter.cpp, so this template can be used only there.
    template <typename V>
    void Replace(V& field, const V& value, LetterChanges mark);
    int64_t EarliestReceiptDate(ReceiptType type) const;

    uint32_t id_ = 0;
    uint32_t folderId_ = 0;
    LetterType type_ = corvane_api::LETTER_OUTGOING_DRAFT;
    int64_t creationDate_ = 0;
    std::string regNumber_;
    std::string subject_;
    LetterMessage message_;
    uint32_t flags_ = 0;
    CryptData cryptData_;
    uint32_t senderId_ = 0;
    std::vector<LetterReceiver> receivers_;
    std::vector<std::shared_ptr<Receipt>> receipts_;
    // Kept sorted and free of duplicates by SetAttachmentIds, the only place that fills it.
    std::vector<uint32_t> attachmentIds_;
    // An OR of LetterChanges values, held as uint8_t because a combination such as 9 is no
    // enumerator.
    uint8_t changes_ = NoChanges;
};

} // namespace cv
