/*
 * Turns GUI operations into named calls on the native binding: a method fills a protobuf request,
 * sends it through native(), and unwraps the response into a record, an enum value or a plain
 * number. When no response comes back, it logs an error and returns a fallback, so callers get an
 * ordinary value and the log holds the difference. Listeners take another path: event delivery is
 * started on the binding first, and EventListeners then keeps them by owner. Apart from native_
 * and the listeners, the methods here keep nothing between calls.
 */
#include "api/corvane_api.h"

#include "api/corvane_api_native.h"
#include "attachment.pb.h"
#include "contact.pb.h"
#include "parameter.pb.h"
#include "receipt.pb.h"
#include "tools/log.h"

namespace cvgui {
namespace {

using namespace corvane_api;

Logger ApiLog()
{
    return Log::getByClassName(QStringLiteral("CorvaneApi"));
}

void Fail(const QString& text)
{
    ApiLog().error(text);
}

QString Num(quint32 value)
{
    return QString::number(value);
}
QString Flag(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

// The request carries a bare number, so it serves letters, folders and attachments alike, and in
// the move lookups below even a folder type. The method name sent with it decides how the number
// is read.
GetByIdRequest ById(quint32 id)
{
    GetByIdRequest request;
    request.set_id(id);
    return request;
}

// Shared by getLetters and getLettersCount, so that a page and its total are chosen by the same
// criteria. A new filter field has to be copied here; otherwise it is silently left out of both
// requests. The folder is a separate argument because LettersFilter does not supply it.
LettersFilterRequest FilterRequest(quint32 folderId, const LettersFilter& filter)
{
    LettersFilterRequest request;
    request.set_cache_results(filter.cacheResults);
    request.set_mail_folder_id(folderId);
    request.set_search_phrase(filter.searchPhrase.toStdString());
    request.set_search_by(filter.searchBy);
    request.set_order_by(filter.orderBy);
    request.set_order(filter.order);
    request.set_filter_by(filter.filterBy);
    return request;
}

// A missing response gives an empty list, which lets callers log the failure and still return
// through here without a second branch. The values stay plain ints in the order received, with no
// check against the known folder types.
QList<int> TypeNumbers(const std::optional<MailFolderTypeList>& list)
{
    QList<int> numbers;
    if (list) {
        for (int type : list->item()) numbers.append(type);
    }
    return numbers;
}

// Works for list messages whose repeated field is called items. The list is const, so Record is
// built from a const item and not by moving it out of the response; for Attachment and Contact
// this copies the message, and the records outlive the response. Order is kept.
template <typename Record, typename List>
QList<Record> Wrap(const List& list)
{
    QList<Record> records;
    for (const auto& item : list.items()) records.append(Record(item));
    return records;
}

} // namespace

// A binding set in native_ wins over the process-wide one. The choice is made again on each call,
// so a changed native_ takes effect from the next operation.
CorvaneApiNative& CorvaneApi::native()
{
    return native_ != nullptr ? *native_ : corvaneApiNative();
}

// Built at first use, so code that runs during static initialisation in other files can call it
// without depending on their order.
CorvaneApi& corvaneApi()
{
    static CorvaneApi api;
    return api;
}

// Uses the call() form that takes no method name. Nothing is returned or logged, so a caller
// cannot learn the outcome from here.
void CorvaneApi::stopCore()
{
    native().call();
}

// An empty string stands for failure; check for it before building paths, since an empty prefix
// would turn "/x" appended to it into a path at the root.
QString CorvaneApi::getWorkDir()
{
    const auto response = native().callWithResponse<WorkDirResponse>("GetWorkDir");
    if (!response) {
        Fail(QStringLiteral("Failed to get work dir via API"));
        return QString();
    }
    return QString::fromStdString(response->work_dir());
}

bool CorvaneApi::setLogLevel(CoreLogLevel level)
{
    SetLogLevelRequest request;
    // The level travels as its enum number, so the numbering of CoreLogLevel is part of the
    // contract with the service and must not be reordered.
    request.set_log_level(static_cast<quint32>(level));
    if (native().callWithRequest("SetLogLevel", request)) return true;
    Fail(QStringLiteral("Failed to set log level via API"));
    return false;
}

CorvaneStatus CorvaneApi::getStatus()
{
    const auto response = native().callWithResponse<CorvaneStatusResponse>("GetStatus");
    if (!response) {
        Fail(QStringLiteral("Failed to get CV status via API"));
        return TYPE_UNKNOWN_;
    }
    // The status arrives as a number and is checked before use: one that enumValueOf does not
    // recognise becomes TYPE_UNKNOWN_, the same answer as for a failed call. Switches over the
    // result therefore need no case for stray numbers.
    return enumValueOf<CorvaneStatus>(static_cast<int>(response->status())).value_or(TYPE_UNKNOWN_);
}

QList<MailFolder> CorvaneApi::getMailFolders()
{
    const auto response = native().callWithResponse<MailFolderList>("GetMailFolders");
    if (!response) {
        Fail(QStringLiteral("Failed to get mail folders via API"));
        return {};
    }
    return Wrap<MailFolder>(*response);
}

QList<int> CorvaneApi::getMailFoldersTypeForCreateFolder()
{
    const auto response = native().callWithResponse<MailFolderTypeList>("GetMailFoldersTypeForCreateFolder");
    // No return is needed here: TypeNumbers turns the missing response into an empty list, which
    // offers the caller no folder types.
    if (!response) Fail(QStringLiteral("Failed to get mail folders type for make create folder action via API"));
    return TypeNumbers(response);
}

CreateItemResult CorvaneApi::createMailFolder(quint32 parentId, const QString& name, MailFolderType type)
{
    CreateMailFolderRequest request;
    request.set_parent_mail_folder_id(parentId);
    request.set_name(name.toStdString());
    request.set_type(type);
    const auto response = native().callWithRequestAndResponse<CreateMailFolderResponse>("CreateMailFolder", request);
    if (!response) {
        Fail(QStringLiteral("Failed to create mail folder with name=") + name + QStringLiteral(" via API"));
        // The fallback is a member of the service's own result enum, so callers handle a failed
        // call in the same branch as a reported SQL failure. The log line above is what tells the
        // two apart. The remove, clear and rename methods follow the same pattern.
        return SQL_FAILURE_CREATE_ITEM;
    }
    return response->data();
}

RemoveItemResult CorvaneApi::removeMailFolder(quint32 folderId)
{
    const auto response =
        native().callWithRequestAndResponse<RemoveMailFolderResponse>("RemoveMailFolder", ById(folderId));
    if (!response) {
        Fail(QStringLiteral("Failed to remove mail folder with id=") + Num(folderId) + QStringLiteral(" via API"));
        return SQL_FAILURE_REMOVE_ITEM;
    }
    return response->data();
}

ClearItemResult CorvaneApi::clearMailFolder(quint32 folderId)
{
    const auto response =
        native().callWithRequestAndResponse<ClearMailFolderResponse>("ClearMailFolder", ById(folderId));
    if (!response) {
        Fail(QStringLiteral("Failed to clear mail folder with id=") + Num(folderId) + QStringLiteral(" via API"));
        return SQL_FAILURE_CLEAR_ITEM;
    }
    return response->data();
}

RenameItemResult CorvaneApi::renameMailFolder(quint32 folderId, const QString& name)
{
    // Rename needs its own request type because it carries a name besides the id, which the
    // message built by ById has no room for.
    RenameMailFolderRequest request;
    request.set_mail_folder_id(folderId);
    request.set_name(name.toStdString());
    const auto response = native().callWithRequestAndResponse<RenameMailFolderResponse>("RenameMailFolder", request);
    if (!response) {
        Fail(QStringLiteral("Failed to rename mail folder with id=") + Num(folderId) + QStringLiteral(" via API"));
        return SQL_FAILURE_RENAME_ITEM;
    }
    return response->data();
}

// The type is sent along with the id, and both are plain quint32 values, so exchanged arguments
// would compile without a warning. NOT_PREDEFINED is also the answer to a failed call, so the
// value alone does not prove that the service replied.
FolderPredefinedType CorvaneApi::getMailFolderPredefinedType(quint32 folderId, quint32 folderType)
{
    MailFolderPredefinedTypeRequest request;
    request.set_mail_folder_id(folderId);
    request.set_mail_folder_type(folderType);
    const auto response =
        native().callWithRequestAndResponse<MailFolderPredefinedTypeResponse>("GetMailFolderPredefinedType", request);
    if (!response) {
        Fail(QStringLiteral("Failed to get predefined type mail folder with id=") + Num(folderId) +
             QStringLiteral(" via API"));
        return NOT_PREDEFINED;
    }
    return response->data();
}

// The argument is a folder type, not a folder id, although it travels in the id field of the
// request. Passing an id would compile and ask about the wrong thing.
QList<int> CorvaneApi::getMailFoldersTypeForMoveLetters(quint32 sourceFolderType)
{
    const auto response = native().callWithRequestAndResponse<MailFolderTypeList>("GetMailFoldersTypeForMoveLetters",
                                                                                  ById(sourceFolderType));
    if (!response) Fail(QStringLiteral("Failed to get mail folders type for make move letter action via API"));
    return TypeNumbers(response);
}

QList<int> CorvaneApi::getMailFoldersTypeForMoveLetterWithCheckType(quint32 sourceType, const QList<quint32>& letterIds)
{
    MailFoldersTypeForMoveLetterRequest request;
    request.set_source_type(sourceType);
    // The ids are sent as given, in list order and with duplicates kept. An empty list still makes
    // the call, with the source type alone. The failure text equals that of
    // getMailFoldersTypeForMoveLetters, so the log does not tell which of the two failed.
    for (quint32 id : letterIds) request.add_letters_ids(id);
    const auto response = native().callWithRequestAndResponse<MailFolderTypeList>(
        "GetMailFoldersTypeForMoveLetterWithCheckType", request);
    if (!response) Fail(QStringLiteral("Failed to get mail folders type for make move letter action via API"));
    return TypeNumbers(response);
}

// As with moving letters, the id field carries a type: that of the folder being moved.
QList<int> CorvaneApi::getMailFoldersTypeForMoveFolder(quint32 movedFolderType)
{
    const auto response = native().callWithRequestAndResponse<MailFolderTypeList>("GetMailFoldersTypeForMoveFolder",
                                                                                  ById(movedFolderType));
    if (!response) Fail(QStringLiteral("Failed to get mail folders type for make move folder action via API"));
    return TypeNumbers(response);
}

// The source is the folder that moves and the destination the one it goes to. Both are quint32, so
// only the argument order keeps them apart.
MoveSideBarItemResult CorvaneApi::moveMailFolder(quint32 sourceId, quint32 destinationId)
{
    MoveMailFolderRequest request;
    request.set_source_mail_folder_id(sourceId);
    request.set_destination_folder_id(destinationId);
    const auto response = native().callWithRequestAndResponse<MoveMailFolderResponse>("MoveMailFolder", request);
    if (!response) {
        Fail(QStringLiteral("Failed to move folder id=") + Num(sourceId) + QStringLiteral(" to folder id=") +
             Num(destinationId) + QStringLiteral(" via API"));
        return SQL_FAILURE_MOVE_SIDEBAR_ITEM;
    }
    return response->data();
}

quint32 CorvaneApi::getUserDefinedMailFoldersCount()
{
    const auto response = native().callWithResponse<MailFolderCountResponse>("GetUserDefinedMailFoldersCount");
    // Zero is returned for a failed call as well as for a count of zero, so do not take it as
    // proof that no user folders exist.
    if (!response) {
        Fail(QStringLiteral("Failed to get user folders count via API"));
        return 0;
    }
    return response->count();
}

// No position is kept between calls: the caller passes the start of each page itself. After a page
// of 50 letters it adds 50 to startNumber and repeats the same filter, since another order or
// search phrase would make the pages come from different sequences. An empty list can also mean
// that the call failed.
QList<Letter> CorvaneApi::getLetters(quint32 folderId, quint32 startNumber, quint32 count, const LettersFilter& filter)
{
    GetLettersRequest request;
    *request.mutable_filter() = FilterRequest(folderId, filter);
    request.set_letters_start_number(startNumber);
    request.set_letters_count(count);
    const auto response = native().callWithRequestAndResponse<LetterList>("GetLetters", request);
    if (!response) {
        Fail(QStringLiteral("Failed to get letters via API"));
        return {};
    }
    return Wrap<Letter>(*response);
}

// Sends the filter message itself, without start or count, so the number covers the whole match
// and not one page. Use the same folder and filter as for getLetters, or the total will not fit
// the pages shown.
quint32 CorvaneApi::getLettersCount(quint32 folderId, const LettersFilter& filter)
{
    const auto response =
        native().callWithRequestAndResponse<LettersCountResponse>("GetLettersCount", FilterRequest(folderId, filter));
    if (!response) {
        Fail(QStringLiteral("Failed to get letters count in folder=") + Num(folderId) + QStringLiteral(" via API"));
        return 0;
    }
    return response->count();
}

// Shares its response type with getLettersCount but sends no request, so neither a folder nor a
// filter narrows the number.
quint32 CorvaneApi::getAllLettersCount()
{
    const auto response = native().callWithResponse<LettersCountResponse>("GetAllLettersCount");
    if (!response) {
        Fail(QStringLiteral("Failed to get letters count in folders via API"));
        return 0;
    }
    return response->count();
}

quint32 CorvaneApi::getMaxLenLetterMessage()
{
    LetterMessageLenRequest request;
    request.set_max_message_len(1);
    const auto response =
        native().callWithRequestAndResponse<LetterMessageLenResponse>("GetMaxLenLetterMessage", request);
    if (!response) {
        Fail(QStringLiteral("Failed to get max length letter message"));
        // A failed call gives a usable length instead of 0, so a caller that limits input to the
        // result still accepts text: a message of 2000 characters passes against 100000 but would
        // be refused against 0.
        return 100000;
    }
    return response->max_message_len();
}

Letter CorvaneApi::getLetter(quint32 letterId)
{
    // Not const, unlike the list responses, so that the message can be moved into the Letter on
    // return instead of being copied. The same holds for the other methods that wrap a single
    // message.
    auto response = native().callWithRequestAndResponse<corvane_api::Letter>("GetLetter", ById(letterId));
    if (!response) {
        Fail(QStringLiteral("Failed to get letter by id=") + Num(letterId) + QStringLiteral(" via API"));
        return Letter();
    }
    return Letter(std::move(*response));
}

// The whole message of the letter is sent, not a set of changes. No response message is read and
// the letter is const, so nothing the service may assign while saving reaches the caller's object;
// true means just that the call succeeded.
bool CorvaneApi::saveLetter(const Letter& letter)
{
    if (native().callWithRequest("SaveLetter", letter.proto())) return true;
    Fail(QStringLiteral("Failed to save letter with id=") + Num(letter.id()) + QStringLiteral(" via API"));
    return false;
}

// Sends the letter's content itself rather than the id of a stored one, so what goes out is the
// state of this object at the time of the call.
bool CorvaneApi::sendLetter(const Letter& letter)
{
    if (native().callWithRequest("SendLetter", letter.proto())) return true;
    Fail(QStringLiteral("Failed to send letter with id=") + Num(letter.id()) + QStringLiteral(" via API"));
    return false;
}

// Returns the service's verdict on the move. LETTER_IS_NOT_SAVED doubles as the fallback for a
// missing response, here and in the two bulk moves below, so a caller that explains this value to
// the user may be describing a failed call.
MoveItemResult CorvaneApi::moveLetterToMailFolderAndHandleResponse(quint32 letterId, quint32 folderId)
{
    MoveLetterToMailFolderRequest request;
    request.set_letter_id(letterId);
    request.set_mail_folder_id(folderId);
    const auto response =
        native().callWithRequestAndResponse<MoveItemResponse>("MoveLetterToMailFolderAndHandleResponse", request);
    if (!response) {
        Fail(QStringLiteral("Failed to move letter with id=") + Num(letterId) + QStringLiteral(" to folder id=") +
             Num(folderId) + QStringLiteral(" via API"));
        return LETTER_IS_NOT_SAVED;
    }
    return response->data();
}

// Takes two folder ids, while the single move above takes a letter id first; all are quint32, so
// the compiler cannot catch a mix-up.
MoveItemResult CorvaneApi::moveAllLettersToMailFolder(quint32 sourceId, quint32 destinationId)
{
    MoveAllLettersToMailFolderRequest request;
    request.set_source_mail_folder_id(sourceId);
    request.set_destination_folder_id(destinationId);
    const auto response = native().callWithRequestAndResponse<MoveItemResponse>("MoveAllLettersToMailFolder", request);
    if (!response) {
        Fail(QStringLiteral("Failed to move letters from folder id=") + Num(sourceId) +
             QStringLiteral(" to folder id=") + Num(destinationId) + QStringLiteral(" via API"));
        return LETTER_IS_NOT_SAVED;
    }
    return response->data();
}

MoveItemResult CorvaneApi::moveSelectedLettersToMailFolder(const QList<quint32>& letterIds, quint32 destinationId)
{
    MoveSelectedLettersToMailFolderRequest request;
    // An empty selection adds no ids but the request is still sent, so callers that want to avoid
    // a needless call must check the list first. One result comes back for the whole selection,
    // with no detail about single letters.
    for (quint32 id : letterIds) request.add_source_letters_ids(id);
    request.set_destination_folder_id(destinationId);
    const auto response =
        native().callWithRequestAndResponse<MoveItemResponse>("MoveSelectedLettersToMailFolder", request);
    if (!response) {
        Fail(QStringLiteral("Failed to move selected letters via API"));
        return LETTER_IS_NOT_SAVED;
    }
    return response->data();
}

// Works in both directions: read=false asks for the letter to be marked unread. The flag is
// written to the log on failure so that the two cases can be told apart.
bool CorvaneApi::markLetterAsRead(quint32 letterId, bool read)
{
    MarkLetterAsReadRequest request;
    request.set_letter_id(letterId);
    request.set_read(read);
    if (native().callWithRequest("MarkLetterAsRead", request)) return true;
    Fail(QStringLiteral("Failed to mark as read=") + Flag(read) + QStringLiteral(" letter with id=") + Num(letterId) +
         QStringLiteral(" via API"));
    return false;
}

QList<Receipt> CorvaneApi::getLetterReceipts(quint32 letterId)
{
    const auto response = native().callWithRequestAndResponse<ReceiptList>("GetLetterReceipts", ById(letterId));
    if (!response) {
        Fail(QStringLiteral("Failed to get receipts for letter with id=") + Num(letterId) + QStringLiteral(" via API"));
        return {};
    }
    return Wrap<Receipt>(*response);
}

// The service is asked for the full list either way, and skipRemoved filters it here, so passing
// true saves no traffic. With three contacts of which one is removed, true gives two and false
// gives three. ContactsApi::load passes false because it needs the removed ones too.
QList<Contact> CorvaneApi::getContacts(bool skipRemoved)
{
    const auto response = native().callWithResponse<ContactList>("GetContacts");
    if (!response) {
        Fail(QStringLiteral("Failed to get contacts via API"));
        return {};
    }
    // Wrap cannot be used here, as it would take the removed entries along.
    QList<Contact> contacts;
    for (const auto& item : response->items()) {
        if (skipRemoved && item.is_removed()) continue;
        contacts.append(Contact(item));
    }
    return contacts;
}

Contact CorvaneApi::getSelfContact()
{
    auto response = native().callWithResponse<corvane_api::Contact>("GetSelfContact");
    if (!response) {
        Fail(QStringLiteral("Failed to get self contact via API"));
        // The empty contact has id 0 and no name, which is also what ContactsApi holds once the
        // VPN keys are gone.
        return Contact();
    }
    return Contact(std::move(*response));
}

QList<Attachment> CorvaneApi::duplicateLetterAttachments(quint32 letterId)
{
    const auto response =
        native().callWithRequestAndResponse<AttachmentList>("DuplicateLetterAttachments", ById(letterId));
    if (!response) {
        Fail(QStringLiteral("Failed to duplicate attachments for letter with id=") + Num(letterId) +
             QStringLiteral(" via API"));
        // An empty list covers both a failed call and a response without items, so the caller
        // cannot see from it that attachments were lost on the way.
        return {};
    }
    return Wrap<Attachment>(*response);
}

Attachment CorvaneApi::getAttachment(quint32 attachmentId)
{
    auto response = native().callWithRequestAndResponse<corvane_api::Attachment>("GetAttachment", ById(attachmentId));
    if (!response) {
        Fail(QStringLiteral("Failed to get attachment by id=") + Num(attachmentId) + QStringLiteral(" via API"));
        return Attachment();
    }
    return Attachment(std::move(*response));
}

Attachment CorvaneApi::createAttachment(const QString& path)
{
    CreateAttachmentRequest request;
    // Only the path is sent, as UTF-8, and not the file's content, so the path must be one that
    // the service side can open. On failure the returned record is empty and its id() is 0.
    request.set_path(path.toStdString());
    auto response = native().callWithRequestAndResponse<corvane_api::Attachment>("CreateAttachment", request);
    if (!response) {
        Fail(QStringLiteral("Failed to create attachment from path=") + path + QStringLiteral(" via API"));
        return Attachment();
    }
    return Attachment(std::move(*response));
}

// The attachment is addressed by id, so Attachment objects that the GUI still holds keep their old
// data after a successful removal.
bool CorvaneApi::removeAttachment(quint32 attachmentId)
{
    if (native().callWithRequest("RemoveAttachment", ById(attachmentId))) return true;
    Fail(QStringLiteral("Failed to remove attachment with id=") + Num(attachmentId) + QStringLiteral(" via API"));
    return false;
}

bool CorvaneApi::exportAttachmentToFile(quint32 attachmentId, const QString& path)
{
    // Has its own request type because the target path travels with the id. The path is passed on
    // unchanged, with no check here for a file already there.
    ExportAttachmentRequest request;
    request.set_id(attachmentId);
    request.set_path(path.toStdString());
    if (native().callWithRequest("ExportAttachmentToFile", request)) return true;
    Fail(QStringLiteral("Failed to export attachment with id=") + Num(attachmentId) + QStringLiteral(" via API"));
    return false;
}

void CorvaneApi::subscribeToEvents(const void* owner, EventListener listener)
{
    CorvaneApiNative& binding = native();
    // isLoaded() is tested first, so events() is not touched without a library. If delivery cannot
    // start, the listener is not stored for later, and the caller has to subscribe again once the
    // library is there.
    if (!binding.isLoaded() || !binding.events().ensureStarted()) return;
    // The owner pointer is the key for removal, so unsubscribeFromEvents needs the same address.
    // With multiple inheritance, a pointer to another base of the same object can differ.
    EventListeners::subscribe(owner, std::move(listener));
}

void CorvaneApi::unsubscribeFromEvents(const void* owner)
{
    CorvaneApiNative& binding = native();
    if (binding.isLoaded()) binding.events().ensureStarted();
    // Removed whatever the binding: a listener must never outlive its owner.
    EventListeners::unsubscribe(owner);
}

// The outcome is read from result_code(), not data() as in the neighbouring methods. It answers
// the request to start; stage, state and statistics have their own methods below.
MigrationResult CorvaneApi::startMigration(const QString& inputFolder)
{
    StartMigrationRequest request;
    request.set_input_folder(inputFolder.toStdString());
    const auto response = native().callWithRequestAndResponse<StartMigrationResponse>("StartMigration", request);
    if (!response) {
        Fail(QStringLiteral("Failed to start migration db via API"));
        return UNKNOWN_ERROR;
    }
    return response->result_code();
}

MigrationCancellationResult CorvaneApi::stopMigration()
{
    const auto response = native().callWithResponse<StopMigrationResponse>("StopMigration");
    if (!response) {
        Fail(QStringLiteral("Failed to stop migration via API"));
        // A failed call looks like a migration that was not running, so a caller that must be sure
        // should ask for the process state as well.
        return MIGRATION_NOT_RUNNING;
    }
    return response->data();
}

MigrationStageData CorvaneApi::getMigrationStageInfo()
{
    auto response = native().callWithResponse<MigrationStageInfoResponse>("GetMigrationStageInfo");
    if (!response) {
        Fail(QStringLiteral("Failed to get migration statistics via API"));
        return MigrationStageData();
    }
    // The message is moved in, so the response must not be read after this line.
    return MigrationStageData(std::move(*response));
}

MigrationProcessState CorvaneApi::getMigrationProcessState()
{
    const auto response = native().callWithResponse<MigrationProcessStateResponse>("GetMigrationProcessState");
    if (!response) {
        Fail(QStringLiteral("Failed to get migration state via API"));
        // A loop that polls until IDLE also ends when a call fails; the error in the log is the
        // only sign that the state was not really reported.
        return IDLE;
    }
    return response->data();
}

int CorvaneApi::getParameterValue(const QString& keyName)
{
    ParameterValueRequest request;
    request.set_key_name(keyName.toStdString());
    const auto response = native().callWithRequestAndResponse<ParameterValueResponse>("GetParameterValue", request);
    if (!response) {
        Fail(QStringLiteral("Failed to get parameter db about migration state via API"));
        // Zero is also a value that can be stored, so a caller cannot tell a failed read from a
        // parameter set to 0. Choose the meaning of 0 for new keys with this in mind.
        return 0;
    }
    return response->data();
}

// Unlike the read above, this reports failure separately from the value, so the result is worth
// checking before the new value is relied on.
bool CorvaneApi::updateParameterValue(const QString& keyName, int value)
{
    UpdateParameterValueRequest request;
    request.set_key_name(keyName.toStdString());
    request.set_value(value);
    if (native().callWithRequest("UpdateParameterValue", request)) return true;
    Fail(QStringLiteral("Failed to update parameter db with keyName=") + keyName + QStringLiteral(" via API"));
    return false;
}

MigrationStatistics CorvaneApi::getMigrationStatistics()
{
    auto response = native().callWithResponse<MigrationStatisticsResponse>("GetMigrationStatistics");
    if (!response) {
        Fail(QStringLiteral("Failed to get migration statistics via API"));
        return MigrationStatistics();
    }
    return MigrationStatistics(std::move(*response));
}

// The mandatory flag is passed through to the service and has no effect on the handling here.
// Progress and results are fetched through the separate methods below.
MassEncryptionResult CorvaneApi::startEncryption(bool mandatory)
{
    StartEncryptionRequest request;
    request.set_is_mandatory(mandatory);
    const auto response = native().callWithRequestAndResponse<StartEncryptionResponse>("StartEncryption", request);
    if (!response) {
        Fail(QStringLiteral("Failed to start encryption all letters via API"));
        return MASS_ENCRYPTION_FAILED;
    }
    return response->data();
}

MassEncryptionResult CorvaneApi::startDecryption()
{
    // Decryption answers with the same response type as encryption but takes no request, so there
    // is no mandatory variant of it.
    const auto response = native().callWithResponse<StartEncryptionResponse>("StartDecryption");
    if (!response) {
        Fail(QStringLiteral("Failed to start decryption all letters via API"));
        return MASS_ENCRYPTION_FAILED;
    }
    return response->data();
}

// One service method stops either process, and the action is not sent: it selects the log text and
// nothing else. Passing the wrong action would still stop whatever is running and would only
// mislabel a failure.
MassEncryptionCancellationResult CorvaneApi::stopEncryption(EncryptionActionType action)
{
    const auto response = native().callWithResponse<StopEncryptionResponse>("StopEncryption");
    if (!response) {
        Fail(action == EncryptionActionType::Encryption
                 ? QStringLiteral("Failed to stop encryption all letters via API")
                 : QStringLiteral("Failed to stop decryption all letters via API"));
        return MASS_ENCRYPTION_NOT_RUNNING;
    }
    return response->data();
}

MassEncryptionProcessState CorvaneApi::getMassEncryptionProcessState()
{
    const auto response =
        native().callWithResponse<MassEncryptionProcessStateResponse>("GetMassEncryptionProcessState");
    if (!response) {
        Fail(QStringLiteral("Failed to get encryption all letters state via API"));
        // As with migration, a failed call reads as idle, so polling code sees the process as
        // finished.
        return MASS_ENCRYPTION_PROCESS_IDLE;
    }
    return response->data();
}

// Acts on one letter and reports success or failure only, apart from the mass process with its
// states and statistics. Letter objects already held by the GUI are not changed and have to be
// fetched again.
bool CorvaneApi::encryptLetter(quint32 letterId)
{
    EncryptLetterRequest request;
    request.set_letter_id(letterId);
    if (native().callWithRequest("EncryptLetter", request)) return true;
    Fail(QStringLiteral("Failed to encrypt letter via API"));
    return false;
}

bool CorvaneApi::decryptLetter(quint32 letterId)
{
    DecryptLetterRequest request;
    request.set_letter_id(letterId);
    if (native().callWithRequest("DecryptLetter", request)) return true;
    Fail(QStringLiteral("Failed to decrypt letter via API"));
    return false;
}

// Has no action argument, so the figures are those of whichever mass process the service reports;
// the caller must remember which one it started.
EncryptionStageData CorvaneApi::getMassEncryptionProcessInfo()
{
    auto response = native().callWithResponse<MassEncryptionProcessInfoResponse>("GetMassEncryptionProcessInfo");
    if (!response) {
        Fail(QStringLiteral("Failed to get encryption info via API"));
        return EncryptionStageData();
    }
    return EncryptionStageData(std::move(*response));
}

// The action again picks just the log text. The request is the same for both directions, so the
// statistics returned do not depend on it.
EncryptionStatistics CorvaneApi::getMassEncryptionStatistics(EncryptionActionType action)
{
    auto response = native().callWithResponse<MassEncryptionStatisticsResponse>("GetMassEncryptionStatistics");
    if (!response) {
        Fail(action == EncryptionActionType::Encryption
                 ? QStringLiteral("Failed to get encryption statistics via API")
                 : QStringLiteral("Failed to get decryption statistics via API"));
        return EncryptionStatistics();
    }
    return EncryptionStatistics(std::move(*response));
}

} // namespace cvgui
