// Every facade operation through the whole call path: the method it names,
// the request the service decodes, the value it makes of an answer, and its
// default with its log line when the call fails, answers nothing, or the
// library is absent.
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <QRegularExpression>

#include <functional>

#include "api/corvane_api.h"
#include "api/corvane_api_native.h"
#include "fake_service.h"
#include "show.h"
#include "stdout_capture.h"

namespace {

using namespace corvane_api;
using cvgui::corvaneApi;
using cvtest::FakeService;
using cvtest::Show;

// Returns a function, not text, so a table row can fix the request type now and decode later, when
// a call has been recorded. Protobuf prints no field that holds its default, so
// markLetterAsRead(7, false) reads as just "letter_id: 7".
template <typename Request>
std::function<QString(const FakeService::Call&)> Decoded()
{
    return [](const FakeService::Call& call) {
        // Keeps a missing request apart from a present one whose fields are all defaults, which
        // would print as an empty string.
        if (!call.request) return QStringLiteral("<none>");
        google::protobuf::TextFormat::Printer printer;
        // One line per message lets the expected text be a plain literal. The printer can leave a
        // space after the last field, which the trim below removes.
        printer.SetSingleLineMode(true);
        // Without this, Cyrillic text would be printed as octal escapes and could not be compared
        // with the readable names in the table.
        printer.SetUseUtf8StringEscaping(true);
        std::string text;
        printer.PrintToString(call.requestAs<Request>(), &text);
        return QString::fromStdString(text).trimmed();
    };
}
const auto kNoRequest = [](const FakeService::Call& call) {
    return call.request ? QStringLiteral("<bytes>") : QStringLiteral("<none>");
};

// The facade's error lines among what was printed.
QStringList FailureLines(const std::string& printed)
{
    QStringList lines;
    // Captures what follows the class name, so "[error] 12:34:56.789 CorvaneApi: Failed to stop
    // migration via API" gives "Failed to stop migration via API". Lines of another level or
    // another class do not match, and the changing time stays out of the comparison.
    static const QRegularExpression line(QStringLiteral(R"(^\[error\] \d\d:\d\d:\d\d\.\d\d\d CorvaneApi: (.*)$)"));
    for (const QString& text : QString::fromStdString(printed).split(QLatin1Char('\n'))) {
        const auto match = line.match(text);
        if (match.hasMatch()) lines.append(match.captured(1));
    }
    return lines;
}

// One facade call with all that is expected of it. The success test uses canned, decode, request
// and value; the failure tests leave canned alone and use method, response, fallback and failure.
// The rows fill these fields by position, so a field added or moved here shifts every row.
struct Op {
    // Also the key under which the failure test installs its failing handlers, so it must be the
    // exact name the facade calls.
    const char* method;
    std::function<void(FakeService&)> canned;
    // Takes no fake: the call goes through corvaneApi() to whichever bridge is in force, so the
    // same row also serves the test without a library.
    std::function<QString()> invoke;
    std::function<QString(const FakeService::Call&)> decode;
    QString request;  // as the service decodes it
    QString value;    // made of the canned answer
    // Checked against what the bridge was asked for, and used to skip the outcomes that make sense
    // only when an answer is read.
    bool response;    // a form with a response
    QString fallback; // default on failure
    QString failure;  // the error line; empty: none
};

// Lets a message be built and filled inside an expression. The type has to be named at the call,
// because it cannot be deduced from a generic lambda.
template <typename M>
M With(std::function<void(M&)> fill)
{
    M message;
    fill(message);
    return message;
}

// Sets just these two fields, so the letter's decoded text stays as short as "id: 7 subject:
// \"S\"".
corvane_api::Letter LetterMessage(quint32 id, const char* subject)
{
    corvane_api::Letter letter;
    letter.set_id(id);
    letter.set_subject(subject);
    return letter;
}

// Builds the whole table anew on each call; rows share no state, and the tests may run them in any
// order. A facade method that words its log differently by argument has a row for each wording, so
// a method name can occur twice.
std::vector<Op> Operations()
{
    // Wrapping an existing message adds no creation time, unlike a letter made from nothing, so
    // the rows that save and send it can expect an exact request. The lambdas copy it because they
    // run after this function has returned.
    const cvgui::Letter draft(LetterMessage(7, "S"));
    // Leaves the remaining fields at their defaults; the expected request shows them as
    // cache_results true and descending order. The folder is not set here but comes from the
    // argument of getLetters.
    const cvgui::LettersFilter filter{.filterBy = 1, .searchPhrase = QStringLiteral("счёт")};
    return {
        {"GetWorkDir",
         [](FakeService& f) { f.answer("GetWorkDir", With<WorkDirResponse>([](auto& m) { m.set_work_dir("/w"); })); },
         [] { return corvaneApi().getWorkDir(); }, kNoRequest, "<none>", "/w", true, "",
         "Failed to get work dir via API"},
        {"SetLogLevel", [](FakeService& f) { f.succeed("SetLogLevel"); },
         [] { return Show(corvaneApi().setLogLevel(cvgui::CoreLogLevel::LL_VERBOSE)); }, Decoded<SetLogLevelRequest>(),
         "log_level: 4", "true", false, "false", "Failed to set log level via API"},
        {"GetStatus",
         [](FakeService& f) { f.answer("GetStatus", With<CorvaneStatusResponse>([](auto& m) { m.set_status(32); })); },
         [] { return Show(corvaneApi().getStatus()); }, kNoRequest, "<none>", "VPN_KEYS_ABSENT", true, "TYPE_UNKNOWN_",
         "Failed to get CV status via API"},
        {"GetMailFolders",
         [](FakeService& f) {
             // The first folder gets no type, which then reads as the enum's zero value,
             // INBOX_FOLDER. The nested child checks that the tree is converted below the top
             // level; it appears in braces after its parent.
             f.answer("GetMailFolders", With<MailFolderList>([](auto& m) {
                          auto* inbox = m.add_items();
                          inbox->set_id(1);
                          inbox->set_name("Входящие");
                          auto* child = inbox->add_children();
                          child->set_id(6);
                          child->set_type(USER_DEFINED_FOLDER);
                          child->set_name("A");
                      }));
         },
         [] { return Show(corvaneApi().getMailFolders()); }, kNoRequest, "<none>",
         "[1:INBOX_FOLDER:Входящие{6:USER_DEFINED_FOLDER:A}]", true, "[]", "Failed to get mail folders via API"},
        {"GetMailFoldersTypeForCreateFolder",
         [](FakeService& f) {
             // The types are shown as numbers, so this list reads [0,1,4,5], in the order in which
             // the service gave them.
             f.answer("GetMailFoldersTypeForCreateFolder", With<MailFolderTypeList>([](auto& m) {
                          for (auto t : {INBOX_FOLDER, OUTBOX_FOLDER, DRAFTS_FOLDER, USER_DEFINED_FOLDER})
                              m.add_item(t);
                      }));
         },
         [] { return Show(corvaneApi().getMailFoldersTypeForCreateFolder()); }, kNoRequest, "<none>", "[0,1,4,5]", true,
         "[]", "Failed to get mail folders type for make create folder action via API"},
        {"CreateMailFolder",
         [](FakeService& f) {
             // The facade's result is taken from data; the status set beside it does not appear in
             // the value. The failure line quotes the requested name, since a folder that was not
             // created has no id to report.
             f.answer("CreateMailFolder", With<CreateMailFolderResponse>([](auto& m) {
                          m.set_operation_status(1);
                          m.set_data(DUPLICATE_ITEM_NAME);
                      }));
         },
         [] { return Show(corvaneApi().createMailFolder(3, QStringLiteral("Отчёты"), USER_DEFINED_FOLDER)); },
         Decoded<CreateMailFolderRequest>(), "parent_mail_folder_id: 3 name: \"Отчёты\" type: USER_DEFINED_FOLDER",
         "DUPLICATE_ITEM_NAME", true, "SQL_FAILURE_CREATE_ITEM",
         "Failed to create mail folder with name=Отчёты via API"},
        {"RemoveMailFolder",
         [](FakeService& f) {
             // A refusal by the service is an ordinary answer: the call succeeds, the reason is
             // returned and no error line is printed. The SQL_FAILURE value stands for a call that
             // itself failed.
             f.answer("RemoveMailFolder",
                      With<RemoveMailFolderResponse>([](auto& m) { m.set_data(FORBIDDEN_DELETE_ROOT_ITEM); }));
         },
         [] { return Show(corvaneApi().removeMailFolder(9)); }, Decoded<GetByIdRequest>(), "id: 9",
         "FORBIDDEN_DELETE_ROOT_ITEM", true, "SQL_FAILURE_REMOVE_ITEM",
         "Failed to remove mail folder with id=9 via API"},
        {"ClearMailFolder",
         [](FakeService& f) {
             // Like removal, but with its own answer type and its own fallback, so a caller can
             // tell from the value alone which operation failed.
             f.answer("ClearMailFolder",
                      With<ClearMailFolderResponse>([](auto& m) { m.set_data(FORBIDDEN_CLEAR_AUDIT_ITEM); }));
         },
         [] { return Show(corvaneApi().clearMailFolder(9)); }, Decoded<GetByIdRequest>(), "id: 9",
         "FORBIDDEN_CLEAR_AUDIT_ITEM", true, "SQL_FAILURE_CLEAR_ITEM", "Failed to clear mail folder with id=9 via API"},
        {"RenameMailFolder",
         [](FakeService& f) {
             // The request carries both id and new name, while the failure line gives just the id,
             // which is enough to find the existing folder.
             f.answer("RenameMailFolder",
                      With<RenameMailFolderResponse>([](auto& m) { m.set_data(DUPLICATE_ITEM_RENAME); }));
         },
         [] { return Show(corvaneApi().renameMailFolder(9, QStringLiteral("Новая"))); },
         Decoded<RenameMailFolderRequest>(), "mail_folder_id: 9 name: \"Новая\"", "DUPLICATE_ITEM_RENAME", true,
         "SQL_FAILURE_RENAME_ITEM", "Failed to rename mail folder with id=9 via API"},
        {"GetMailFolderPredefinedType",
         [](FakeService& f) {
             // When the call fails, the folder is reported as NOT_PREDEFINED, so callers cannot
             // take that value as proof without the log.
             f.answer("GetMailFolderPredefinedType",
                      With<MailFolderPredefinedTypeResponse>([](auto& m) { m.set_data(PREDEFINED); }));
         },
         [] { return Show(corvaneApi().getMailFolderPredefinedType(2, 2)); },
         Decoded<MailFolderPredefinedTypeRequest>(), "mail_folder_id: 2 mail_folder_type: 2", "PREDEFINED", true,
         "NOT_PREDEFINED", "Failed to get predefined type mail folder with id=2 via API"},
        {"GetLetters",
         [](FakeService& f) {
             // The folder argument 4 travels inside the nested filter, whereas the start and
             // count, both 30, sit beside it in the outer request.
             f.answer("GetLetters", With<LetterList>([](auto& m) { *m.add_items() = LetterMessage(7, "Тема"); }));
         },
         [filter] { return Show(corvaneApi().getLetters(4, 30, 30, filter)); }, Decoded<GetLettersRequest>(),
         "filter { cache_results: true mail_folder_id: 4 search_phrase: \"счёт\" order: ORDER_DESCENDING filter_by: 1 } "
         "letters_start_number: 30 letters_count: 30",
         "[letter 7 'Тема']", true, "[]", "Failed to get letters via API"},
        {"GetLettersCount",
         [](FakeService& f) {
             // Here the filter is the whole request, with no wrapper around it. Called with a
             // folder alone, the facade fills in the same defaults as above: cached results and
             // descending order.
             f.answer("GetLettersCount", With<LettersCountResponse>([](auto& m) { m.set_count(12); }));
         },
         [] { return Show(corvaneApi().getLettersCount(4)); }, Decoded<LettersFilterRequest>(),
         "cache_results: true mail_folder_id: 4 order: ORDER_DESCENDING", "12", true, "0",
         "Failed to get letters count in folder=4 via API"},
        {"GetAllLettersCount",
         [](FakeService& f) {
             // Counts over all folders, so there is nothing to send. A failed call gives 0, the
             // same value as an empty store, and only the error line tells them apart.
             f.answer("GetAllLettersCount", With<LettersCountResponse>([](auto& m) { m.set_count(40); }));
         },
         [] { return Show(corvaneApi().getAllLettersCount()); }, kNoRequest, "<none>", "40", true, "0",
         "Failed to get letters count in folders via API"},
        {"GetMaxLenLetterMessage",
         [](FakeService& f) {
             // The facade method takes no argument but sends a fixed 1. Its fallback is 100000,
             // not 0, so a failed call is not read as a limit that allows no text.
             f.answer("GetMaxLenLetterMessage",
                      With<LetterMessageLenResponse>([](auto& m) { m.set_max_message_len(5000); }));
         },
         [] { return Show(corvaneApi().getMaxLenLetterMessage()); }, Decoded<LetterMessageLenRequest>(),
         "max_message_len: 1", "5000", true, "100000", "Failed to get max length letter message"},
        {"GetLetter", [](FakeService& f) { f.answer("GetLetter", LetterMessage(7, "Тема")); },
         [] { return Show(corvaneApi().getLetter(7)); }, Decoded<GetByIdRequest>(), "id: 7", "letter 7 'Тема'", true,
         "letter 0 ''", "Failed to get letter by id=7 via API"},
        {"SaveLetter", [](FakeService& f) { f.succeed("SaveLetter"); },
         [draft] { return Show(corvaneApi().saveLetter(draft)); }, Decoded<corvane_api::Letter>(),
         "id: 7 subject: \"S\"", "true", false, "false", "Failed to save letter with id=7 via API"},
        {"SendLetter", [](FakeService& f) { f.succeed("SendLetter"); },
         [draft] { return Show(corvaneApi().sendLetter(draft)); }, Decoded<corvane_api::Letter>(),
         "id: 7 subject: \"S\"", "true", false, "false", "Failed to send letter with id=7 via API"},
        {"GetMailFoldersTypeForMoveLetters",
         [](FakeService& f) {
             // The argument goes out as a plain id request. The answer again reads as numbers:
             // outbox 1, trash 2, user-defined 5.
             f.answer("GetMailFoldersTypeForMoveLetters", With<MailFolderTypeList>([](auto& m) {
                          for (auto t : {OUTBOX_FOLDER, TRASH_FOLDER, USER_DEFINED_FOLDER}) m.add_item(t);
                      }));
         },
         [] { return Show(corvaneApi().getMailFoldersTypeForMoveLetters(1)); }, Decoded<GetByIdRequest>(), "id: 1",
         "[1,2,5]", true, "[]", "Failed to get mail folders type for make move letter action via API"},
        {"GetMailFoldersTypeForMoveLetterWithCheckType",
         [](FakeService& f) {
             // Sends the source type as well as the letters' ids. A repeated field prints once per
             // element, so {3, 4} becomes two letters_ids entries in the order passed.
             f.answer("GetMailFoldersTypeForMoveLetterWithCheckType", With<MailFolderTypeList>([](auto& m) {
                          for (auto t : {TRASH_FOLDER, USER_DEFINED_FOLDER}) m.add_item(t);
                      }));
         },
         [] {
             return Show(corvaneApi().getMailFoldersTypeForMoveLetterWithCheckType(5, {3, 4}));
         },
         Decoded<MailFoldersTypeForMoveLetterRequest>(), "source_type: 5 letters_ids: 3 letters_ids: 4", "[2,5]", true,
         "[]", "Failed to get mail folders type for make move letter action via API"},
        {"GetMailFoldersTypeForMoveFolder",
         [](FakeService& f) {
             // Has the same request and answer types as the query for moving letters; the method
             // name and the word "folder" in the failure line keep the two apart.
             f.answer("GetMailFoldersTypeForMoveFolder", With<MailFolderTypeList>([](auto& m) {
                          for (auto t : {DRAFTS_FOLDER, USER_DEFINED_FOLDER}) m.add_item(t);
                      }));
         },
         [] { return Show(corvaneApi().getMailFoldersTypeForMoveFolder(4)); }, Decoded<GetByIdRequest>(), "id: 4",
         "[4,5]", true, "[]", "Failed to get mail folders type for make move folder action via API"},
        {"MoveMailFolder",
         [](FakeService& f) {
             // Source 6 and destination 8 differ on purpose of the check: arguments passed in the
             // wrong order would change the decoded request, and so would a swap in the failure
             // line.
             f.answer("MoveMailFolder",
                      With<MoveMailFolderResponse>([](auto& m) { m.set_data(DUPLICATE_SIDEBAR_ITEM_MOVE); }));
         },
         [] { return Show(corvaneApi().moveMailFolder(6, 8)); }, Decoded<MoveMailFolderRequest>(),
         "source_mail_folder_id: 6 destination_folder_id: 8", "DUPLICATE_SIDEBAR_ITEM_MOVE", true,
         "SQL_FAILURE_MOVE_SIDEBAR_ITEM", "Failed to move folder id=6 to folder id=8 via API"},
        {"GetUserDefinedMailFoldersCount",
         [](FakeService& f) {
             // The count is answered in a message of its own, not the one used for letters. On
             // failure it becomes 0, which reads like having no user folders.
             f.answer("GetUserDefinedMailFoldersCount", With<MailFolderCountResponse>([](auto& m) { m.set_count(3); }));
         },
         [] { return Show(corvaneApi().getUserDefinedMailFoldersCount()); }, kNoRequest, "<none>", "3", true, "0",
         "Failed to get user folders count via API"},
        {"MoveLetterToMailFolderAndHandleResponse",
         [](FakeService& f) {
             // The reason for a refused move arrives as the value. The three operations that move
             // letters share the answer type and the fallback LETTER_IS_NOT_SAVED; their failure
             // lines differ.
             f.answer("MoveLetterToMailFolderAndHandleResponse",
                      With<MoveItemResponse>([](auto& m) { m.set_data(RESTRICT_TO_MOVE_SENDING_LETTER); }));
         },
         [] { return Show(corvaneApi().moveLetterToMailFolderAndHandleResponse(7, 8)); },
         Decoded<MoveLetterToMailFolderRequest>(), "letter_id: 7 mail_folder_id: 8", "RESTRICT_TO_MOVE_SENDING_LETTER",
         true, "LETTER_IS_NOT_SAVED", "Failed to move letter with id=7 to folder id=8 via API"},
        {"MoveAllLettersToMailFolder",
         [](FakeService& f) {
             // Its request has the same field names as the folder move, but it moves the contents
             // of folder 6 and is decoded as a different message type.
             f.answer("MoveAllLettersToMailFolder",
                      With<MoveItemResponse>([](auto& m) { m.set_data(MOVE_ITEM_IS_NOT_ALLOWED); }));
         },
         [] { return Show(corvaneApi().moveAllLettersToMailFolder(6, 8)); },
         Decoded<MoveAllLettersToMailFolderRequest>(), "source_mail_folder_id: 6 destination_folder_id: 8",
         "MOVE_ITEM_IS_NOT_ALLOWED", true, "LETTER_IS_NOT_SAVED",
         "Failed to move letters from folder id=6 to folder id=8 via API"},
        {"MoveSelectedLettersToMailFolder",
         [](FakeService& f) {
             f.answer("MoveSelectedLettersToMailFolder",
                      With<MoveItemResponse>([](auto& m) { m.set_data(ITEM_IS_ALREADY_MOVED); }));
         },
         [] {
             // The ids must reach the service in the order given, and the destination follows
             // them. The failure line names neither, since the selection may be long.
             return Show(corvaneApi().moveSelectedLettersToMailFolder({7, 9}, 8));
         },
         Decoded<MoveSelectedLettersToMailFolderRequest>(),
         "source_letters_ids: 7 source_letters_ids: 9 destination_folder_id: 8", "ITEM_IS_ALREADY_MOVED", true,
         "LETTER_IS_NOT_SAVED", "Failed to move selected letters via API"},
        {"MarkLetterAsRead", [](FakeService& f) { f.succeed("MarkLetterAsRead"); },
         [] { return Show(corvaneApi().markLetterAsRead(7, false)); }, Decoded<MarkLetterAsReadRequest>(),
         "letter_id: 7", "true", false, "false", "Failed to mark as read=false letter with id=7 via API"},
        {"GetLetterReceipts",
         [](FakeService& f) {
             // Two receipts of different types check that each keeps its own type and that the
             // answer's order is preserved.
             f.answer("GetLetterReceipts", With<ReceiptList>([](auto& m) {
                          auto* sent = m.add_items();
                          sent->set_id(1);
                          sent->set_type(LETTER_SENT);
                          auto* read = m.add_items();
                          read->set_id(2);
                          read->set_type(LETTER_READ);
                      }));
         },
         [] { return Show(corvaneApi().getLetterReceipts(7)); }, Decoded<GetByIdRequest>(), "id: 7",
         "[receipt 1 LETTER_SENT, receipt 2 LETTER_READ]", true, "[]",
         "Failed to get receipts for letter with id=7 via API"},
        {"GetContacts",
         [](FakeService& f) {
             // The removed contact comes first, so the expected text shows both that the service's
             // order is kept and that filtering drops the right entry.
             f.answer("GetContacts", With<ContactList>([](auto& m) {
                          auto* a = m.add_items();
                          a->set_id(11);
                          a->set_name("Beta");
                          a->set_is_removed(true);
                          auto* b = m.add_items();
                          b->set_id(10);
                          b->set_name("Alpha");
                      }));
         },
         [] {
             // Calls the facade twice, with and without removed contacts. Both send the same empty
             // request, so the filtering happens on this side of the bridge. Two calls also mean
             // two recorded entries, and two equal error lines when they fail.
             return Show(corvaneApi().getContacts(false)) + QStringLiteral(" / ") +
                    Show(corvaneApi().getContacts(true));
         },
         kNoRequest, "<none>", "[11 'Beta' removed, 10 'Alpha'] / [10 'Alpha']", true, "[] / []",
         "Failed to get contacts via API"},
        {"GetSelfContact",
         [](FakeService& f) {
             // The removed flag is left out and must read as false, which is why no "removed"
             // follows the name.
             f.answer("GetSelfContact", With<corvane_api::Contact>([](auto& m) {
                          m.set_id(10);
                          m.set_name("Alpha");
                      }));
         },
         [] { return Show(corvaneApi().getSelfContact()); }, kNoRequest, "<none>", "10 'Alpha'", true, "0 ''",
         "Failed to get self contact via API"},
        {"DuplicateLetterAttachments",
         [](FakeService& f) {
             // The request names the letter whose attachments are copied; the answer lists the
             // attachments as new records, each with id, name and size.
             f.answer("DuplicateLetterAttachments", With<AttachmentList>([](auto& m) {
                          auto* a = m.add_items();
                          a->set_id(21);
                          a->set_name("a.txt");
                          a->set_size(3);
                      }));
         },
         [] { return Show(corvaneApi().duplicateLetterAttachments(7)); }, Decoded<GetByIdRequest>(), "id: 7",
         "[attachment 21 'a.txt' 3]", true, "[]", "Failed to duplicate attachments for letter with id=7 via API"},
        {"GetAttachment",
         [](FakeService& f) {
             // The fallback is a blank attachment with id 0 and size 0, not a null, so a caller
             // has to look at the id to notice the failure.
             f.answer("GetAttachment", With<corvane_api::Attachment>([](auto& m) {
                          m.set_id(21);
                          m.set_name("a.txt");
                          m.set_size(3);
                      }));
         },
         [] { return Show(corvaneApi().getAttachment(21)); }, Decoded<GetByIdRequest>(), "id: 21",
         "attachment 21 'a.txt' 3", true, "attachment 0 '' 0", "Failed to get attachment by id=21 via API"},
        {"CreateAttachment",
         [](FakeService& f) {
             // This answer is computed from the request instead of being fixed, so the expected
             // name also proves that the path arrived intact.
             f.on("CreateAttachment", [](const CreateAttachmentRequest& request) {
                 corvane_api::Attachment made;
                 made.set_id(22);
                 // For "/tmp/отчёт.pdf" the last slash is at 4, so the name starts at 5. With no
                 // slash, rfind gives npos, adding 1 wraps to 0 and the whole path is the name.
                 made.set_name(request.path().substr(request.path().rfind('/') + 1));
                 made.set_size(10);
                 return made;
             });
         },
         [] { return Show(corvaneApi().createAttachment(QStringLiteral("/tmp/отчёт.pdf"))); },
         Decoded<CreateAttachmentRequest>(), "path: \"/tmp/отчёт.pdf\"", "attachment 22 'отчёт.pdf' 10", true,
         "attachment 0 '' 0", "Failed to create attachment from path=/tmp/отчёт.pdf via API"},
        {"RemoveAttachment", [](FakeService& f) { f.succeed("RemoveAttachment"); },
         [] { return Show(corvaneApi().removeAttachment(21)); }, Decoded<GetByIdRequest>(), "id: 21", "true", false,
         "false", "Failed to remove attachment with id=21 via API"},
        {"ExportAttachmentToFile", [](FakeService& f) { f.succeed("ExportAttachmentToFile"); },
         [] { return Show(corvaneApi().exportAttachmentToFile(21, QStringLiteral("/tmp/x"))); },
         Decoded<ExportAttachmentRequest>(), "id: 21 path: \"/tmp/x\"", "true", false, "false",
         "Failed to export attachment with id=21 via API"},
        {"StartMigration",
         [](FakeService& f) {
             // This answer keeps its outcome in result_code, unlike the neighbouring migration
             // answers, which use data.
             f.answer("StartMigration",
                      With<StartMigrationResponse>([](auto& m) { m.set_result_code(MIGRATION_IS_RUNNING_NOW); }));
         },
         [] { return Show(corvaneApi().startMigration(QStringLiteral("/old"))); }, Decoded<StartMigrationRequest>(),
         "input_folder: \"/old\"", "MIGRATION_IS_RUNNING_NOW", true, "UNKNOWN_ERROR",
         "Failed to start migration db via API"},
        {"StopMigration",
         [](FakeService& f) {
             // Stopping something already cancelled is a normal answer. If the call fails, the
             // result is MIGRATION_NOT_RUNNING.
             f.answer("StopMigration",
                      With<StopMigrationResponse>([](auto& m) { m.set_data(MIGRATION_ALREADY_CANCELLED); }));
         },
         [] { return Show(corvaneApi().stopMigration()); }, kNoRequest, "<none>", "MIGRATION_ALREADY_CANCELLED", true,
         "MIGRATION_NOT_RUNNING", "Failed to stop migration via API"},
        {"GetMigrationStageInfo",
         [](FakeService& f) {
             // Shown as stage, then completed over total: 3, 5 and 9 give "stage 3 5/9". Three
             // different numbers make any mix-up of the fields visible.
             f.answer("GetMigrationStageInfo", With<MigrationStageInfoResponse>([](auto& m) {
                          m.set_stage_tag(3);
                          m.set_total_steps(9);
                          m.set_completed_steps(5);
                      }));
         },
         [] { return Show(corvaneApi().getMigrationStageInfo()); }, kNoRequest, "<none>", "stage 3 5/9", true,
         "stage 0 0/0", "Failed to get migration statistics via API"},
        {"GetMigrationProcessState",
         [](FakeService& f) {
             // A failed query reads as IDLE, so the state alone does not prove that no migration
             // runs.
             f.answer("GetMigrationProcessState",
                      With<MigrationProcessStateResponse>([](auto& m) { m.set_data(IN_PROGRESS); }));
         },
         [] { return Show(corvaneApi().getMigrationProcessState()); }, kNoRequest, "<none>", "IN_PROGRESS", true,
         "IDLE", "Failed to get migration state via API"},
        {"GetParameterValue",
         [](FakeService& f) {
             // A negative value checks that the parameter stays signed all the way. The fallback
             // is 0, which a stored parameter may hold as well.
             f.answer("GetParameterValue", With<ParameterValueResponse>([](auto& m) { m.set_data(-4); }));
         },
         [] { return Show(corvaneApi().getParameterValue(QStringLiteral("migration.state"))); },
         Decoded<ParameterValueRequest>(), "key_name: \"migration.state\"", "-4", true, "0",
         "Failed to get parameter db about migration state via API"},
        {"UpdateParameterValue", [](FakeService& f) { f.succeed("UpdateParameterValue"); },
         [] { return Show(corvaneApi().updateParameterValue(QStringLiteral("encryption.all_letters"), 1)); },
         Decoded<UpdateParameterValueRequest>(), "key_name: \"encryption.all_letters\" value: 1", "true", false,
         "false", "Failed to update parameter db with keyName=encryption.all_letters via API"},
        {"GetMigrationStatistics",
         [](FakeService& f) {
             // All four numbers differ, so two counters read from each other's fields would change
             // the text "10 2 1 3".
             f.answer("GetMigrationStatistics", With<MigrationStatisticsResponse>([](auto& m) {
                          m.set_total_letters(10);
                          m.set_drafts(2);
                          m.set_encrypted_skipped(1);
                          m.set_skipped_from_omitted_folders(3);
                      }));
         },
         [] { return Show(corvaneApi().getMigrationStatistics()); }, kNoRequest, "<none>", "10 2 1 3", true, "0 0 0 0",
         "Failed to get migration statistics via API"},
        {"StartEncryption",
         [](FakeService& f) {
             // The mandatory flag is passed as true because false, being a default, would leave
             // nothing in the request to check.
             f.answer("StartEncryption",
                      With<StartEncryptionResponse>([](auto& m) { m.set_data(MASS_ENCRYPTION_IS_RUNNING_NOW); }));
         },
         [] { return Show(corvaneApi().startEncryption(true)); }, Decoded<StartEncryptionRequest>(),
         "is_mandatory: true", "MASS_ENCRYPTION_IS_RUNNING_NOW", true, "MASS_ENCRYPTION_FAILED",
         "Failed to start encryption all letters via API"},
        {"StartDecryption",
         [](FakeService& f) {
             // Decryption is answered with the same message type as encryption but sends no
             // request, as it has no mandatory flag.
             f.answer("StartDecryption",
                      With<StartEncryptionResponse>([](auto& m) { m.set_data(MASS_ENCRYPTION_IS_RUNNING_NOW); }));
         },
         [] { return Show(corvaneApi().startDecryption()); }, kNoRequest, "<none>", "MASS_ENCRYPTION_IS_RUNNING_NOW",
         true, "MASS_ENCRYPTION_FAILED", "Failed to start decryption all letters via API"},
        {"StopEncryption",
         [](FakeService& f) {
             // The action type is not sent: this row and the next call the same method with no
             // request, and the argument shows only in the wording of the failure line.
             f.answer("StopEncryption",
                      With<StopEncryptionResponse>([](auto& m) { m.set_data(MASS_ENCRYPTION_ALREADY_CANCELLED); }));
         },
         [] { return Show(corvaneApi().stopEncryption(cvgui::EncryptionActionType::Encryption)); }, kNoRequest,
         "<none>", "MASS_ENCRYPTION_ALREADY_CANCELLED", true, "MASS_ENCRYPTION_NOT_RUNNING",
         "Failed to stop encryption all letters via API"},
        {"StopEncryption",
         [](FakeService& f) {
             f.answer("StopEncryption",
                      With<StopEncryptionResponse>([](auto& m) { m.set_data(MASS_ENCRYPTION_ALREADY_CANCELLED); }));
         },
         [] { return Show(corvaneApi().stopEncryption(cvgui::EncryptionActionType::Decryption)); }, kNoRequest,
         "<none>", "MASS_ENCRYPTION_ALREADY_CANCELLED", true, "MASS_ENCRYPTION_NOT_RUNNING",
         "Failed to stop decryption all letters via API"},
        {"GetMassEncryptionProcessState",
         [](FakeService& f) {
             // One state covers both directions, so the value itself says that it is a decryption
             // that is running.
             f.answer("GetMassEncryptionProcessState", With<MassEncryptionProcessStateResponse>([](auto& m) {
                          m.set_data(MASS_DECRYPTION_PROCESS_IN_PROGRESS);
                      }));
         },
         [] { return Show(corvaneApi().getMassEncryptionProcessState()); }, kNoRequest, "<none>",
         "MASS_DECRYPTION_PROCESS_IN_PROGRESS", true, "MASS_ENCRYPTION_PROCESS_IDLE",
         "Failed to get encryption all letters state via API"},
        {"EncryptLetter", [](FakeService& f) { f.succeed("EncryptLetter"); },
         [] { return Show(corvaneApi().encryptLetter(7)); }, Decoded<EncryptLetterRequest>(), "letter_id: 7", "true",
         false, "false", "Failed to encrypt letter via API"},
        {"DecryptLetter", [](FakeService& f) { f.succeed("DecryptLetter"); },
         [] { return Show(corvaneApi().decryptLetter(7)); }, Decoded<DecryptLetterRequest>(), "letter_id: 7", "true",
         false, "false", "Failed to decrypt letter via API"},
        {"GetMassEncryptionProcessInfo",
         [](FakeService& f) {
             f.answer("GetMassEncryptionProcessInfo", With<MassEncryptionProcessInfoResponse>([](auto& m) {
                          // Total and completed are set in the opposite order to how they are
                          // shown: 10 and 4 read as "4/10".
                          m.set_total_steps(10);
                          m.set_completed_steps(4);
                      }));
         },
         [] { return Show(corvaneApi().getMassEncryptionProcessInfo()); }, kNoRequest, "<none>", "4/10", true, "0/0",
         "Failed to get encryption info via API"},
        {"GetMassEncryptionStatistics",
         [](FakeService& f) {
             // As with stopping, the service is not told which action is meant; the argument
             // merely selects "encryption" or "decryption" in the failure line.
             f.answer("GetMassEncryptionStatistics",
                      With<MassEncryptionStatisticsResponse>([](auto& m) { m.set_successfully_processed_letters(8); }));
         },
         [] { return Show(corvaneApi().getMassEncryptionStatistics(cvgui::EncryptionActionType::Encryption)); },
         kNoRequest, "<none>", "8", true, "0", "Failed to get encryption statistics via API"},
        {"GetMassEncryptionStatistics",
         [](FakeService& f) {
             f.answer("GetMassEncryptionStatistics",
                      With<MassEncryptionStatisticsResponse>([](auto& m) { m.set_successfully_processed_letters(8); }));
         },
         [] { return Show(corvaneApi().getMassEncryptionStatistics(cvgui::EncryptionActionType::Decryption)); },
         kNoRequest, "<none>", "8", true, "0", "Failed to get decryption statistics via API"},
        {"StopCore", [](FakeService& f) { f.succeed("StopCore"); },
         [] {
             // The facade method returns nothing, so the row supplies an empty string for both
             // success and failure. Its empty failure field means that no error line is expected
             // even when the call fails.
             corvaneApi().stopCore();
             return QString();
         },
         kNoRequest, "<none>", "", false, "", ""},
    };
}

TEST(GuiFacadeTest, EveryOperationNamesItsMethodSendsItsRequestAndReadsTheAnswer)
{
    for (const Op& op : Operations()) {
        // The failure text is added because some methods have two rows, which the method name
        // alone would not tell apart.
        SCOPED_TRACE(op.method + (" -> " + op.failure.toStdString()));
        FakeService fake;
        op.canned(fake);
        cvtest::StdoutCapture out;
        EXPECT_EQ(op.invoke(), op.value);
        EXPECT_TRUE(FailureLines(out.text()).isEmpty()) << out.text();
        // Without a recorded call the loop below would check nothing and pass. It is a loop
        // because the contacts row makes two calls.
        ASSERT_FALSE(fake.calls().empty());
        for (const FakeService::Call& call : fake.calls()) {
            EXPECT_EQ(call.method, op.method);
            EXPECT_EQ(op.decode(call), op.request);
            EXPECT_EQ(call.wantedResponse, op.response);
        }
    }
}

// Runs the rows against each way a call can go wrong. The rows' own answers are not installed, so
// the fake knows just what the outcome prepares.
TEST(GuiFacadeTest, FailedRefusedAndEmptyAnswersGiveTheDefaultAndOneErrorLine)
{
    struct Outcome {
        const char* name;
        std::function<void(FakeService&, const char*)> prepare;
        // True where the fault lies in the answer's bytes, which a form without a response does
        // not read.
        bool onlyWithResponse;
    };
    const Outcome outcomes[] = {
        {"bridge answers 0", [](FakeService& f, const char* method) { f.fail(method); }, false},
        {"no handler: unknown method", [](FakeService&, const char*) {}, false},
        // A response of no bytes reads as a failure, though the call succeeded.
        {"success with an empty answer", [](FakeService& f, const char* method) { f.succeed(method); }, true},
        {"answer of bytes that do not parse",
         [](FakeService& f, const char* method) {
             f.onRaw(method, [](const FakeService::Call&) {
                 return FakeService::Answer{1, std::string("\xff\xff\xff", 3), {}};
             });
         },
         true},
    };
    for (const Outcome& outcome : outcomes) {
        for (const Op& op : Operations()) {
            // For such a form an empty success is simply a success: setLogLevel would return true,
            // not its fallback.
            if (outcome.onlyWithResponse && !op.response) continue;
            SCOPED_TRACE(std::string(outcome.name) + ": " + op.method + " -> " + op.failure.toStdString());
            FakeService fake;
            outcome.prepare(fake, op.method);
            cvtest::StdoutCapture out;
            EXPECT_EQ(op.invoke(), op.fallback);
            // The whole list is compared, so a second error line for the same failure is caught as
            // well as a missing one.
            const QStringList expected = op.failure.isEmpty() ? QStringList() : QStringList(op.failure);
            QStringList lines = FailureLines(out.text());
            // getContacts is called twice by its row.
            if (std::string(op.method) == "GetContacts") lines.removeDuplicates();
            EXPECT_EQ(lines, expected) << out.text();
        }
    }
}

TEST(GuiFacadeTest, WithoutTheLibraryEveryOperationGivesItsDefault)
{
    cvtest::StdoutCapture loading;
    auto absent = cvgui::CorvaneApiNative::load(QStringLiteral("/nonexistent/lib/libcorvane.so"));
    // Searching backwards from position 0 can match only at the start, so this tests that the
    // printed text begins with the message and the path.
    EXPECT_EQ(loading.text().rfind("Failed to load Corvane API library: /nonexistent/lib/libcorvane.so", 0), 0u)
        << loading.text();
    // Ends this capture before the rows start their own.
    loading.restore();
    ASSERT_FALSE(absent->isLoaded());
    // From here on corvaneApi() uses the unloaded bridge. The override is declared after it and
    // therefore ends first.
    cvgui::ScopedNativeOverride use(*absent);
    for (const Op& op : Operations()) {
        SCOPED_TRACE(op.method + (" -> " + op.failure.toStdString()));
        cvtest::StdoutCapture out;
        EXPECT_EQ(op.invoke(), op.fallback);
        QStringList lines = FailureLines(out.text());
        if (std::string(op.method) == "GetContacts") lines.removeDuplicates();
        EXPECT_EQ(lines, op.failure.isEmpty() ? QStringList() : QStringList(op.failure)) << out.text();
    }
    // Subscriptions do nothing and say nothing.
    cvtest::StdoutCapture out;
    // The capture's address is only an owner key here. With no library there is nothing to
    // register with, so the listener is not stored and the callback is never run.
    corvaneApi().subscribeToEvents(&out, [](int, int) {});
    EXPECT_FALSE(cvgui::EventListeners::contains(&out));
    corvaneApi().unsubscribeFromEvents(&out);
    EXPECT_EQ(out.text(), "");
    EXPECT_EQ(absent->version(), 0);
}

TEST(GuiFacadeTest, LetterNotFoundIsANewLetterOfNow)
{
    FakeService fake;
    fake.fail("GetLetter");
    // The letter's time is taken somewhere inside the call, so it is bounded from both sides
    // instead of compared for equality; whole seconds could tick over in between.
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    cvtest::StdoutCapture out;
    const cvgui::Letter letter = corvaneApi().getLetter(0);
    // The fallback is a usable new letter, marked by id 0 and dated now, not an error object.
    EXPECT_EQ(letter.id(), 0u);
    EXPECT_GE(letter.creationDateTime().toSecsSinceEpoch(), before);
    EXPECT_LE(letter.creationDateTime().toSecsSinceEpoch(), QDateTime::currentSecsSinceEpoch());
    // Id 0 is a request of no bytes.
    ASSERT_EQ(fake.calls().size(), 1u);
    EXPECT_FALSE(fake.calls()[0].request.has_value());
}

TEST(GuiFacadeTest, SavedLetterIsTheSharedMessageWithItsReceivers)
{
    FakeService fake;
    corvane_api::Letter sent;
    // Keeps the decoded letter for the checks below; returning nothing, it stands for an operation
    // whose answer is just success.
    fake.on("SaveLetter", [&](const corvane_api::Letter& request) { sent = request; });
    cvgui::Letter letter;
    // Copied before the changes on purpose: copies of a letter share one message, so the subject
    // and receivers set through one are seen through the other.
    const cvgui::Letter holder = letter; // another model's copy
    letter.setSubject(QStringLiteral("Отчёт"));
    letter.setReceiverIds(RECEIVER_TO, {10, 11});
    // Saves the untouched copy, so the new subject and receivers can reach the service only
    // through the shared message.
    ASSERT_TRUE(corvaneApi().saveLetter(holder));
    EXPECT_EQ(fake.lastRequest<corvane_api::Letter>("SaveLetter").SerializeAsString(), sent.SerializeAsString());
    EXPECT_EQ(sent.subject(), "Отчёт");
    ASSERT_EQ(sent.receivers_size(), 2);
    EXPECT_EQ(sent.receivers(1).id(), 11u);
    // A letter made from nothing has already been given its creation time, and saving must pass it
    // on unchanged.
    EXPECT_EQ(sent.creation_date_time(), letter.proto().creation_date_time());
}

} // namespace
