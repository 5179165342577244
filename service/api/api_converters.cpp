/*
 * Converts between the service's own objects and the protobuf messages of its API. The FillProto
 * functions copy an object into a message supplied by the caller, passing text through SetText()
 * so that its UTF-8 is valid; FillLetterFromProto() goes the other way for a letter.
 * FillProtoLetterPage() builds on FillProtoLetter() and stops at a byte limit. For letter queries,
 * LettersFilterError() does the checking and MakeLettersFilter() only copies, so a request needs
 * the former before the latter.
 */
#include "api/api_converters.h"

#include <memory>

#include <fmt/format.h>
#include <google/protobuf/io/coded_stream.h>

#include "core/logger.h"
#include "store/db_search.h"

namespace cv {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence at text[i], 0 when it is not valid
// (overlong forms, surrogates and values above U+10FFFF included).
size_t ValidSequenceLength(std::string_view text, size_t i)
{
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    // The bounds check makes a sequence cut off by the end of the text invalid instead of reading
    // past it.
    const auto continuation = [&](size_t k) { return k < text.size() && (byte(k) & 0xC0) == 0x80; };
    const unsigned char lead = byte(i);
    if (lead < 0x80) return 1;
    // Leads 0xC0 and 0xC1 could only begin overlong forms, so they fall through to 0, as does a
    // continuation byte without a lead. C3 A9 gives 2; C3 at the end of the text gives 0.
    if (lead >= 0xC2 && lead <= 0xDF) return continuation(i + 1) ? 2 : 0;
    if (lead >= 0xE0 && lead <= 0xEF) {
        if (!continuation(i + 1) || !continuation(i + 2)) return 0;
        const unsigned char second = byte(i + 1);
        if (lead == 0xE0 && second < 0xA0) return 0;  // overlong
        if (lead == 0xED && second >= 0xA0) return 0; // surrogate
        return 3;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        if (!continuation(i + 1) || !continuation(i + 2) || !continuation(i + 3)) return 0;
        const unsigned char second = byte(i + 1);
        if (lead == 0xF0 && second < 0x90) return 0;  // overlong
        if (lead == 0xF4 && second >= 0x90) return 0; // above U+10FFFF
        return 4;
    }
    return 0;
}

// Protobuf string fields are meant to hold valid UTF-8, while stored text may hold other bytes.
void SetText(std::string* field, const std::string& text)
{
    *field = ToValidUtf8(text);
}

} // namespace

std::string ToValidUtf8(std::string_view text)
{
    // The first pass only looks for a bad byte, so valid text is copied whole without being
    // rebuilt.
    size_t i = 0;
    while (i < text.size()) {
        const size_t length = ValidSequenceLength(text, i);
        if (length == 0) break;
        i += length;
    }
    if (i == text.size()) return std::string(text);

    std::string repaired(text.substr(0, i));
    while (i < text.size()) {
        const size_t length = ValidSequenceLength(text, i);
        if (length == 0) {
            // Each bad byte is replaced on its own and the scan resumes at the next one, so no
            // valid character after it is lost. The bytes 41 E2 82 42 become "A", two replacement
            // characters and "B": 4 bytes grow to 8.
            repaired += kReplacement;
            ++i;
        } else {
            repaired.append(text.substr(i, length));
            i += length;
        }
    }
    return repaired;
}

void FillProtoLetter(const LetterPtr& letter, corvane_api::Letter* message, const FolderTypeLookup& folderType)
{
    // With either side missing, the message keeps what it had.
    if (!letter || message == nullptr) return;
    message->set_id(letter->GetId());
    message->set_type(letter->GetType());
    message->set_creation_date_time(static_cast<uint32_t>(letter->GetCreationDate()));
    message->set_sending_date_time(static_cast<uint32_t>(letter->GetSendingDate()));
    message->set_receiving_date_time(static_cast<uint32_t>(letter->GetReceivingDate()));
    message->set_reading_date_time(static_cast<uint32_t>(letter->GetReadingDate()));
    SetText(message->mutable_reg_number(), letter->GetRegNumber());
    SetText(message->mutable_subject(), letter->GetSubject());
    const LetterMessage& body = letter->GetMessage();
    // The text is sent only when the content bits say that the body has it; otherwise the field is
    // cleared, so a reused message shows no earlier text.
    if ((body.content & MessageTextContent) != 0) {
        SetText(message->mutable_message(), body.text);
    } else {
        message->clear_message();
    }
    message->set_mail_folder_id(letter->GetFolderId());
    std::optional<MailFolderType> type;
    // Without a lookup function the type stays empty, and kVanishedFolderType is sent in its
    // place.
    if (folderType) type = folderType(letter->GetFolderId());
    message->set_mail_folder_type(static_cast<uint32_t>(type.value_or(kVanishedFolderType)));
    message->set_sender_id(letter->GetSenderId());
    message->set_flags(letter->GetFlags());

    // The repeated fields are emptied before filling, since add_ calls append and a reused message
    // would keep its old entries.
    message->clear_receivers();
    for (const LetterReceiver& receiver : letter->GetReceivers()) {
        corvane_api::LetterReceiver* entry = message->add_receivers();
        entry->set_id(receiver.id);
        entry->set_type(receiver.type);
    }
    message->clear_attachment_ids();
    for (uint32_t id : letter->GetAttachmentIds()) message->add_attachment_ids(id);
    message->clear_receipt_ids();
    for (const ReceiptPtr& receipt : letter->GetReceipts()) {
        if (receipt) message->add_receipt_ids(receipt->GetId());
    }
}

void FillProtoLetterPage(const LetterList& letters, corvane_api::LetterList* page, const FolderTypeLookup& folderType,
                         size_t maxBytes)
{
    if (page == nullptr) return;
    // Whatever the page already holds counts towards maxBytes.
    size_t total = page->ByteSizeLong();
    for (const LetterPtr& letter : letters) {
        corvane_api::Letter* item = page->add_items();
        // The item is filled in place because its size is known only afterwards. A null letter
        // still takes up an item, with default fields.
        FillProtoLetter(letter, item, folderType);
        const size_t itemBytes = item->ByteSizeLong();
        // The item's field: its tag, its length and its bytes.
        const size_t fieldBytes = 1 + google::protobuf::io::CodedOutputStream::VarintSize64(itemBytes) + itemBytes;
        // The page's first item stays even when it alone exceeds the limit, so a large letter does
        // not leave the page empty. With total at 900 and a limit of 1000, a later field of 303
        // bytes is taken out again.
        if (page->items_size() > 1 && total + fieldBytes > maxBytes) {
            page->mutable_items()->RemoveLast();
            LOG_WARNING("Page of letters ends after {} letters: the next would take it past {} bytes",
                        page->items_size(), maxBytes);
            return;
        }
        total += fieldBytes;
    }
}

// Reads only part of what FillProtoLetter() writes: the type, folder, sender, registration number,
// receipts and the sending, receiving and reading dates are not taken from the message.
void FillLetterFromProto(const corvane_api::Letter* message, const LetterPtr& letter)
{
    if (message == nullptr || !letter) return;
    letter->SetId(message->id());
    letter->SetCreationDate(message->creation_date_time());
    letter->SetSubject(message->subject());
    letter->SetMessageText(message->message(), true);
    letter->SetFlags(message->flags());
    for (const corvane_api::LetterReceiver& receiver : message->receivers()) {
        letter->AddReceiver(LetterReceiver(receiver.id(), receiver.type()));
    }
    letter->SetAttachmentIds({message->attachment_ids().begin(), message->attachment_ids().end()});
}

void FillProtoReceipt(const ReceiptPtr& receipt, corvane_api::Receipt* message)
{
    if (!receipt || message == nullptr) return;
    message->set_id(receipt->GetId());
    message->set_type(receipt->GetType());
    message->set_receiver_type(receipt->GetReceiverType());
    message->set_creation_date_time(static_cast<uint32_t>(receipt->GetDate()));
    SetText(message->mutable_name(), receipt->GetName());
    message->set_sender_id(receipt->GetSenderId());
    message->set_receiver_id(receipt->GetReceiverId());
    message->set_letter_id(receipt->GetLetterId());
}

void FillProtoAttachment(const AttachmentPtr& attachment, corvane_api::Attachment* message)
{
    if (!attachment || message == nullptr) return;
    message->set_id(attachment->GetId());
    message->set_creation_date_time(static_cast<uint32_t>(attachment->GetDate()));
    SetText(message->mutable_name(), attachment->GetName());
    message->set_size(static_cast<uint32_t>(attachment->GetSize()));
    message->set_letter_id(attachment->GetLetterId());
}

// Copies the whole tree below folder by calling itself for each child. Children are appended
// without clearing, so message should come in without any.
void FillProtoMailFolder(const MailFolderPtr& folder, corvane_api::MailFolder* message)
{
    if (!folder || message == nullptr) return;
    message->set_id(folder->GetId());
    message->set_type(folder->GetType());
    SetText(message->mutable_name(), folder->GetName());
    for (const MailFolderPtr& child : folder->GetChildren()) {
        // Checked before add_children(), so that a null child leaves no blank entry.
        if (child) FillProtoMailFolder(child, message->add_children());
    }
}

void FillProtoContact(const ContactPtr& contact, corvane_api::Contact* message)
{
    if (!contact || message == nullptr) return;
    message->set_id(contact->GetId());
    SetText(message->mutable_name(), contact->GetName());
    message->set_is_removed(contact->IsRemoved());
}

// An empty result means that no error was found. The order is checked first, so a request with
// both faults reports only the order.
std::optional<std::string> LettersFilterError(const corvane_api::LettersFilterRequest& request)
{
    // A protobuf enum field can carry a number that the schema does not define, so the value is
    // checked before use.
    if (!corvane_api::OrderBy_IsValid(request.order_by())) {
        return fmt::format("Unknown order of letters: order_by {}", static_cast<int>(request.order_by()));
    }
    return db::SearchPhraseError(request.search_phrase());
}

LettersFilterPtr MakeLettersFilter(const corvane_api::LettersFilterRequest& request)
{
    auto filter = std::make_shared<LettersFilter>();
    filter->cache = request.cache_results();
    filter->folderId = request.mail_folder_id();
    filter->searchPhrase = request.search_phrase();
    filter->searchBy = request.search_by();
    filter->orderBy = request.order_by();
    filter->order = request.order();
    filter->filterBy = request.filter_by();
    return filter;
}

LettersPack MakeLettersPack(uint32_t start, uint32_t count)
{
    // In 64 bits start + count cannot wrap: 4294967295 + 10 would in 32.
    return LettersPack{static_cast<uint64_t>(start), static_cast<uint64_t>(count)};
}

} // namespace cv
