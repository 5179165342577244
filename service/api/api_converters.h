#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "attachment.pb.h"
#include "contact.pb.h"
#include "letter.pb.h"
#include "mail_folder.pb.h"
#include "receipt.pb.h"
#include "store/storage.h"

namespace cv {

// Texts of the store may hold bytes that are not UTF-8 (old data, a peer's text);
// a client's parser rejects a whole message for one such field, so every text
// that leaves the service goes through here. Invalid bytes become U+FFFD.
std::string ToValidUtf8(std::string_view text);

// The type of a folder by its id, none when the folder no longer exists.
using FolderTypeLookup = std::function<std::optional<MailFolderType>(uint32_t folderId)>;

// Folder type reported for a letter whose folder vanished between the read of
// the letter and the lookup: a plain folder, so no client treats it as special.
inline constexpr MailFolderType kVanishedFolderType = corvane_api::USER_DEFINED_FOLDER;

// Record to message. An empty record or a null message leaves the message as it is.
void FillProtoLetter(const LetterPtr& letter, corvane_api::Letter* message, const FolderTypeLookup& folderType);

// The largest page of letters the service answers. Far above any real page, far below what a
// message can carry, so every client that takes the service's answers can take the page.
inline constexpr size_t kMaxLettersPageBytes = size_t{64} << 20;

// Adds the letters to the page in order while its encoded size stays within `maxBytes`; the
// first letter always goes in. The rest are left for a page that starts after them.
void FillProtoLetterPage(const LetterList& letters, corvane_api::LetterList* page, const FolderTypeLookup& folderType,
                         size_t maxBytes = kMaxLettersPageBytes);
void FillProtoReceipt(const ReceiptPtr& receipt, corvane_api::Receipt* message);
void FillProtoAttachment(const AttachmentPtr& attachment, corvane_api::Attachment* message);
void FillProtoMailFolder(const MailFolderPtr& folder, corvane_api::MailFolder* message);
void FillProtoContact(const ContactPtr& contact, corvane_api::Contact* message);

// Message to record: only what a client composes is taken over (id, creation
// date, subject, text, flags, receivers, attachment ids).
void FillLetterFromProto(const corvane_api::Letter* message, const LetterPtr& letter);

// Why the store can't answer this filter (empty when it can): an order key
// outside OrderBy has no order, so its page would come back empty while the
// count, which has no order, answers the folder's; a search phrase beyond the
// store's bounds is refused. Page and count both refuse them.
std::optional<std::string> LettersFilterError(const corvane_api::LettersFilterRequest& request);
LettersFilterPtr MakeLettersFilter(const corvane_api::LettersFilterRequest& request);
LettersPack MakeLettersPack(uint32_t start, uint32_t count);

} // namespace cv
