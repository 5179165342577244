// Checks the generated descriptors against the agreed wire contract: every
// field number, type and name, every enumeration member, and the file layout.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "api.pb.h"
#include "api_service.pb.h"
#include "attachment.pb.h"
#include "contact.pb.h"
#include "encryption.pb.h"
#include "events.pb.h"
#include "letter.pb.h"
#include "mail_folder.pb.h"
#include "migration.pb.h"
#include "parameter.pb.h"
#include "receipt.pb.h"
#include "message_files.h"

namespace {

using FD = google::protobuf::FieldDescriptor;

// One expected field of a message, compared property by property with the generated descriptor. A
// map field has no form of its own here: the descriptor shows it as a repeated message whose type
// is a nested entry, which is how the data field of DbCryptData is listed.
struct FieldRow {
    // The number written on the wire. It is independent of the position in the row list, so the
    // two are checked separately.
    int number;
    const char* name;
    // The declared type, not the C++ type. The difference matters for string and bytes, which
    // share one C++ type, and for an enumeration and uint32, which are both varints on the wire
    // but are different promises to callers.
    FD::Type type;
    bool repeated;
    const char* type_name; // full name of the enum or message type, else ""
};

// Ties a message to its schema file and its complete field list. The list must be complete because
// its size is compared with the declared field count.
struct MessageRow {
    const char* file; // without ".proto"
    // A function and not a descriptor, so filling the table looks up nothing; the lookup happens
    // when a test calls it. The generated static descriptor() methods and the hand-written
    // DataEntryDescriptor have the same signature and fit the same column.
    const google::protobuf::Descriptor* (*descriptor)();
    std::vector<FieldRow> fields; // in declared order
};

// One name of an enumeration with its number. Numbers may repeat within one enumeration, as with
// VERSION_1 and CURRENT, which are both 1; each alias has its own row.
struct MemberRow {
    const char* name;
    int number;
};

// The enumeration counterpart of MessageRow. The generated accessors for enumerations are free
// functions, so their addresses are taken from the namespace and not from a class.
struct EnumRow {
    const char* file;
    const google::protobuf::EnumDescriptor* (*descriptor)();
    std::vector<MemberRow> members; // in declared order
};

// Finds the entry type behind the map field of DbCryptData, so that its key and value can be
// checked like the fields of an ordinary message. It returns null when there is no such nested
// type, for example after the field was renamed or is no longer a map, and the field test asserts
// against that.
const google::protobuf::Descriptor* DataEntryDescriptor()
{
    // The compiler derives the entry's name from the field's name: data becomes DataEntry.
    return corvane_api::DbCryptData::descriptor()->FindNestedTypeByName("DataEntry");
}

// The expected enumerations, built on the first call and shared by the tests that walk them. The
// order of the rows has no meaning, but the order of the members within a row does, since member i
// is compared with the value declared at index i.
const std::vector<EnumRow>& Enums()
{
    // Members follow the declaration and not their numbers: in CorvaneStatus, TYPE_WARNING_ with
    // 14 stands before VPN_STOPPED with 2. Where two names share a number, the one declared first
    // must also come first here, because it is the name that a lookup by number returns. A new
    // enumeration in one of these files needs a row too, or the coverage test fails on its count.
    static const std::vector<EnumRow> rows = {
        {"api",
         &corvane_api::CorvaneApiVersion_descriptor,
         {
             {"VERSION_0", 0},
             {"VERSION_1", 1},
             {"CURRENT", 1},
         }},
        {"api",
         &corvane_api::CorvaneStatus_descriptor,
         {
             {"TYPE_UNKNOWN_", 0},
             {"UNKNOWN", 0},
             {"TYPE_GOOD_", 1},
             {"GOOD", 1},
             {"TYPE_WARNING_", 14},
             {"VPN_STOPPED", 2},
             {"TYPE_ERROR_", 240},
             {"VPN_KEYS_ABSENT", 32},
         }},
        {"events",
         &corvane_api::EventType_descriptor,
         {
             {"NEW_LETTER", 0},
             {"NEW_RECEIPT", 1},
             {"LETTER_UPDATED", 2},
             {"RECEIPT_UPDATED", 3},
             {"MAIL_FOLDER_UPDATED", 4},
             {"CONTACTS_UPDATED", 5},
             {"UNREAD_LETTERS_IN_MAIL_FOLDER_UPDATED", 6},
             {"LETTER_MOVED", 7},
             {"CV_STATUS_CHANGED", 8},
             {"NEW_VERSION_AVAILABLE", 9},
             {"FOLDER_CREATED", 10},
             {"FOLDER_REMOVED", 11},
             {"MIGRATION_STARTED", 12},
             {"MIGRATION_STAGE_STARTED", 13},
             {"MIGRATION_STAGE_TOTAL_STEPS", 14},
             {"MIGRATION_STAGE_PROGRESS", 15},
             {"MIGRATION_FINISHED", 16},
             {"FOLDER_RENAMED", 17},
             {"FOLDER_CLEARED", 18},
             {"LETTERS_MOVED", 19},
             {"FOLDER_MOVED", 20},
             {"MASS_ENCRYPTION_STARTED", 21},
             {"MASS_ENCRYPTION_TOTAL_STEPS", 22},
             {"MASS_ENCRYPTION_PROGRESS", 23},
             {"MASS_ENCRYPTION_FINISHED", 24},
             {"LETTER_ENCRYPTION_FAILED", 25},
             {"LETTER_DECRYPTION_FAILED", 26},
             {"ATTACHMENT_ENCRYPTION_FAILED", 27},
             {"ATTACHMENT_DECRYPTION_FAILED", 28},
         }},
        {"receipt",
         &corvane_api::ReceiptType_descriptor,
         {
             {"LETTER_UNSENT", 0},
             {"LETTER_SENT", 1},
             {"LETTER_DELIVERED", 2},
             {"LETTER_NOT_DELIVERED", 3},
             {"LETTER_READ", 4},
         }},
        {"receipt",
         &corvane_api::ReceiverType_descriptor,
         {
             {"RECEIVER_TO", 0},
             {"RECEIVER_COPY", 1},
             {"RECEIVER_HIDDEN", 2},
             {"RECEIVER_ANY", 15},
         }},
        {"letter",
         &corvane_api::LetterType_descriptor,
         {
             {"LETTER_INCOMING", 0},
             {"LETTER_INCOMING_UNREAD", 1},
             {"LETTER_OUTGOING", 2},
             {"LETTER_OUTGOING_DRAFT", 3},
             {"LETTER_OUTGOING_SENDING", 4},
             {"LETTER_INCOMING_AUDIT", 5},
             {"LETTER_INCOMING_AUDIT_UNREAD", 6},
             {"LETTER_OUTGOING_AUDIT", 7},
             {"LETTER_ANY", 15},
         }},
        {"letter",
         &corvane_api::LetterFlags_descriptor,
         {
             {"NoFlags", 0},
             {"MessageInAttachment", 1},
             {"Encrypted", 2},
             {"PackedMessage", 4},
             {"PackedAttachments", 8},
         }},
        {"letter",
         &corvane_api::SearchBy_descriptor,
         {
             {"SEARCH_BY_DEFAULT", 0},
             {"SEARCH_BY_REG_NUM", 1},
             {"SEARCH_BY_SUBJECT", 2},
             {"SEARCH_BY_MESSAGE", 4},
             {"SEARCH_BY_SENDER", 8},
             {"SEARCH_BY_RECEIVER", 16},
             {"SEARCH_BY_ATTACHMENT", 32},
         }},
        {"letter",
         &corvane_api::OrderBy_descriptor,
         {
             {"ORDER_BY_CREATION_DATE", 0},
             {"ORDER_BY_SENDING_DATE", 1},
             {"ORDER_BY_RECEIVING_DATE", 2},
             {"ORDER_BY_REG_NUM", 4},
             {"ORDER_BY_SUBJECT", 8},
             {"ORDER_BY_SENDER", 16},
             {"ORDER_BY_RECEIVER", 32},
         }},
        {"letter",
         &corvane_api::Order_descriptor,
         {
             {"ORDER_ASCENDING", 0},
             {"ORDER_DESCENDING", 1},
         }},
        {"letter",
         &corvane_api::FilterBy_descriptor,
         {
             {"FILTER_BY_NOT_SET", 0},
             {"FILTER_BY_LETTER_UNREAD", 1},
             {"FILTER_BY_LETTER_WITH_ATTACHMENTS", 2},
         }},
        {"letter",
         &corvane_api::MoveItemResult_descriptor,
         {
             {"NO_ERROR_MOVE_ITEM", 0},
             {"MOVED_ITEM_NOT_FOUND", 1},
             {"ITEM_IS_ALREADY_MOVED", 2},
             {"DESTINATION_IS_NOT_DEFINED", 3},
             {"MOVE_ITEM_IS_NOT_ALLOWED", 4},
             {"LETTER_IS_NOT_SAVED", 5},
             {"SOURCE_IS_NOT_DEFINED", 6},
             {"MOVE_ITEM_UNKNOWN_ERROR", 7},
             {"TREE_NOT_FOUND_FOR_MOVE", 8},
             {"RESTRICT_TO_MOVE_SENDING_LETTER", 9},
         }},
        {"mail_folder",
         &corvane_api::MailFolderType_descriptor,
         {
             {"INBOX_FOLDER", 0},
             {"OUTBOX_FOLDER", 1},
             {"TRASH_FOLDER", 2},
             {"AUDIT_FOLDER", 3},
             {"DRAFTS_FOLDER", 4},
             {"USER_DEFINED_FOLDER", 5},
         }},
        {"mail_folder",
         &corvane_api::CreateItemResult_descriptor,
         {
             {"NO_ERROR_CREATE_ITEM", 0},
             {"CHILD_IS_EMPTY", 1},
             {"MAX_SUPPORTED_DEPTH_FOR_TREE", 2},
             {"MAX_LENGTH_ITEM_NAME", 3},
             {"INVALID_PREDEFINED_ITEM_TYPE", 4},
             {"DUPLICATE_ITEM_NAME", 5},
             {"SQL_FAILURE_CREATE_ITEM", 6},
             {"PREDEFINED_ITEM_ALREADY_EXISTS", 7},
             {"CREATE_ITEM_UNKNOWN_ERROR", 8},
             {"TREE_NOT_FOUND_FOR_CREATE", 9},
             {"NAME_NOT_TRIMMED", 10},
         }},
        {"mail_folder",
         &corvane_api::RemoveItemResult_descriptor,
         {
             {"NO_ERROR_REMOVE_ITEM", 0},
             {"ITEM_NOT_FOUND", 1},
             {"FORBIDDEN_DELETE_ROOT_ITEM", 2},
             {"SQL_FAILURE_REMOVE_ITEM", 3},
             {"ERROR_SAVE_LETTER_REMOVE_ACTION", 4},
             {"SQL_COMMIT_FAILURE_REMOVE_ITEM", 5},
             {"REMOVE_ITEM_UNKNOWN_ERROR", 6},
             {"FORBIDDEN_DELETE_AUDIT_ITEM", 7},
         }},
        {"mail_folder",
         &corvane_api::ClearItemResult_descriptor,
         {
             {"NO_ERROR_CLEAR_ITEM", 0},
             {"ITEM_FOR_CLEAR_NOT_FOUND", 1},
             {"FORBIDDEN_CLEAR_AUDIT_ITEM", 2},
             {"SQL_FAILURE_CLEAR_ITEM", 3},
             {"ERROR_SAVE_LETTER_CLEAR_ACTION", 4},
             {"SQL_COMMIT_FAILURE_CLEAR_ITEM", 5},
             {"CLEAR_ITEM_UNKNOWN_ERROR", 6},
         }},
        {"mail_folder",
         &corvane_api::RenameItemResult_descriptor,
         {
             {"NO_ERROR_RENAME_ITEM", 0},
             {"ITEM_FOR_RENAME_NOT_FOUND", 1},
             {"FORBIDDEN_RENAME_ROOT_ITEM", 2},
             {"NAME_IS_EMPTY", 3},
             {"MAX_LENGTH_ITEM_RENAME", 4},
             {"DUPLICATE_ITEM_RENAME", 5},
             {"SQL_FAILURE_RENAME_ITEM", 6},
             {"SQL_COMMIT_FAILURE_RENAME_ITEM", 7},
             {"RENAME_ITEM_UNKNOWN_ERROR", 8},
             {"NOT_TRIMMED_FOR_RENAME", 9},
             {"FORBIDDEN_RENAME_AUDIT_ITEM", 10},
         }},
        {"mail_folder",
         &corvane_api::FolderPredefinedType_descriptor,
         {
             {"NOT_PREDEFINED", 0},
             {"PREDEFINED", 1},
         }},
        {"mail_folder",
         &corvane_api::MoveSideBarItemResult_descriptor,
         {
             {"NO_ERROR_MOVE_SIDEBAR_ITEM", 0},
             {"SIDEBAR_ITEM_IS_ALREADY_MOVED", 1},
             {"DESTINATION_SIDEBAR_IS_NOT_DEFINED", 2},
             {"MOVE_SIDEBAR_ITEM_IS_DENIED", 3},
             {"SQL_FAILURE_MOVE_SIDEBAR_ITEM", 4},
             {"SOURCE_SIDEBAR_ITEM_IS_NOT_DEFINED", 5},
             {"MOVE_SIDEBAR_ITEM_UNKNOWN_ERROR", 6},
             {"TREE_NOT_FOUND_FOR_MOVE_SIDEBAR_ITEM", 7},
             {"FORBIDDEN_MOVE_PREDEFINED_SIDEBAR_ITEM", 8},
             {"DUPLICATE_SIDEBAR_ITEM_MOVE", 9},
             {"MAX_SUPPORTED_DEPTH_TREE", 10},
             {"SQL_COMMIT_FAILURE_MOVE_SIDEBARITEM", 11},
             {"FORBIDDEN_MOVE_TO_TRASH_OR_AUDIT_ITEM", 12},
             {"SQL_FAILURE_UPDATE_PARENT_ID", 13},
             {"SQL_FAILURE_UPDATE_TYPE", 14},
             {"FORBIDDEN_MOVE_TO_CHILD_SIDEBAR_ITEM", 15},
         }},
        {"encryption",
         &corvane_api::EncryptionApiVersion_descriptor,
         {
             {"ENCRYPTION_VERSION_0", 0},
             {"ENCRYPTION_VERSION_1", 1},
             {"ENCRYPTION_VERSION_CURRENT", 1},
         }},
        {"encryption",
         &corvane_api::CryptDataType_descriptor,
         {
             {"ENCRYPTED_LETTER_BODY", 0},
             {"ENCRYPTED_LETTER_SUBJECT", 1},
             {"ENCRYPTED_ATTACHMENT", 11},
         }},
        {"encryption",
         &corvane_api::MassEncryptionResult_descriptor,
         {
             {"MASS_ENCRYPTION_SUCCESS", 0},
             {"MASS_ENCRYPTION_FAILED", 1},
             {"MASS_ENCRYPTION_IS_RUNNING_NOW", 2},
             {"MASS_ENCRYPTION_CANCELLED", 3},
             {"MASS_ENCRYPTION_UNKNOWN_ERROR", 255},
         }},
        {"encryption",
         &corvane_api::MassEncryptionCancellationResult_descriptor,
         {
             {"MASS_ENCRYPTION_CANCELLATION_SUCCESS", 0},
             {"MASS_ENCRYPTION_NOT_RUNNING", 1},
             {"MASS_ENCRYPTION_ALREADY_CANCELLED", 2},
         }},
        {"encryption",
         &corvane_api::MassEncryptionProcessState_descriptor,
         {
             {"MASS_ENCRYPTION_PROCESS_IDLE", 0},
             {"MASS_ENCRYPTION_PROCESS_IN_PROGRESS", 1},
             {"MASS_DECRYPTION_PROCESS_IN_PROGRESS", 2},
         }},
        {"migration",
         &corvane_api::MigrationResult_descriptor,
         {
             {"MIGRATION_SUCCESS", 0},
             {"MISSING_ARGUMENT", 1},
             {"MISSING_ARGUMENT_VALUE", 2},
             {"INVALID_INPUT_STORAGE", 3},
             {"INVALID_OUTPUT_STORAGE", 4},
             {"MIGRATION_IS_ALREADY_PERFORMED", 5},
             {"MIGRATION_CAN_NOT_BE_PERFORMED", 6},
             {"OUTPUT_STORAGE_IS_NOT_EMPTY", 7},
             {"OUTPUT_STORAGE_CLEARING_FAILED", 8},
             {"FILE_SYSTEM_ERROR_OCCURRED", 9},
             {"INPUT_STORAGE_IS_IN_REMOVABLE_LOCATION", 10},
             {"NOT_ENOUGH_SPACE_FOR_OUTPUT_STORAGE", 11},
             {"CONTACT_MIGRATION_FAILED", 12},
             {"FOLDER_MIGRATION_FAILED", 13},
             {"LETTER_MIGRATION_FAILED", 14},
             {"ATTACHMENT_MIGRATION_FAILED", 15},
             {"RECEIPT_MIGRATION_FAILED", 16},
             {"CAN_NOT_DETECT_MAIL_FOLDER", 17},
             {"CAN_NOT_OPEN_ATTACHMENT", 18},
             {"CAN_NOT_SAVE_ATTACHMENT", 19},
             {"CAN_NOT_READ_ATTACHMENT", 20},
             {"CAN_NOT_WRITE_ATTACHMENT", 21},
             {"MIGRATION_IS_RUNNING_NOW", 22},
             {"MIGRATION_CANCELLED", 23},
             {"UNKNOWN_ERROR", 255},
         }},
        {"migration",
         &corvane_api::MigrationProcessState_descriptor,
         {
             {"IDLE", 0},
             {"IN_PROGRESS", 1},
         }},
        {"migration",
         &corvane_api::MigrationCancellationResult_descriptor,
         {
             {"MIGRATION_CANCELLATION_SUCCESS", 0},
             {"MIGRATION_NOT_RUNNING", 1},
             {"MIGRATION_ALREADY_CANCELLED", 2},
         }},
    };
    return rows;
}

// The expected messages, built once in the same way as Enums(). Together with the coverage test
// the table works in both directions: a row without a matching message fails, and so does a
// top-level message without a row.
const std::vector<MessageRow>& Messages()
{
    // Some fields are listed as plain uint32 although an enumeration with a similar name exists:
    // search_by and filter_by in LettersFilterRequest are numbers, while order_by and order beside
    // them are enumerations. Likewise mail_folder_type in Letter is a uint32, but type in
    // MailFolder is an enumeration. The rows pin these choices, so exchanging one for the other
    // fails even though the bytes of a small value would be the same.
    static const std::vector<MessageRow> rows = {
        {"api",
         &corvane_api::GetByIdRequest::descriptor,
         {
             {1, "id", FD::TYPE_UINT32, false, ""},
         }},
        {"api",
         &corvane_api::SetLogLevelRequest::descriptor,
         {
             {1, "log_level", FD::TYPE_UINT32, false, ""},
         }},
        {"api",
         &corvane_api::WorkDirResponse::descriptor,
         {
             {1, "work_dir", FD::TYPE_STRING, false, ""},
         }},
        {"api",
         &corvane_api::CorvaneStatusResponse::descriptor,
         {
             {1, "status", FD::TYPE_UINT32, false, ""},
         }},
        {"parameter",
         &corvane_api::ParameterValueRequest::descriptor,
         {
             {1, "key_name", FD::TYPE_STRING, false, ""},
         }},
        {"parameter",
         &corvane_api::ParameterValueResponse::descriptor,
         {
             {1, "operation_status", FD::TYPE_UINT32, false, ""},
             {2, "data", FD::TYPE_INT32, false, ""},
         }},
        {"parameter",
         &corvane_api::UpdateParameterValueRequest::descriptor,
         {
             {1, "key_name", FD::TYPE_STRING, false, ""},
             {2, "value", FD::TYPE_INT32, false, ""},
         }},
        {"events",
         &corvane_api::Event::descriptor,
         {
             {1, "event_type", FD::TYPE_ENUM, false, "corvane_api.EventType"},
             {2, "event_data_id", FD::TYPE_UINT32, false, ""},
         }},
        {"events",
         &corvane_api::SubscribeToEventsRequest::descriptor,
         {
             {1, "handler_ptr", FD::TYPE_UINT64, false, ""},
             {2, "callback_ptr", FD::TYPE_UINT64, false, ""},
         }},
        {"events",
         &corvane_api::UnsubscribeFromEventsRequest::descriptor,
         {
             {1, "handler_ptr", FD::TYPE_UINT64, false, ""},
         }},
        {"receipt",
         &corvane_api::Receipt::descriptor,
         {
             {1, "id", FD::TYPE_UINT32, false, ""},
             {2, "type", FD::TYPE_ENUM, false, "corvane_api.ReceiptType"},
             {3, "receiver_type", FD::TYPE_ENUM, false, "corvane_api.ReceiverType"},
             {4, "creation_date_time", FD::TYPE_UINT32, false, ""},
             {5, "name", FD::TYPE_STRING, false, ""},
             {6, "sender_id", FD::TYPE_UINT32, false, ""},
             {7, "receiver_id", FD::TYPE_UINT32, false, ""},
             {8, "letter_id", FD::TYPE_UINT32, false, ""},
         }},
        {"receipt",
         &corvane_api::ReceiptList::descriptor,
         {
             {1, "items", FD::TYPE_MESSAGE, true, "corvane_api.Receipt"},
         }},
        {"letter",
         &corvane_api::LetterFlagsResponse::descriptor,
         {
             {1, "operation_status", FD::TYPE_UINT32, false, ""},
             {2, "flags", FD::TYPE_UINT32, false, ""},
         }},
        {"letter",
         &corvane_api::LetterReceiver::descriptor,
         {
             {1, "id", FD::TYPE_UINT32, false, ""},
             {2, "type", FD::TYPE_ENUM, false, "corvane_api.ReceiverType"},
         }},
        {"letter",
         &corvane_api::Letter::descriptor,
         {
             {1, "id", FD::TYPE_UINT32, false, ""},
             {2, "type", FD::TYPE_ENUM, false, "corvane_api.LetterType"},
             {3, "creation_date_time", FD::TYPE_UINT32, false, ""},
             {4, "sending_date_time", FD::TYPE_UINT32, false, ""},
             {5, "receiving_date_time", FD::TYPE_UINT32, false, ""},
             {14, "reading_date_time", FD::TYPE_UINT32, false, ""},
             {6, "reg_number", FD::TYPE_STRING, false, ""},
             {7, "subject", FD::TYPE_STRING, false, ""},
             {8, "message", FD::TYPE_STRING, false, ""},
             {9, "mail_folder_id", FD::TYPE_UINT32, false, ""},
             {10, "sender_id", FD::TYPE_UINT32, false, ""},
             {11, "receivers", FD::TYPE_MESSAGE, true, "corvane_api.LetterReceiver"},
             {12, "attachment_ids", FD::TYPE_UINT32, true, ""},
             {13, "receipt_ids", FD::TYPE_UINT32, true, ""},
             {15, "mail_folder_type", FD::TYPE_UINT32, false, ""},
             {16, "flags", FD::TYPE_UINT32, false, ""},
         }},
        {"letter",
         &corvane_api::LetterList::descriptor,
         {
             {1, "items", FD::TYPE_MESSAGE, true, "corvane_api.Letter"},
         }},
        {"letter",
         &corvane_api::MarkLetterAsReadRequest::descriptor,
         {
             {1, "letter_id", FD::TYPE_UINT32, false, ""},
             {2, "read", FD::TYPE_BOOL, false, ""},
         }},
        {"letter",
         &corvane_api::LettersFilterRequest::descriptor,
         {
             {1, "cache_results", FD::TYPE_BOOL, false, ""},
             {2, "mail_folder_id", FD::TYPE_UINT32, false, ""},
             {3, "search_phrase", FD::TYPE_STRING, false, ""},
             {4, "search_by", FD::TYPE_UINT32, false, ""},
             {5, "order_by", FD::TYPE_ENUM, false, "corvane_api.OrderBy"},
             {6, "order", FD::TYPE_ENUM, false, "corvane_api.Order"},
             {7, "filter_by", FD::TYPE_UINT32, false, ""},
         }},
        {"letter",
         &corvane_api::GetLettersRequest::descriptor,
         {
             {1, "filter", FD::TYPE_MESSAGE, false, "corvane_api.LettersFilterRequest"},
             {2, "letters_start_number", FD::TYPE_UINT32, false, ""},
             {3, "letters_count", FD::TYPE_UINT32, false, ""},
         }},
        {"letter",
         &corvane_api::MoveLetterToMailFolderRequest::descriptor,
         {
             {1, "letter_id", FD::TYPE_UINT32, false, ""},
             {2, "mail_folder_id", FD::TYPE_UINT32, false, ""},
         }},
        {"letter",
         &corvane_api::MoveAllLettersToMailFolderRequest::descriptor,
         {
             {1, "source_mail_folder_id", FD::TYPE_UINT32, false, ""},
             {2, "destination_folder_id", FD::TYPE_UINT32, false, ""},
         }},
        {"letter",
         &corvane_api::MoveSelectedLettersToMailFolderRequest::descriptor,
         {
             {1, "source_letters_ids", FD::TYPE_UINT32, true, ""},
             {2, "destination_folder_id", FD::TYPE_UINT32, false, ""},
         }},
        {"letter",
         &corvane_api::MoveItemResponse::descriptor,
         {
             {1, "operation_status", FD::TYPE_UINT32, false, ""},
             {2, "data", FD::TYPE_ENUM, false, "corvane_api.MoveItemResult"},
         }},
        {"letter",
         &corvane_api::LettersCountResponse::descriptor,
         {
             {1, "is_operation_successful", FD::TYPE_BOOL, false, ""},
             {2, "count", FD::TYPE_UINT32, false, ""},
         }},
        {"letter",
         &corvane_api::LetterMessageLenRequest::descriptor,
         {
             {1, "max_message_len", FD::TYPE_UINT32, false, ""},
         }},
        {"letter",
         &corvane_api::LetterMessageLenResponse::descriptor,
         {
             {1, "max_message_len", FD::TYPE_UINT32, false, ""},
         }},
        {"letter",
         &corvane_api::MailFoldersTypeForMoveLetterRequest::descriptor,
         {
             {1, "source_type", FD::TYPE_UINT32, false, ""},
             {2, "letters_ids", FD::TYPE_UINT32, true, ""},
         }},
        {"contact",
         &corvane_api::Contact::descriptor,
         {
             {1, "id", FD::TYPE_UINT32, false, ""},
             {2, "name", FD::TYPE_STRING, false, ""},
             {3, "is_removed", FD::TYPE_BOOL, false, ""},
         }},
        {"contact",
         &corvane_api::ContactList::descriptor,
         {
             {1, "items", FD::TYPE_MESSAGE, true, "corvane_api.Contact"},
         }},
        {"attachment",
         &corvane_api::Attachment::descriptor,
         {
             {1, "id", FD::TYPE_UINT32, false, ""},
             {2, "creation_date_time", FD::TYPE_UINT32, false, ""},
             {3, "name", FD::TYPE_STRING, false, ""},
             {4, "size", FD::TYPE_UINT32, false, ""},
             {5, "letter_id", FD::TYPE_UINT32, false, ""},
         }},
        {"attachment",
         &corvane_api::AttachmentList::descriptor,
         {
             {1, "items", FD::TYPE_MESSAGE, true, "corvane_api.Attachment"},
         }},
        {"attachment",
         &corvane_api::CreateAttachmentRequest::descriptor,
         {
             {1, "path", FD::TYPE_STRING, false, ""},
         }},
        {"attachment",
         &corvane_api::ExportAttachmentRequest::descriptor,
         {
             {1, "id", FD::TYPE_UINT32, false, ""},
             {2, "path", FD::TYPE_STRING, false, ""},
         }},
        {"mail_folder",
         &corvane_api::MailFolder::descriptor,
         {
             {1, "id", FD::TYPE_UINT32, false, ""},
             {2, "type", FD::TYPE_ENUM, false, "corvane_api.MailFolderType"},
             {3, "name", FD::TYPE_STRING, false, ""},
             {4, "children", FD::TYPE_MESSAGE, true, "corvane_api.MailFolder"},
         }},
        {"mail_folder",
         &corvane_api::MailFolderList::descriptor,
         {
             {1, "items", FD::TYPE_MESSAGE, true, "corvane_api.MailFolder"},
         }},
        {"mail_folder",
         &corvane_api::MailFolderTypeList::descriptor,
         {
             {1, "item", FD::TYPE_ENUM, true, "corvane_api.MailFolderType"},
         }},
        {"mail_folder",
         &corvane_api::CreateMailFolderRequest::descriptor,
         {
             {1, "parent_mail_folder_id", FD::TYPE_UINT32, false, ""},
             {2, "name", FD::TYPE_STRING, false, ""},
             {3, "type", FD::TYPE_ENUM, false, "corvane_api.MailFolderType"},
         }},
        {"mail_folder",
         &corvane_api::CreateMailFolderResponse::descriptor,
         {
             {1, "operation_status", FD::TYPE_UINT32, false, ""},
             {2, "data", FD::TYPE_ENUM, false, "corvane_api.CreateItemResult"},
         }},
        {"mail_folder",
         &corvane_api::RemoveMailFolderResponse::descriptor,
         {
             {1, "operation_status", FD::TYPE_UINT32, false, ""},
             {2, "data", FD::TYPE_ENUM, false, "corvane_api.RemoveItemResult"},
         }},
        {"mail_folder",
         &corvane_api::ClearMailFolderResponse::descriptor,
         {
             {1, "operation_status", FD::TYPE_UINT32, false, ""},
             {2, "data", FD::TYPE_ENUM, false, "corvane_api.ClearItemResult"},
         }},
        {"mail_folder",
         &corvane_api::RenameMailFolderRequest::descriptor,
         {
             {1, "mail_folder_id", FD::TYPE_UINT32, false, ""},
             {2, "name", FD::TYPE_STRING, false, ""},
         }},
        {"mail_folder",
         &corvane_api::RenameMailFolderResponse::descriptor,
         {
             {1, "operation_status", FD::TYPE_UINT32, false, ""},
             {2, "data", FD::TYPE_ENUM, false, "corvane_api.RenameItemResult"},
         }},
        {"mail_folder",
         &corvane_api::MailFolderPredefinedTypeRequest::descriptor,
         {
             {1, "mail_folder_id", FD::TYPE_UINT32, false, ""},
             {2, "mail_folder_type", FD::TYPE_UINT32, false, ""},
         }},
        {"mail_folder",
         &corvane_api::MailFolderPredefinedTypeResponse::descriptor,
         {
             {1, "operation_status", FD::TYPE_UINT32, false, ""},
             {2, "data", FD::TYPE_ENUM, false, "corvane_api.FolderPredefinedType"},
         }},
        {"mail_folder",
         &corvane_api::MoveMailFolderRequest::descriptor,
         {
             {1, "source_mail_folder_id", FD::TYPE_UINT32, false, ""},
             {2, "destination_folder_id", FD::TYPE_UINT32, false, ""},
         }},
        {"mail_folder",
         &corvane_api::MoveMailFolderResponse::descriptor,
         {
             {1, "operation_status", FD::TYPE_UINT32, false, ""},
             {2, "data", FD::TYPE_ENUM, false, "corvane_api.MoveSideBarItemResult"},
         }},
        {"mail_folder",
         &corvane_api::MailFolderCountResponse::descriptor,
         {
             {1, "operation_status", FD::TYPE_UINT32, false, ""},
             {2, "count", FD::TYPE_UINT32, false, ""},
         }},
        {"encryption",
         &corvane_api::CryptDataV1::descriptor,
         {
             {1, "node_id", FD::TYPE_UINT32, false, ""},
             {2, "data", FD::TYPE_BYTES, false, ""},
         }},
        {"encryption",
         &corvane_api::DbCryptData::descriptor,
         {
             {1, "version", FD::TYPE_ENUM, false, "corvane_api.EncryptionApiVersion"},
             {2, "data", FD::TYPE_MESSAGE, true, "corvane_api.DbCryptData.DataEntry"},
         }},
        {"encryption",
         &DataEntryDescriptor,
         {
             {1, "key", FD::TYPE_UINT32, false, ""},
             {2, "value", FD::TYPE_BYTES, false, ""},
         }},
        {"encryption",
         &corvane_api::EncryptLetterRequest::descriptor,
         {
             {1, "letter_id", FD::TYPE_UINT32, false, ""},
         }},
        {"encryption",
         &corvane_api::DecryptLetterRequest::descriptor,
         {
             {1, "letter_id", FD::TYPE_UINT32, false, ""},
         }},
        {"encryption",
         &corvane_api::StartEncryptionRequest::descriptor,
         {
             {1, "is_mandatory", FD::TYPE_BOOL, false, ""},
         }},
        {"encryption",
         &corvane_api::StartEncryptionResponse::descriptor,
         {
             {1, "operation_status", FD::TYPE_UINT32, false, ""},
             {2, "data", FD::TYPE_ENUM, false, "corvane_api.MassEncryptionResult"},
         }},
        {"encryption",
         &corvane_api::StopEncryptionResponse::descriptor,
         {
             {1, "operation_status", FD::TYPE_UINT32, false, ""},
             {2, "data", FD::TYPE_ENUM, false, "corvane_api.MassEncryptionCancellationResult"},
         }},
        {"encryption",
         &corvane_api::MassEncryptionProcessStateResponse::descriptor,
         {
             {1, "operation_status", FD::TYPE_UINT32, false, ""},
             {2, "data", FD::TYPE_ENUM, false, "corvane_api.MassEncryptionProcessState"},
         }},
        {"encryption",
         &corvane_api::MassEncryptionProcessInfoResponse::descriptor,
         {
             {1, "total_steps", FD::TYPE_UINT32, false, ""},
             {2, "completed_steps", FD::TYPE_UINT32, false, ""},
         }},
        {"encryption",
         &corvane_api::MassEncryptionStatisticsResponse::descriptor,
         {
             {1, "operation_status", FD::TYPE_UINT32, false, ""},
             {2, "successfully_processed_letters", FD::TYPE_UINT32, false, ""},
         }},
        {"migration",
         &corvane_api::StartMigrationRequest::descriptor,
         {
             {1, "input_folder", FD::TYPE_STRING, false, ""},
         }},
        {"migration",
         &corvane_api::StartMigrationResponse::descriptor,
         {
             {1, "operation_status", FD::TYPE_UINT32, false, ""},
             {2, "result_code", FD::TYPE_ENUM, false, "corvane_api.MigrationResult"},
         }},
        {"migration",
         &corvane_api::MigrationProcessStateResponse::descriptor,
         {
             {1, "operation_status", FD::TYPE_UINT32, false, ""},
             {2, "data", FD::TYPE_ENUM, false, "corvane_api.MigrationProcessState"},
         }},
        {"migration",
         &corvane_api::StopMigrationResponse::descriptor,
         {
             {1, "operation_status", FD::TYPE_UINT32, false, ""},
             {2, "data", FD::TYPE_ENUM, false, "corvane_api.MigrationCancellationResult"},
         }},
        {"migration",
         &corvane_api::MigrationStageInfoResponse::descriptor,
         {
             {1, "stage_tag", FD::TYPE_INT32, false, ""},
             {2, "total_steps", FD::TYPE_UINT32, false, ""},
             {3, "completed_steps", FD::TYPE_UINT32, false, ""},
         }},
        {"migration",
         &corvane_api::MigrationStatisticsResponse::descriptor,
         {
             {1, "total_letters", FD::TYPE_UINT32, false, ""},
             {2, "drafts", FD::TYPE_UINT32, false, ""},
             {3, "encrypted_skipped", FD::TYPE_UINT32, false, ""},
             {4, "skipped_from_omitted_folders", FD::TYPE_UINT32, false, ""},
         }},
    };
    return rows;
}

// The service file holds no message, so nothing else pulls its descriptor in.
const google::protobuf::FileDescriptor* ServiceFile()
{
    // Taking the address of a symbol from the generated service code makes the linker keep that
    // object file, and its static initialisation registers the file in the pool. The pointer is
    // volatile so that the compiler cannot drop the reference as unused. The symbol's name encodes
    // the file name, with 5f for the underscore and 2e for the dot, so renaming the schema file
    // changes it as well.
    static const void* volatile anchor = &descriptor_table_api_5fservice_2eproto;
    (void)anchor;
    // The pool knows a file by the path it was compiled under, here a bare name without a
    // directory. The result is null when the file is not registered, so the tests assert on it
    // before use.
    return google::protobuf::DescriptorPool::generated_pool()->FindFileByName("api_service.proto");
}

// Turns the stem used in the tables into the name the descriptors report: "mail_folder" becomes
// "mail_folder.proto".
std::string FileName(const char* stem)
{
    // The stem has to become a std::string first, because two character pointers cannot be added.
    return std::string(stem) + ".proto";
}

// Walks from the table to the descriptors. For each row the field count is compared first and then
// each expected field is looked up by name; as names are unique within a message, equal counts and
// successful lookups leave no room for an undeclared or unlisted field. Messages that have no row
// at all are the concern of TablesCoverEveryDeclaredType.
TEST(SchemaLayout, EveryMessageFieldHasItsNumberNameAndType)
{
    for (const auto& row : Messages()) {
        const auto* desc = row.descriptor();
        // Only DataEntryDescriptor does a lookup that can come back empty. The assertion ends the
        // whole test and not just this row, since the next line already uses the pointer.
        ASSERT_NE(desc, nullptr);
        // Adds the message name to the failures reported within this turn of the loop. Without it
        // a mismatch would show two values but not the message they belong to.
        SCOPED_TRACE(desc->full_name());
        EXPECT_EQ(desc->file()->name(), FileName(row.file));
        // Catches a field that was added to the schema but not to the table, which the loop below
        // cannot see because it asks only for names it knows. LetterReceiver, for instance, must
        // have exactly two fields.
        ASSERT_EQ(desc->field_count(), static_cast<int>(row.fields.size()));
        // The contract has no retired field numbers in messages. Removing a field and reserving
        // its number fails here as well as in the count, so such a change has to be made in this
        // test on purpose.
        EXPECT_EQ(desc->reserved_range_count(), 0);
        // This count includes the hidden oneof that the compiler creates for a proto3 field marked
        // optional, so it rejects that marker as well as a written oneof.
        EXPECT_EQ(desc->oneof_decl_count(), 0);
        for (size_t i = 0; i < row.fields.size(); ++i) {
            const FieldRow& want = row.fields[i];
            SCOPED_TRACE(want.name);
            // Looked up by name and not by index, so that a moved field is reported as a wrong
            // position and not as a series of wrong names, numbers and types.
            const FD* field = desc->FindFieldByName(want.name);
            ASSERT_NE(field, nullptr);
            EXPECT_EQ(field->number(), want.number);
            // The index counts declarations from zero and differs from the field number. In
            // Letter, reading_date_time has number 14 but is declared sixth, so its index is 5;
            // sorting that row by number would break this check.
            EXPECT_EQ(field->index(), static_cast<int>(i)) << "declared out of order";
            EXPECT_EQ(field->type(), want.type);
            // A map field counts as repeated, so the data field of DbCryptData passes with true.
            EXPECT_EQ(field->is_repeated(), want.repeated);
            // A single message field has presence in proto3, as filter in GetLettersRequest does,
            // and is let through by the second condition. A scalar or enumeration gains presence
            // only when it is marked optional or placed in a oneof. A plain one cannot tell an
            // unset value from zero, and readers of these messages have to live with that.
            EXPECT_FALSE(field->has_presence() && field->message_type() == nullptr)
                << "scalar fields carry no explicit presence";
            EXPECT_EQ(field->containing_oneof(), nullptr);
            // Options are themselves a message, and an unset one takes no bytes, so a size of zero
            // means that none was written. This catches deprecated or an explicit packed setting
            // without naming each option. Only the field's own options are measured: the marker
            // that makes DataEntry a map entry belongs to the options of that message and does not
            // count here.
            EXPECT_EQ(field->options().ByteSizeLong(), 0u) << "no field options";
            // Only these two kinds have a named type to compare. Asking a scalar for its
            // enum_type() or message_type() gives null, so the branches also guard the
            // dereference. The type_name of a scalar row is not compared.
            if (field->type() == FD::TYPE_ENUM) {
                EXPECT_EQ(field->enum_type()->full_name(), want.type_name);
            } else if (field->type() == FD::TYPE_MESSAGE) {
                // The full name includes the package and the enclosing message, so the map entry
                // appears as corvane_api.DbCryptData.DataEntry. Comparing full names also tells
                // apart equal short names in different scopes.
                EXPECT_EQ(field->message_type()->full_name(), want.type_name);
            }
            // Only repeated numbers, booleans and enumerations can be packed; repeated messages
            // such as items in LetterList cannot and would fail without this guard. In proto3
            // packing is the default, so attachment_ids goes out as one length-prefixed block and
            // not as a tag before each number.
            if (field->is_repeated() && field->is_packable()) {
                EXPECT_TRUE(field->is_packed());
            }
        }
    }
}

// Compares each enumeration with its row by position, name and number, and then checks that
// aliases and reserved numbers occur just where they are expected.
TEST(SchemaLayout, EveryEnumerationMemberHasItsValue)
{
    for (const auto& row : Enums()) {
        const auto* desc = row.descriptor();
        SCOPED_TRACE(desc->full_name());
        EXPECT_EQ(desc->file()->name(), FileName(row.file));
        // Counts names and not distinct numbers: CorvaneStatus has eight names for six numbers.
        // The assertion also keeps the index passed to value() within range in the loop below.
        ASSERT_EQ(desc->value_count(), static_cast<int>(row.members.size()));
        // The numbers met so far in this enumeration. It serves twice: to recognise the first name
        // of a number, and after the loop to tell whether there were aliases.
        std::set<int> seen;
        for (size_t i = 0; i < row.members.size(); ++i) {
            const MemberRow& want = row.members[i];
            SCOPED_TRACE(want.name);
            // Read by declared position, because a lookup by number could not reach the later
            // names of a shared number.
            const auto* value = desc->value(static_cast<int>(i));
            EXPECT_EQ(value->name(), want.name);
            EXPECT_EQ(value->number(), want.number);
            // A value's name is that of its first declared member; later ones alias it.
            if (seen.insert(want.number).second) {
                EXPECT_EQ(desc->FindValueByNumber(want.number)->name(), want.name);
            }
        }
        // The set holds each number once, so a smaller set means that a number was shared.
        // CorvaneApiVersion has three members but only the numbers 0 and 1, which makes this true.
        const bool has_aliases = seen.size() != row.members.size();
        // Ties the option to its use: it must be set where numbers repeat and absent elsewhere. By
        // the table that makes it true for CorvaneApiVersion, CorvaneStatus and
        // EncryptionApiVersion.
        EXPECT_EQ(desc->options().allow_alias(), has_aliases);
        // Comparing pointers is enough, because each enumeration has a single descriptor in the
        // generated pool. CryptDataType is the one with a reserved range; its bounds are checked
        // in the last test.
        EXPECT_EQ(desc->reserved_range_count(), desc == corvane_api::CryptDataType_descriptor() ? 1 : 0);
    }
}

// Walks the other way, from the schema files back to the tables. It counts the rows per file and
// compares them with what each file declares, so a new message or enumeration cannot go without a
// row.
TEST(SchemaLayout, TablesCoverEveryDeclaredType)
{
    // Keyed by file name. A file with no rows of one kind reads as zero through operator[], which
    // is what is wanted for contact.proto: it has messages but no row in Enums(), so it must
    // declare no enumeration.
    std::map<std::string, int> messages, enums;
    // Many rows lead to the same file, and the set keeps each descriptor once, so the comparison
    // below runs once per file.
    std::set<const google::protobuf::FileDescriptor*> files;
    for (const auto& row : Messages()) {
        const auto* desc = row.descriptor();
        // message_type_count() covers top-level messages only, so the nested DataEntry must not be
        // counted. encryption.proto has eleven rows but ten top-level messages.
        if (desc->containing_type() == nullptr) ++messages[desc->file()->name()];
        files.insert(desc->file());
    }
    for (const auto& row : Enums()) {
        ++enums[row.descriptor()->file()->name()];
        files.insert(row.descriptor()->file());
    }
    // These are the files that hold messages or enumerations. api_service.proto is not among them,
    // since it has neither and no row leads to it. A new schema file changes this number once a
    // row refers to it, and it also belongs in MessageFiles().
    EXPECT_EQ(files.size(), 10u);
    for (const auto* file : files) {
        SCOPED_TRACE(file->name());
        EXPECT_EQ(file->message_type_count(), messages[file->name()]);
        EXPECT_EQ(file->enum_type_count(), enums[file->name()]);
        // Service definitions stay out of the data files, so these can be used without the
        // service's own file and its imports.
        EXPECT_EQ(file->service_count(), 0);
    }
}

// Checks what the files have in common, this time including the service file: proto3 syntax, one
// package, no file options and no top-level extensions.
TEST(SchemaLayout, FilesShareOnePackageWithoutOptions)
{
    auto files = cvtest::MessageFiles();
    // MessageFiles() returned a copy, so adding the service file here does not affect other users
    // of the list.
    files.push_back(ServiceFile());
    for (const auto* file : files) {
        // The service file is the entry that can be null, when its descriptor was not registered.
        ASSERT_NE(file, nullptr);
        SCOPED_TRACE(file->name());
        // Declared inside the loop so that each file is copied into an empty message and nothing
        // is left over from the one before.
        google::protobuf::FileDescriptorProto proto;
        file->CopyTo(&proto);
        // The syntax is read from the copied form of the file. It is the basis for the checks on
        // presence and packing above, because both defaults differ in proto2.
        EXPECT_EQ(proto.syntax(), "proto3");
        EXPECT_EQ(file->package(), "corvane_api");
        // An option such as a language-specific package or an optimisation mode would give this a
        // size above zero.
        EXPECT_EQ(proto.options().ByteSizeLong(), 0u);
        EXPECT_EQ(file->extension_count(), 0);
    }
}

// Fixes the import lists exactly, so an import that is missing, extra or moved is reported.
TEST(SchemaLayout, ImportsAreExactlyTheNeededOnes)
{
    // Collects direct imports only, in the order they are written. Files that are reached through
    // another import do not appear.
    auto imports = [](const google::protobuf::FileDescriptor* file) {
        std::vector<std::string> names;
        for (int i = 0; i < file->dependency_count(); ++i) names.push_back(file->dependency(i)->name());
        return names;
    };
    // The comparison is between vectors, so the order counts: the standard empty message comes
    // first and the project's files follow alphabetically. A new schema file used by the service
    // has to be inserted at its alphabetical place in both lists.
    const std::vector<std::string> service_imports = {"google/protobuf/empty.proto",
                                                      "api.proto",
                                                      "attachment.proto",
                                                      "contact.proto",
                                                      "encryption.proto",
                                                      "events.proto",
                                                      "letter.proto",
                                                      "mail_folder.proto",
                                                      "migration.proto",
                                                      "parameter.proto",
                                                      "receipt.proto"};
    // Stops before the lambda dereferences the pointer.
    ASSERT_NE(ServiceFile(), nullptr);
    EXPECT_EQ(imports(ServiceFile()), service_imports);
    // letter.proto needs this import because LetterReceiver uses ReceiverType, which is declared
    // in receipt.proto.
    EXPECT_EQ(imports(corvane_api::Letter::descriptor()->file()), std::vector<std::string>{"receipt.proto"});
    // Goes through messages and not files, so a file is checked once for each of its messages; the
    // repetition changes nothing in the result.
    for (const auto& row : Messages()) {
        const auto* file = row.descriptor()->file();
        if (file->name() == "letter.proto") continue;
        // The remaining files stand alone: the enumerations and messages their fields refer to are
        // declared in the same file, as with Event and EventType.
        EXPECT_TRUE(imports(file).empty()) << file->name();
    }
}

// The numbers between ENCRYPTED_LETTER_SUBJECT, which is 1, and ENCRYPTED_ATTACHMENT, which is 11,
// are closed to new members. Giving one of them a meaning has to fail here.
TEST(SchemaLayout, CryptDataTypeReservesTwoToTen)
{
    const auto* desc = corvane_api::CryptDataType_descriptor();
    // Asserted first, because reserved_range(0) needs at least one range.
    ASSERT_EQ(desc->reserved_range_count(), 1);
    // The bounds are the first and last reserved number themselves. Reserved ranges of messages
    // are stored with an exclusive end, so the same numbers would read as 2 and 11 there.
    EXPECT_EQ(desc->reserved_range(0)->start, 2);
    EXPECT_EQ(desc->reserved_range(0)->end, 10); // inclusive for enumerations
    // Looks at the same gap through the generated code: IsValid is true only for declared numbers,
    // here 0, 1 and 11. The loop includes 10 to match the inclusive end above.
    for (int v = 2; v <= 10; ++v) EXPECT_FALSE(corvane_api::CryptDataType_IsValid(v)) << v;
}

} // namespace
