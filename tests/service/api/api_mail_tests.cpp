// Mail operations through the real daemon: the gate, the answers, the events,
// search, encryption, migration and the exchange between two nodes.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>

#include "old_db_writer.h"
#include "tests/service/api/api_method_table.h"
#include "tests/service/api/service_fixture.h"

namespace cv::apitest {
namespace {

using corvane_api::EventType;

// The search resumes one character after each hit, so overlapping matches count: "aa" occurs twice
// in "aaa". An empty needle matches at every position and at the end, which gives text.size() + 1.
size_t Occurrences(const std::string& text, const std::string& needle)
{
    size_t count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
    return count;
}

// The text has to match the daemon's log line exactly, because the gate test both searches for it
// and counts it. The quotes around the name keep a method from matching another whose name merely
// begins the same way.
std::string Refusal(const std::string& name)
{
    return "Call '" + name + "' is not allowed due to error status";
}

// Whether `expected` appears in `events` in this order (other events may lie between).
::testing::AssertionResult InOrder(const std::vector<EventPair>& events, const std::vector<EventPair>& expected)
{
    // One pass with a cursor: an event moves it on by at most one place. Expecting A, B and seeing
    // A, C, B takes next from 0 to 1, leaves it there, then to 2. An entry listed twice therefore
    // needs two separate events, and an empty expectation always succeeds.
    size_t next = 0;
    for (const auto& event : events) {
        if (next < expected.size() && event == expected[next]) ++next;
    }
    if (next == expected.size()) return ::testing::AssertionSuccess();
    // Reaching this point means next is still below expected.size(), so expected[next] is valid
    // and names the first entry that found no match.
    std::ostringstream text;
    text << "missing event " << expected[next].first << "/" << expected[next].second << " in order; got:";
    for (const auto& [type, value] : events) text << " " << type << "/" << value;
    return ::testing::AssertionFailure() << text.str();
}

TEST_F(ApiServiceTest, MethodTableCoversTheWholeService)
{
    // 57 unary methods here, plus the event stream and StopCore.
    EXPECT_EQ(UnaryMethods().size() + 2, 59u);
    // Seven rows of the table must carry always_allowed; the two methods outside the table bring
    // the sum to nine. A new service method changes one or both totals, so the table and these
    // numbers have to be updated together.
    EXPECT_EQ(std::count_if(UnaryMethods().begin(), UnaryMethods().end(),
                            [](const MethodCase& m) { return m.always_allowed; }) +
                  2,
              9);
}

// Takes the daemon into its error status by switching the keys off, calls every unary method,
// switches the keys on and calls them all again. The first round checks who is refused, the second
// that nobody is refused any more and that each method gives the answer its table row expects.
TEST_F(ApiServiceTest, GateRefusesAllButNineMethodsWhileKeysAreAbsent)
{
    Daemon& daemon = Start();
    EventRecorder status_events(daemon.Stub(), 1);
    // The subscription is set up asynchronously. Waiting for the daemon's log line makes sure that
    // the recorder is registered before the status changes; otherwise the event with 32 could pass
    // unseen.
    ASSERT_TRUE(LogShows(daemon, "Event reactor for handler 1 created"));

    network_->State(kSelf, "keys=off");
    // The daemon notices the missing keys on its own schedule, so the status is polled. The calls
    // below mean something only once it has reached 32.
    ASSERT_TRUE(WaitFor([&] { return StatusOf(daemon) == 32; }, 15000ms)) << StatusOf(daemon);
    // Subscribing stays possible in the error status.
    EventRecorder late(daemon.Stub(), 2);
    ASSERT_TRUE(LogShows(daemon, "Event reactor for handler 2 created"));
    for (const MethodCase& method : UnaryMethods()) {
        const grpc::Status status = CallByPath(daemon.Channel(), MethodPath(method.name));
        if (method.always_allowed) {
            EXPECT_EQ(status.error_code(), StatusCode::OK) << method.name;
            EXPECT_EQ(daemon.Log().find(Refusal(method.name)), std::string::npos) << method.name;
        } else {
            EXPECT_EQ(status.error_code(), StatusCode::ABORTED) << method.name;
            // A refused caller gets the bare ABORTED code with an empty message; the reason
            // appears in the daemon's log and nowhere in the answer.
            EXPECT_EQ(status.error_message(), "") << method.name;
            EXPECT_TRUE(LogShows(daemon, Refusal(method.name), 2000ms)) << method.name;
        }
    }

    network_->State(kSelf, "keys=on");
    ASSERT_TRUE(WaitFor([&] { return StatusOf(daemon) == 1; }, 15000ms)) << StatusOf(daemon);
    // The refusals of the first round are still in the log, so their absence cannot be tested.
    // Instead the count per method is taken before and after the second round, and the two must be
    // equal.
    const std::string before = daemon.Log();
    for (const MethodCase& method : UnaryMethods()) {
        const grpc::Status status = CallByPath(daemon.Channel(), MethodPath(method.name));
        // fresh holds the code a method gives on an unfilled store in normal status. It need not
        // be OK, which is why the check compares codes and prints the message on a mismatch.
        EXPECT_EQ(status.error_code(), method.fresh) << method.name << ": " << status.error_message();
    }
    const std::string after = daemon.Log();
    for (const MethodCase& method : UnaryMethods()) {
        EXPECT_EQ(Occurrences(after, Refusal(method.name)), Occurrences(before, Refusal(method.name))) << method.name;
    }
    EXPECT_TRUE(status_events.WaitEvent(corvane_api::CV_STATUS_CHANGED, 32));
    EXPECT_TRUE(status_events.WaitEvent(corvane_api::CV_STATUS_CHANGED, 1));
    EXPECT_TRUE(
        InOrder(status_events.Events(), {{corvane_api::CV_STATUS_CHANGED, 32}, {corvane_api::CV_STATUS_CHANGED, 1}}));
    // This recorder joined when the status was already 32, so it is asked just for the return to
    // 1, while the earlier one must show both changes in order.
    EXPECT_TRUE(late.WaitEvent(corvane_api::CV_STATUS_CHANGED, 1));
}

// Pins the answers a client sees before any letter, migration or encryption exists, and then the
// failures for ids that are not in the store. The steps only read or fail, so the order of the
// blocks does not matter, but a step that stored something would disturb the rest.
TEST_F(ApiServiceTest, DefaultAnswersOfAFreshStore)
{
    Daemon& daemon = Start();
    auto& stub = daemon.Stub();
    google::protobuf::Empty empty;

    corvane_api::MailFolderList folders;
    ASSERT_TRUE(Invoke([&](auto* c) { return stub.GetMailFolders(c, empty, &folders); }).ok());
    std::set<corvane_api::MailFolderType> types;
    for (const auto& folder : folders.items()) {
        types.insert(folder.type());
        EXPECT_EQ(folder.children_size(), 0) << folder.name();
    }
    // Comparing sets makes the test independent of the order in which the folders are listed.
    EXPECT_EQ(types, (std::set<corvane_api::MailFolderType>{corvane_api::INBOX_FOLDER, corvane_api::OUTBOX_FOLDER,
                                                            corvane_api::TRASH_FOLDER, corvane_api::AUDIT_FOLDER,
                                                            corvane_api::DRAFTS_FOLDER}));

    corvane_api::GetByIdRequest zero;
    corvane_api::Letter letter;
    ASSERT_TRUE(Invoke([&](auto* c) { return stub.GetLetter(c, zero, &letter); }).ok());
    // An unset id is 0, and that is not an error: the call succeeds with a letter whose serialized
    // size is 0, meaning that no field differs from its default.
    EXPECT_EQ(letter.ByteSizeLong(), 0u);

    corvane_api::GetByIdRequest audit;
    // The id field carries a folder type here, not the id of a stored folder. For the audit type
    // the service offers no destination at all, so the list comes back empty.
    audit.set_id(corvane_api::AUDIT_FOLDER);
    corvane_api::MailFolderTypeList destinations;
    ASSERT_TRUE(Invoke([&](auto* c) { return stub.GetMailFoldersTypeForMoveLetters(c, audit, &destinations); }).ok());
    EXPECT_EQ(destinations.item_size(), 0);

    corvane_api::LetterMessageLenRequest len_request;
    // The 7 sent here does not influence the answer: the service reports its own limit of 100000.
    len_request.set_max_message_len(7);
    corvane_api::LetterMessageLenResponse len;
    ASSERT_TRUE(Invoke([&](auto* c) { return stub.GetMaxLenLetterMessage(c, len_request, &len); }).ok());
    EXPECT_EQ(len.max_message_len(), 100000u);

    corvane_api::MigrationStageInfoResponse stage;
    ASSERT_TRUE(Invoke([&](auto* c) { return stub.GetMigrationStageInfo(c, empty, &stage); }).ok());
    EXPECT_EQ(stage.stage_tag(), -1);
    // With nothing running the total is 1 rather than 0, so a progress value worked out as
    // completed divided by total is 0/1 and not a division by zero. The encryption answer below
    // keeps the same rule.
    EXPECT_EQ(stage.total_steps(), 1u);
    EXPECT_EQ(stage.completed_steps(), 0u);

    corvane_api::MassEncryptionProcessInfoResponse info;
    ASSERT_TRUE(Invoke([&](auto* c) { return stub.GetMassEncryptionProcessInfo(c, empty, &info); }).ok());
    EXPECT_EQ(info.total_steps(), 1u);
    EXPECT_EQ(info.completed_steps(), 0u);

    corvane_api::StopMigrationResponse stop_migration;
    ASSERT_TRUE(Invoke([&](auto* c) { return stub.StopMigration(c, empty, &stop_migration); }).ok());
    // Stopping something that is not running still succeeds as a call and sets operation_status to
    // 1. The actual outcome is in data, so a client has to look there and not just at the first
    // two.
    EXPECT_EQ(stop_migration.operation_status(), 1u);
    EXPECT_EQ(stop_migration.data(), corvane_api::MIGRATION_NOT_RUNNING);

    corvane_api::StopEncryptionResponse stop_encryption;
    ASSERT_TRUE(Invoke([&](auto* c) { return stub.StopEncryption(c, empty, &stop_encryption); }).ok());
    EXPECT_EQ(stop_encryption.operation_status(), 1u);
    EXPECT_EQ(stop_encryption.data(), corvane_api::MASS_ENCRYPTION_NOT_RUNNING);

    corvane_api::WorkDirResponse work_dir;
    ASSERT_TRUE(Invoke([&](auto* c) { return stub.GetWorkDir(c, empty, &work_dir); }).ok());
    EXPECT_EQ(fs::path(work_dir.work_dir()), daemon.WorkDir());

    corvane_api::Contact self;
    ASSERT_TRUE(Invoke([&](auto* c) { return stub.GetSelfContact(c, empty, &self); }).ok());
    EXPECT_EQ(self.id(), 0x0A000001u);
    EXPECT_EQ(self.name(), "Бухгалтерия");

    corvane_api::ContactList contacts;
    ASSERT_TRUE(Invoke([&](auto* c) { return stub.GetContacts(c, empty, &contacts); }).ok());
    ASSERT_GE(contacts.items_size(), 2);
    corvane_api::GetByIdRequest peer;
    peer.set_id(0x0A000002);
    corvane_api::Contact contact;
    ASSERT_TRUE(Invoke([&](auto* c) { return stub.GetContact(c, peer, &contact); }).ok());
    EXPECT_EQ(contact.name(), "Канцелярия");

    // Failures with their log lines; RemoveLetter is not offered.
    struct Failure {
        // The lambdas capture the requests, the stub and the output messages by reference and run
        // later in the loop, so all of these are declared before the table and must live until the
        // loop is done.
        const char* what;
        std::function<grpc::Status(grpc::ClientContext*)> call;
        StatusCode code;
        const char* line; // nullptr: no line of the handler
    };
    corvane_api::GetByIdRequest missing;
    missing.set_id(987654);
    corvane_api::EncryptLetterRequest encrypt;
    encrypt.set_letter_id(987654);
    corvane_api::CreateAttachmentRequest directory;
    // This path exists but names a directory, so the attachment fails for what the path is and not
    // because it is missing.
    directory.set_path(daemon.WorkDir().string());
    corvane_api::Contact contact_out;
    corvane_api::AttachmentList attachments_out;
    corvane_api::Attachment attachment_out;
    const Failure failures[] = {
        {"RemoveLetter", [&](auto* c) { return stub.RemoveLetter(c, missing, &empty); }, StatusCode::UNIMPLEMENTED,
         "RemoveLetter: RemoveLetter not implemented"},
        {"GetContact", [&](auto* c) { return stub.GetContact(c, missing, &contact_out); }, StatusCode::ABORTED,
         "GetContact: Failed to find contact"},
        {"EncryptLetter", [&](auto* c) { return stub.EncryptLetter(c, encrypt, &empty); }, StatusCode::ABORTED,
         "EncryptLetter: Failed to save letter with encryption"},
        {"CreateAttachment", [&](auto* c) { return stub.CreateAttachment(c, directory, &attachment_out); },
         StatusCode::ABORTED, "CreateAttachment: Failed to save attachment"},
        {"GetAttachment", [&](auto* c) { return stub.GetAttachment(c, missing, &attachment_out); }, StatusCode::ABORTED,
         "GetAttachment: Failed to get attachment"},
        {"DuplicateLetterAttachments",
         [&](auto* c) { return stub.DuplicateLetterAttachments(c, missing, &attachments_out); }, StatusCode::ABORTED,
         nullptr},
    };
    for (const Failure& failure : failures) {
        const grpc::Status status = Invoke(failure.call);
        EXPECT_EQ(status.error_code(), failure.code) << failure.what;
        // As with the gate, the client sees a code without text; the explanation is looked up in
        // the log.
        EXPECT_EQ(status.error_message(), "") << failure.what;
        if (failure.line != nullptr) {
            EXPECT_TRUE(LogShows(daemon, std::string("api_service.cpp")) && LogShows(daemon, failure.line, 2000ms))
                << failure.what;
        }
    }
    // The row with a null line was skipped in the loop above. This is its counterpart: the call
    // fails, yet the handler writes no line under its own name.
    EXPECT_EQ(daemon.Log().find("DuplicateLetterAttachments:"), std::string::npos);
}

// A handler id belongs to one live stream at a time. The test opens a second stream with the same
// id, shows that the first survives it, then unsubscribes and shows that the id can be used again.
TEST_F(ApiServiceTest, UnsubscribeAndDuplicateSubscription)
{
    Daemon& daemon = Start();
    EventRecorder first(daemon.Stub(), 77);
    ASSERT_TRUE(LogShows(daemon, "Event reactor for handler 77 created"));
    {
        // The scope limits the second recorder's lifetime. Its stream is ended by the service with
        // UNIMPLEMENTED, whereas the stream already registered under 77 stays in place.
        EventRecorder duplicate(daemon.Stub(), 77);
        const auto end = duplicate.WaitEnd();
        ASSERT_TRUE(end.has_value());
        EXPECT_EQ(end->error_code(), StatusCode::UNIMPLEMENTED);
        EXPECT_TRUE(LogShows(daemon, "Event reactor for handler 77 is already exist"));
    }
    // The first stream goes on receiving.
    corvane_api::CreateMailFolderRequest create;
    // The folder matters here just as a cause: creating it makes the daemon announce
    // FOLDER_CREATED, which the first stream must still deliver after the duplicate was turned
    // away.
    create.set_parent_mail_folder_id(RootFolder(daemon, corvane_api::INBOX_FOLDER));
    create.set_type(corvane_api::USER_DEFINED_FOLDER);
    create.set_name("Входящие проекты");
    corvane_api::CreateMailFolderResponse created;
    ASSERT_TRUE(Invoke([&](auto* c) { return daemon.Stub().CreateMailFolder(c, create, &created); }).ok());
    EXPECT_EQ(created.data(), corvane_api::NO_ERROR_CREATE_ITEM);
    EXPECT_TRUE(first.WaitEvent(corvane_api::FOLDER_CREATED));

    // The first 77 ends the stream, the second finds it already gone, and 4242 was not subscribed
    // at all. All three calls return OK, so a client may unsubscribe repeatedly without checking
    // first.
    for (uint64_t id : {77ull, 77ull, 4242ull}) {
        corvane_api::UnsubscribeFromEventsRequest request;
        request.set_handler_ptr(id);
        google::protobuf::Empty empty;
        EXPECT_TRUE(Invoke([&](auto* c) {
                        return daemon.Stub().UnsubscribeFromEventsViaFuncCallback(c, request, &empty);
                    }).ok());
    }
    const auto end = first.WaitEnd();
    ASSERT_TRUE(end.has_value());
    // A stream closed by unsubscribing ends with an OK status, which lets a client tell it from
    // the refusal of a duplicate.
    EXPECT_TRUE(end->ok());
    EXPECT_TRUE(LogShows(daemon, "Event reactor for handler 77 deleted"));
    EXPECT_TRUE(LogShows(daemon, "Event reactor for handler 4242 doesn't exist"));
    // The id is free again.
    EventRecorder again(daemon.Stub(), 77);
    // The line from the first subscription is still in the log, so searching for it would succeed
    // at once. The second occurrence is what proves the new registration.
    EXPECT_TRUE(
        WaitFor([&] { return Occurrences(daemon.Log(), "Event reactor for handler 77 created") == 2; }, 10000ms));
}

// Runs a folder and a letter through create, rename, save, move, clear and remove while two
// streams listen. Both must record the same sequence, and that sequence must contain the expected
// events in the order of the calls.
TEST_F(ApiServiceTest, FolderAndLetterEventsReachTwoSubscribersInOneOrder)
{
    Daemon& daemon = Start();
    auto& stub = daemon.Stub();
    EventRecorder one(stub, 101);
    EventRecorder two(stub, 202);
    ASSERT_TRUE(LogShows(daemon, "Event reactor for handler 101 created"));
    ASSERT_TRUE(LogShows(daemon, "Event reactor for handler 202 created"));
    const uint32_t inbox = RootFolder(daemon, corvane_api::INBOX_FOLDER);
    const uint32_t drafts = RootFolder(daemon, corvane_api::DRAFTS_FOLDER);
    const uint32_t trash = RootFolder(daemon, corvane_api::TRASH_FOLDER);

    corvane_api::CreateMailFolderRequest create;
    create.set_parent_mail_folder_id(inbox);
    create.set_type(corvane_api::USER_DEFINED_FOLDER);
    create.set_name("Проекты");
    corvane_api::CreateMailFolderResponse created;
    ASSERT_TRUE(Invoke([&](auto* c) { return stub.CreateMailFolder(c, create, &created); }).ok());
    ASSERT_EQ(created.data(), corvane_api::NO_ERROR_CREATE_ITEM);
    google::protobuf::Empty empty;
    corvane_api::MailFolderList folders;
    ASSERT_TRUE(Invoke([&](auto* c) { return stub.GetMailFolders(c, empty, &folders); }).ok());
    // The id is looked up by name among the children of the root folders, since the folder was
    // created below the inbox. 0 stands for not found, and the assertion after the loop stops the
    // test before it is used as an id.
    uint32_t projects = 0;
    for (const auto& root : folders.items()) {
        for (const auto& child : root.children()) {
            if (child.name() == "Проекты") projects = child.id();
        }
    }
    ASSERT_NE(projects, 0u);

    corvane_api::RenameMailFolderRequest rename;
    rename.set_mail_folder_id(projects);
    rename.set_name("Проекты 2026");
    corvane_api::RenameMailFolderResponse renamed;
    ASSERT_TRUE(Invoke([&](auto* c) { return stub.RenameMailFolder(c, rename, &renamed); }).ok());
    EXPECT_EQ(renamed.data(), corvane_api::NO_ERROR_RENAME_ITEM);

    corvane_api::Letter draft;
    draft.set_subject("Черновик");
    draft.set_message("Текст");
    ASSERT_TRUE(Invoke([&](auto* c) { return stub.SaveLetter(c, draft, &empty); }).ok());
    ASSERT_TRUE(one.WaitEvent(corvane_api::NEW_LETTER));
    // SaveLetter returns an empty message, so the new letter's id is taken from the value of its
    // NEW_LETTER event. The wait above guarantees that the event has been recorded; the 0 at the
    // end is what the lambda needs to return on every path.
    const uint32_t letter = [&] {
        for (const auto& [type, value] : one.Events()) {
            if (type == corvane_api::NEW_LETTER) return value;
        }
        return 0u;
    }();

    corvane_api::MoveLetterToMailFolderRequest move;
    move.set_letter_id(letter);
    move.set_mail_folder_id(trash);
    corvane_api::MoveItemResponse moved;
    ASSERT_TRUE(Invoke([&](auto* c) { return stub.MoveLetterToMailFolderAndHandleResponse(c, move, &moved); }).ok());
    EXPECT_EQ(moved.operation_status(), 1u);
    EXPECT_EQ(moved.data(), corvane_api::NO_ERROR_MOVE_ITEM);

    corvane_api::GetByIdRequest folder_id;
    folder_id.set_id(projects);
    corvane_api::ClearMailFolderResponse cleared;
    ASSERT_TRUE(Invoke([&](auto* c) { return stub.ClearMailFolder(c, folder_id, &cleared); }).ok());
    corvane_api::RemoveMailFolderResponse removed;
    ASSERT_TRUE(Invoke([&](auto* c) { return stub.RemoveMailFolder(c, folder_id, &removed); }).ok());
    EXPECT_EQ(removed.data(), corvane_api::NO_ERROR_REMOVE_ITEM);
    ASSERT_TRUE(one.WaitEvent(corvane_api::FOLDER_REMOVED, projects));
    ASSERT_TRUE(two.WaitEvent(corvane_api::FOLDER_REMOVED, projects));
    // Equal counts alone could be a coincidence halfway through. Both recorders have already shown
    // the removal, the last step of the test, so equal counts now mean that the two lists can be
    // compared.
    ASSERT_TRUE(WaitFor([&] { return one.Count() == two.Count(); }, 5000ms));

    EXPECT_EQ(one.Events(), two.Events());
    // The value beside a type is the id of the folder or letter concerned. A move updates the
    // source folder, then the destination, and is then announced itself. Other events may lie
    // between, such as a drafts update caused by the save.
    EXPECT_TRUE(InOrder(one.Events(), {{corvane_api::FOLDER_CREATED, projects},
                                       {corvane_api::FOLDER_RENAMED, projects},
                                       {corvane_api::NEW_LETTER, letter},
                                       {corvane_api::MAIL_FOLDER_UPDATED, drafts},
                                       {corvane_api::MAIL_FOLDER_UPDATED, trash},
                                       {corvane_api::LETTER_MOVED, letter},
                                       {corvane_api::FOLDER_CLEARED, projects},
                                       {corvane_api::FOLDER_REMOVED, projects}}));
}

// Builds three drafts and moves them singly and in groups to pin which moves are refused and how
// each call reports it. One handler fails the call, while the others return OK and put the outcome
// in the response.
TEST_F(ApiServiceTest, MoveRulesOfTheHandlers)
{
    Daemon& daemon = Start();
    auto& stub = daemon.Stub();
    google::protobuf::Empty empty;
    const uint32_t drafts = RootFolder(daemon, corvane_api::DRAFTS_FOLDER);
    const uint32_t trash = RootFolder(daemon, corvane_api::TRASH_FOLDER);
    const uint32_t inbox = RootFolder(daemon, corvane_api::INBOX_FOLDER);

    EventRecorder events(stub, 9);
    ASSERT_TRUE(LogShows(daemon, "Event reactor for handler 9 created"));
    std::vector<uint32_t> letters;
    for (int i = 0; i < 3; ++i) {
        corvane_api::Letter draft;
        draft.set_subject("Letter " + std::to_string(i));
        ASSERT_TRUE(Invoke([&](auto* c) { return stub.SaveLetter(c, draft, &empty); }).ok());
        ASSERT_TRUE(events.WaitEvents(letters.size() + 1));
        // The wait above counts events of every type, and saving a letter causes more than one.
        // This second wait counts NEW_LETTER alone, so the loop does not go on before the id of
        // this round's letter can be read.
        ASSERT_TRUE(WaitFor(
            [&] {
                const auto all = events.Events();
                return std::count_if(all.begin(), all.end(), [](const EventPair& e) {
                           return e.first == corvane_api::NEW_LETTER;
                       }) == static_cast<long>(letters.size() + 1);
            },
            10000ms));
        // Events keeps the whole history, so ids from earlier rounds turn up again and are skipped
        // by the search. One new id is added per round, which leaves letters in the order of
        // creation.
        for (const auto& [type, value] : events.Events()) {
            if (type == corvane_api::NEW_LETTER && std::find(letters.begin(), letters.end(), value) == letters.end()) {
                letters.push_back(value);
            }
        }
    }
    ASSERT_EQ(letters.size(), 3u);
    // One letter goes to the trash; a selection spanning both folders is refused.
    corvane_api::MoveLetterToMailFolderRequest move;
    move.set_letter_id(letters[0]);
    move.set_mail_folder_id(trash);
    ASSERT_TRUE(Invoke([&](auto* c) { return stub.MoveLetterToMailFolder(c, move, &empty); }).ok());

    corvane_api::MoveSelectedLettersToMailFolderRequest mixed;
    // At this point letters[1] lies in the drafts and letters[0] in the trash. The refusal
    // therefore concerns the mix of source folders, while the destination, the inbox, differs from
    // both.
    for (uint32_t id : {letters[1], letters[0]}) mixed.add_source_letters_ids(id);
    mixed.set_destination_folder_id(inbox);
    corvane_api::MoveItemResponse response;
    ASSERT_TRUE(Invoke([&](auto* c) { return stub.MoveSelectedLettersToMailFolder(c, mixed, &response); }).ok());
    // The call is OK and operation_status is 1 even though nothing was moved. Clients have to read
    // data to learn of the refusal.
    EXPECT_EQ(response.operation_status(), 1u);
    EXPECT_EQ(response.data(), corvane_api::MOVE_ITEM_IS_NOT_ALLOWED);
    corvane_api::GetByIdRequest get;
    corvane_api::Letter letter;
    // Both letters are read back to show that a refused selection moves nothing, not even the
    // letters that come first in it.
    get.set_id(letters[1]);
    ASSERT_TRUE(Invoke([&](auto* c) { return stub.GetLetter(c, get, &letter); }).ok());
    EXPECT_EQ(letter.mail_folder_id(), drafts);
    get.set_id(letters[0]);
    ASSERT_TRUE(Invoke([&](auto* c) { return stub.GetLetter(c, get, &letter); }).ok());
    EXPECT_EQ(letter.mail_folder_id(), trash);

    // Letters of one folder move together.
    corvane_api::MoveSelectedLettersToMailFolderRequest same;
    for (uint32_t id : {letters[1], letters[2]}) same.add_source_letters_ids(id);
    same.set_destination_folder_id(trash);
    ASSERT_TRUE(Invoke([&](auto* c) { return stub.MoveSelectedLettersToMailFolder(c, same, &response); }).ok());
    EXPECT_EQ(response.data(), corvane_api::NO_ERROR_MOVE_ITEM);
    // For a group move a single event type carries the destination folder's id, unlike
    // LETTER_MOVED, whose value is the letter's id.
    EXPECT_TRUE(events.WaitEvent(corvane_api::LETTERS_MOVED, trash));

    // A move the core refuses fails the plain call and is reported by the other.
    corvane_api::MoveLetterToMailFolderRequest nowhere;
    // letters[0] has been in the trash since the first move, so this one would leave it where it
    // is.
    nowhere.set_letter_id(letters[0]);
    nowhere.set_mail_folder_id(trash);
    EXPECT_EQ(Invoke([&](auto* c) { return stub.MoveLetterToMailFolder(c, nowhere, &empty); }).error_code(),
              StatusCode::ABORTED);
    EXPECT_TRUE(LogShows(daemon, "MoveLetterToMailFolder: Failed to move letter"));
    ASSERT_TRUE(
        Invoke([&](auto* c) { return stub.MoveLetterToMailFolderAndHandleResponse(c, nowhere, &response); }).ok());
    EXPECT_EQ(response.data(), corvane_api::ITEM_IS_ALREADY_MOVED);
}

// One subscriber stops reading while another keeps up. A single letter is moved to and fro until
// the daemon ends the stream of the idle one; then the test checks that the reading client missed
// nothing and that the slow one received an unbroken beginning of the same sequence.
TEST_F(ApiServiceTest, ASubscriberThatStopsReadingIsCutOffWithoutHoldingUpOthers)
{
    Daemon& daemon = Start();
    auto& stub = daemon.Stub();
    google::protobuf::Empty empty;
    // A client of its own with a small receive window, so that the service's
    // queue for it fills instead of the transport's buffers.
    grpc::ChannelArguments arguments;
    // With bandwidth probing on, gRPC would widen the receive window by itself and take in more
    // data than the lookahead set below allows for.
    arguments.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
    arguments.SetInt(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, 1024);
    auto slow_stub = CorvaneApiService::NewStub(
        grpc::CreateCustomChannel(daemon.address(), grpc::InsecureChannelCredentials(), arguments));
    EventRecorder slow(*slow_stub, 1);
    EventRecorder fast(stub, 2);
    ASSERT_TRUE(LogShows(daemon, "Event reactor for handler 1 created"));
    ASSERT_TRUE(LogShows(daemon, "Event reactor for handler 2 created"));
    // Reading is paused only after both registrations are confirmed, so the slow stream is
    // established and its backlog comes from the events caused below.
    slow.Pause(true);

    corvane_api::Letter draft;
    draft.set_subject("Ping-pong");
    ASSERT_TRUE(Invoke([&](auto* c) { return stub.SaveLetter(c, draft, &empty); }).ok());
    ASSERT_TRUE(fast.WaitEvent(corvane_api::NEW_LETTER));
    // This relies on NEW_LETTER being the first event the recorder received; it is subscribed
    // before the save, and the value is then used as the letter's id.
    const uint32_t letter = fast.Events().front().second;
    const uint32_t drafts = RootFolder(daemon, corvane_api::DRAFTS_FOLDER);
    const uint32_t trash = RootFolder(daemon, corvane_api::TRASH_FOLDER);
    // Every move announces several events; go on until the service gives up on
    // the client that does not read.
    const std::string cut = "Event stream of handler 1 ended";
    int moves = 0;
    // Reading the whole log is costly, so it is searched when moves is a multiple of 250 and
    // skipped otherwise by the short-circuit. The loop ends at the first such check that finds the
    // line, or at 60000 moves, where the assertion after it decides.
    for (; moves < 60000 && (moves % 250 != 0 || daemon.Log().find(cut) == std::string::npos); ++moves) {
        corvane_api::MoveLetterToMailFolderRequest move;
        move.set_letter_id(letter);
        // The letter starts in the drafts, so even moves go to the trash and odd ones back. Each
        // is a real change of folder; moving it to where it already lies would be refused and
        // would stop the test.
        move.set_mail_folder_id(moves % 2 == 0 ? trash : drafts);
        ASSERT_TRUE(Invoke([&](auto* c) { return stub.MoveLetterToMailFolder(c, move, &empty); }).ok());
    }
    ASSERT_TRUE(LogShows(daemon, cut)) << moves << " moves";

    // The reading client got every event meanwhile.
    size_t settled = 0;
    // Events may still be on their way after the last move. The recorder counts as settled when
    // two polls in a row see the same count above zero; the first poll only stores its number for
    // the next one.
    ASSERT_TRUE(WaitFor(
        [&] {
            const size_t now = fast.Count();
            const bool same = now == settled && now > 0;
            settled = now;
            return same;
        },
        30000ms));
    // Two lower bounds in one: at least three events per move, and at least 10000 in all. With
    // 5000 moves the first rules and asks for 15000; with 1000 moves the second does, so a stream
    // cut after a short backlog would fail here.
    EXPECT_GE(fast.Count(), std::max<size_t>(static_cast<size_t>(moves) * 3, 10000));

    // Once it reads again, the slow client finds a prefix of the same events and the end.
    slow.Pause(false);
    const auto end = slow.WaitEnd(30000ms);
    ASSERT_TRUE(end.has_value());
    // This code tells the client that it was dropped for falling behind, in contrast to the OK
    // after an unsubscribe.
    EXPECT_EQ(end->error_code(), StatusCode::RESOURCE_EXHAUSTED);
    const auto got = slow.Events();
    const auto all = fast.Events();
    // std::equal below reads got.size() elements from all without knowing where it ends, so the
    // length has to be checked first, with an assertion that stops the test.
    ASSERT_LE(got.size(), all.size());
    // What waited in the full queue is dropped with the stream.
    EXPECT_LT(got.size(), all.size());
    EXPECT_TRUE(std::equal(got.begin(), got.end(), all.begin()));
    EXPECT_TRUE(LogShows(daemon, "Event reactor for handler 1 deleted"));
}

// An attachment is created free, and the letter that first lists it becomes its owner. Other
// letters may not take it over, neither by saving nor by sending, but the owner can be saved
// again, and its attachments can be duplicated for further use.
TEST_F(ApiServiceTest, SaveLetterRefusesAnotherLettersAttachment)
{
    Daemon& daemon = Start();
    auto& stub = daemon.Stub();
    google::protobuf::Empty empty;
    const fs::path file = temp_.path() / "отчёт.txt";
    // The stream is a temporary that is closed at the end of this statement, so the text is on
    // disk before the daemon is asked to read the file.
    std::ofstream(file) << "quarterly figures";
    corvane_api::CreateAttachmentRequest create;
    create.set_path(file.string());
    corvane_api::Attachment attachment;
    ASSERT_TRUE(Invoke([&](auto* c) { return stub.CreateAttachment(c, create, &attachment); }).ok());
    EXPECT_NE(attachment.id(), 0u);
    // letter_id 0 marks an attachment that belongs to no letter yet; saving the owner below
    // replaces it with the letter's id.
    EXPECT_EQ(attachment.letter_id(), 0u);
    EXPECT_EQ(attachment.name(), "отчёт.txt");
    // "quarterly figures" is 9 + 1 + 7 = 17 bytes.
    EXPECT_EQ(attachment.size(), 17u);

    EventRecorder events(stub, 3);
    ASSERT_TRUE(LogShows(daemon, "Event reactor for handler 3 created"));
    corvane_api::Letter owner;
    owner.set_subject("Owner");
    owner.add_attachment_ids(attachment.id());
    ASSERT_TRUE(Invoke([&](auto* c) { return stub.SaveLetter(c, owner, &empty); }).ok());
    ASSERT_TRUE(events.WaitEvent(corvane_api::NEW_LETTER));
    const uint32_t owner_id = events.Events().front().second;
    corvane_api::GetByIdRequest get;
    get.set_id(owner_id);
    corvane_api::AttachmentList list;
    ASSERT_TRUE(Invoke([&](auto* c) { return stub.GetLetterAttachments(c, get, &list); }).ok());
    ASSERT_EQ(list.items_size(), 1);
    EXPECT_EQ(list.items(0).letter_id(), owner_id);

    for (bool send : {false, true}) {
        corvane_api::Letter thief;
        thief.set_subject("Thief");
        thief.add_attachment_ids(list.items(0).id());
        // The letter has a receiver, so the refusal to send it is not down to a missing one.
        thief.add_receivers()->set_id(0x0A000002);
        const grpc::Status status = Invoke(
            [&](auto* c) { return send ? stub.SendLetter(c, thief, &empty) : stub.SaveLetter(c, thief, &empty); });
        EXPECT_EQ(status.error_code(), StatusCode::ABORTED) << send;
    }
    EXPECT_TRUE(LogShows(daemon, "SaveLetter: Failed to save letter"));
    EXPECT_TRUE(LogShows(daemon, "SendLetter: Failed to send letter"));
    ASSERT_TRUE(Invoke([&](auto* c) { return stub.GetLetterAttachments(c, get, &list); }).ok());
    // The refused calls must leave no trace: the owner keeps its attachment, and the count below
    // stays at 1, so neither attempt stored a letter.
    EXPECT_EQ(list.items_size(), 1);
    corvane_api::LettersCountResponse count;
    ASSERT_TRUE(Invoke([&](auto* c) { return stub.GetAllLettersCount(c, empty, &count); }).ok());
    EXPECT_EQ(count.count(), 1u);

    // The owner itself may list it again, and its copies belong to nobody yet.
    owner.set_id(owner_id);
    // Now that the message carries an id, it stands for the stored letter, and listing the
    // attachment that this letter already owns is accepted.
    ASSERT_TRUE(Invoke([&](auto* c) { return stub.SaveLetter(c, owner, &empty); }).ok());
    corvane_api::AttachmentList copies;
    ASSERT_TRUE(Invoke([&](auto* c) { return stub.DuplicateLetterAttachments(c, get, &copies); }).ok());
    ASSERT_EQ(copies.items_size(), 1);
    // The copy has an id of its own, so it can be given to a new letter without touching the
    // owner's attachment. Its content is compared below through an export.
    EXPECT_NE(copies.items(0).id(), list.items(0).id());
    const fs::path exported = temp_.path() / "exported.txt";
    corvane_api::ExportAttachmentRequest export_request;
    export_request.set_id(copies.items(0).id());
    // This call takes the full name of the target file, whereas ExportAttachment in the two-node
    // test is given a directory.
    export_request.set_path(exported.string());
    ASSERT_TRUE(Invoke([&](auto* c) { return stub.ExportAttachmentToFile(c, export_request, &empty); }).ok());
    EXPECT_EQ(ReadFile(exported), "quarterly figures");
}

// Fills the drafts with 35 letters and checks pages, ordering, search and counts against them.
// After that come filters the service has to refuse, where the page call and the count call must
// agree on code and text.
TEST_F(ApiServiceTest, SearchAndPaging)
{
    Daemon& daemon = Start();
    auto& stub = daemon.Stub();
    google::protobuf::Empty empty;
    const uint32_t drafts = RootFolder(daemon, corvane_api::DRAFTS_FOLDER);
    for (int i = 0; i < 35; ++i) {
        corvane_api::Letter draft;
        char subject[32];
        // The two-digit number makes the order by subject equal to the order of creation; without
        // the zero, 10 would sort before 2. Multiples of 7 get the extra word, that is 0, 7, 14,
        // 21 and 28, which gives the search its five hits.
        std::snprintf(subject, sizeof subject, "Letter %02d%s", i, i % 7 == 0 ? " отчёт" : "");
        draft.set_subject(subject);
        draft.set_message("Body " + std::to_string(i));
        ASSERT_TRUE(Invoke([&](auto* c) { return stub.SaveLetter(c, draft, &empty); }).ok());
    }
    struct Case {
        const char* what;
        uint32_t start, count;
        std::string phrase;
        corvane_api::Order order;
        size_t expected;
        const char* first;
    };
    // A page is a window over the sorted result: from 30 on, 35 letters leave 5, and from 40 on
    // none. A window past the end and a window of size 0 are both valid and return an empty list.
    const Case cases[] = {
        {"first page", 0, 30, "", corvane_api::ORDER_ASCENDING, 30, "Letter 00 отчёт"},
        {"last page", 30, 30, "", corvane_api::ORDER_ASCENDING, 5, "Letter 30"},
        {"descending", 0, 2, "", corvane_api::ORDER_DESCENDING, 2, "Letter 34"},
        {"empty page", 0, 0, "", corvane_api::ORDER_ASCENDING, 0, ""},
        {"beyond the end", 40, 30, "", corvane_api::ORDER_ASCENDING, 0, ""},
        {"search", 0, 30, "отчёт", corvane_api::ORDER_ASCENDING, 5, "Letter 00 отчёт"},
    };
    for (const Case& c : cases) {
        corvane_api::GetLettersRequest request;
        request.mutable_filter()->set_mail_folder_id(drafts);
        request.mutable_filter()->set_order_by(corvane_api::ORDER_BY_SUBJECT);
        request.mutable_filter()->set_order(c.order);
        if (!c.phrase.empty()) {
            request.mutable_filter()->set_search_phrase(c.phrase);
            request.mutable_filter()->set_search_by(corvane_api::SEARCH_BY_SUBJECT);
        }
        request.set_letters_start_number(c.start);
        request.set_letters_count(c.count);
        corvane_api::LetterList list;
        ASSERT_TRUE(Invoke([&](auto* ctx) { return stub.GetLetters(ctx, request, &list); }).ok()) << c.what;
        // This has to be an assertion and not an expectation, because the first item is read next
        // and would not exist in an empty list.
        ASSERT_EQ(static_cast<size_t>(list.items_size()), c.expected) << c.what;
        if (c.expected > 0) {
            EXPECT_EQ(list.items(0).subject(), c.first) << c.what;
        }
        for (const auto& letter : list.items()) {
            EXPECT_EQ(letter.mail_folder_id(), drafts);
            EXPECT_EQ(letter.mail_folder_type(), static_cast<uint32_t>(corvane_api::DRAFTS_FOLDER));
            EXPECT_EQ(letter.type(), corvane_api::LETTER_OUTGOING_DRAFT);
        }
        corvane_api::LettersCountResponse count;
        // The count call gets the filter alone and knows nothing of the window. It therefore gives
        // 35 for the empty pages too, and 5 for the search.
        ASSERT_TRUE(Invoke([&](auto* ctx) { return stub.GetLettersCount(ctx, request.filter(), &count); }).ok());
        EXPECT_TRUE(count.is_operation_successful());
        EXPECT_EQ(count.count(), c.phrase.empty() ? 35u : 5u) << c.what;
    }

    // An order key outside OrderBy has no order in the store: page and count
    // both refuse it, rather than a count of 35 beside an empty page.
    for (const int order_by : {3, 5, 64, -1, INT32_MAX}) {
        // The text doubles as the tail of the service's message, so it must be spelled exactly as
        // the service spells it.
        const std::string what = "order_by " + std::to_string(order_by);
        corvane_api::GetLettersRequest request;
        request.mutable_filter()->set_mail_folder_id(drafts);
        request.mutable_filter()->set_order_by(static_cast<corvane_api::OrderBy>(order_by));
        request.set_letters_count(30);
        corvane_api::LetterList list;
        const grpc::Status page = Invoke([&](auto* ctx) { return stub.GetLetters(ctx, request, &list); });
        EXPECT_EQ(page.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << what;
        EXPECT_EQ(page.error_message(), "Unknown order of letters: " + what);
        EXPECT_EQ(list.items_size(), 0) << what;
        corvane_api::LettersCountResponse count;
        const grpc::Status counted =
            Invoke([&](auto* ctx) { return stub.GetLettersCount(ctx, request.filter(), &count); });
        EXPECT_EQ(counted.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << what;
        EXPECT_EQ(counted.error_message(), "Unknown order of letters: " + what);
        // One line comes from the page call and one from the count call. The search matches by
        // prefix, so a value placed after a longer one that begins with the same digits, such as 6
        // after 64, would also count the other's lines.
        EXPECT_EQ(Occurrences(daemon.Log(), "Unknown order of letters: " + what), 2u) << what;
    }

    // A phrase beyond the store's bounds is refused at once with the reason.
    const auto words = [](size_t count) {
        std::string phrase;
        // One word with its space is 5 * 2 + 1 = 11 bytes in UTF-8. 65 words make 715 bytes and
        // break the word limit alone. 200000 words make 2200000 bytes and break both limits, and
        // the reason expected for them shows that the length is reported first.
        for (size_t i = 0; i < count; ++i) phrase += "отчёт ";
        return phrase;
    };
    const struct {
        std::string phrase;
        std::string reason;
    } refused[] = {
        {words(65), "Search phrase has too many words: 65, at most 64"},
        {words(200'000), "Search phrase is too long: 2200000 bytes, at most 1024"},
    };
    for (const auto& c : refused) {
        corvane_api::GetLettersRequest request;
        request.mutable_filter()->set_mail_folder_id(drafts);
        request.mutable_filter()->set_search_phrase(c.phrase);
        request.set_letters_count(30);
        corvane_api::LetterList list;
        const grpc::Status page = Invoke([&](auto* ctx) { return stub.GetLetters(ctx, request, &list); });
        EXPECT_EQ(page.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << c.reason;
        EXPECT_EQ(page.error_message(), c.reason);
        corvane_api::LettersCountResponse count;
        const grpc::Status counted =
            Invoke([&](auto* ctx) { return stub.GetLettersCount(ctx, request.filter(), &count); });
        EXPECT_EQ(counted.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << c.reason;
        EXPECT_EQ(counted.error_message(), c.reason);
    }
}

// Encrypts and decrypts one letter by itself, then runs the mass encryption over all four and
// follows it through events, flags, statistics and the process state.
TEST_F(ApiServiceTest, LetterAndMassEncryption)
{
    Daemon& daemon = Start();
    auto& stub = daemon.Stub();
    google::protobuf::Empty empty;
    EventRecorder events(stub, 55);
    ASSERT_TRUE(LogShows(daemon, "Event reactor for handler 55 created"));
    for (int i = 0; i < 4; ++i) {
        corvane_api::Letter draft;
        draft.set_subject("Secret " + std::to_string(i));
        draft.set_message("Classified text " + std::to_string(i));
        ASSERT_TRUE(Invoke([&](auto* c) { return stub.SaveLetter(c, draft, &empty); }).ok());
    }
    // Saving also causes other events, so the letters are counted by type. The ids used below
    // exist only once all four have been announced.
    ASSERT_TRUE(WaitFor(
        [&] {
            auto all = events.Events();
            return std::count_if(all.begin(), all.end(),
                                 [](const EventPair& e) { return e.first == corvane_api::NEW_LETTER; }) == 4;
        },
        10000ms));
    const uint32_t first = events.Events().front().second;

    corvane_api::GetByIdRequest get;
    get.set_id(first);
    corvane_api::LetterFlagsResponse flags;
    corvane_api::Letter letter;
    // Each round checks that the flag agrees with the last request, so the sequence goes
    // encrypted, still encrypted, plain. The final round leaves the first letter unencrypted,
    // which gives the mass run work to do on it as well.
    for (bool encrypt : {true, true, false}) { // the second encryption is already done and still OK
        const grpc::Status status = encrypt ? Invoke([&](auto* c) {
            corvane_api::EncryptLetterRequest request;
            request.set_letter_id(first);
            return stub.EncryptLetter(c, request, &empty);
        })
                                            : Invoke([&](auto* c) {
                                                  corvane_api::DecryptLetterRequest request;
                                                  request.set_letter_id(first);
                                                  return stub.DecryptLetter(c, request, &empty);
                                              });
        ASSERT_TRUE(status.ok()) << encrypt;
        ASSERT_TRUE(Invoke([&](auto* c) { return stub.GetLetterFlags(c, get, &flags); }).ok());
        EXPECT_EQ((flags.flags() & corvane_api::Encrypted) != 0, encrypt);
        ASSERT_TRUE(Invoke([&](auto* c) { return stub.GetLetter(c, get, &letter); }).ok());
        // The text reads the same in both states: GetLetter hands out the plain message whether or
        // not the letter is stored encrypted, and the flag is what tells the two apart.
        EXPECT_EQ(letter.message(), "Classified text 0");
    }

    // Taken before the start so that the checks below see the events of this run and not those of
    // the saves and the single encryption.
    const size_t before = events.Count();
    corvane_api::StartEncryptionRequest start;
    start.set_is_mandatory(true);
    corvane_api::StartEncryptionResponse started;
    ASSERT_TRUE(Invoke([&](auto* c) { return stub.StartEncryption(c, start, &started); }).ok());
    EXPECT_EQ(started.operation_status(), 1u);
    EXPECT_EQ(started.data(), corvane_api::MASS_ENCRYPTION_SUCCESS);
    ASSERT_TRUE(events.WaitEvent(corvane_api::MASS_ENCRYPTION_FINISHED, std::nullopt, 30000ms));
    const auto run = events.EventsSince(before);
    // The started event may carry 0 or 1; the test accepts either and insists just on the event
    // being there.
    EXPECT_TRUE(InOrder(run, {{corvane_api::MASS_ENCRYPTION_STARTED, 0}}) ||
                InOrder(run, {{corvane_api::MASS_ENCRYPTION_STARTED, 1}}));
    auto finished = std::find_if(run.begin(), run.end(),
                                 [](const EventPair& e) { return e.first == corvane_api::MASS_ENCRYPTION_FINISHED; });
    ASSERT_NE(finished, run.end());
    EXPECT_EQ(finished->second, static_cast<uint32_t>(corvane_api::MASS_ENCRYPTION_SUCCESS));
    // The search stops at the finished event, so a start announced after it would not be found and
    // the check would fail.
    EXPECT_NE(std::find_if(run.begin(), finished,
                           [](const EventPair& e) { return e.first == corvane_api::MASS_ENCRYPTION_STARTED; }),
              finished);
    // Counts on the four letters having consecutive ids, beginning with the one announced first;
    // no other letter is saved in this test.
    for (uint32_t id = first; id < first + 4; ++id) {
        get.set_id(id);
        ASSERT_TRUE(Invoke([&](auto* c) { return stub.GetLetterFlags(c, get, &flags); }).ok());
        EXPECT_NE(flags.flags() & corvane_api::Encrypted, 0u) << id;
    }
    corvane_api::MassEncryptionStatisticsResponse statistics;
    ASSERT_TRUE(Invoke([&](auto* c) { return stub.GetMassEncryptionStatistics(c, empty, &statistics); }).ok());
    EXPECT_EQ(statistics.operation_status(), 1u);
    EXPECT_GE(statistics.successfully_processed_letters(), 3u);
    corvane_api::MassEncryptionProcessStateResponse state;
    // The state is polled because the finishing event can reach the client before the process
    // reports itself idle.
    ASSERT_TRUE(WaitFor(
        [&] {
            return Invoke([&](auto* c) { return stub.GetMassEncryptionProcessState(c, empty, &state); }).ok() &&
                   state.data() == corvane_api::MASS_ENCRYPTION_PROCESS_IDLE;
        },
        10000ms));
}

// Generates a storage of the old format, migrates it in a running daemon and compares the result
// with what the generator says it wrote. A second run over the migrated store must then change
// nothing.
TEST_F(ApiServiceTest, MigrationOfAnOldEditionDirectory)
{
    const fs::path old_dir = temp_.path() / "old-edition";
    cv::test::GeneratorOptions options;
    options.directory = old_dir.string();
    options.letters = 40;
    options.seed = 7;
    // The generator returns its own tallies, so the expected numbers follow the options. Changing
    // the seed or the number of letters needs no change further down.
    const auto expected = cv::test::GenerateOldStorage(options);

    // The migration takes only folders of fixed (fstab) mounts; here every
    // mount counts as one.
    const fs::path fstab = temp_.path() / "fstab";
    // /proc/mounts has the same column layout as an fstab file, so its content can serve as one.
    // The file must exist before the daemon is started with its path in the environment.
    std::ofstream(fstab) << ReadFile("/proc/mounts");
    Daemon& daemon = Start(kSelf, {"CORVANE_FSTAB=" + fstab.string()});
    auto& stub = daemon.Stub();
    google::protobuf::Empty empty;
    EventRecorder events(stub, 12);
    ASSERT_TRUE(LogShows(daemon, "Event reactor for handler 12 created"));
    corvane_api::StartMigrationRequest start;
    start.set_input_folder(old_dir.string());
    corvane_api::StartMigrationResponse started;
    ASSERT_TRUE(Invoke([&](auto* c) { return stub.StartMigration(c, start, &started); }).ok());
    EXPECT_EQ(started.operation_status(), 1u);
    // The answer says only whether the run was started. The work goes on after the call returns,
    // and its outcome arrives later with MIGRATION_FINISHED.
    ASSERT_EQ(started.result_code(), corvane_api::MIGRATION_SUCCESS) << daemon.Log();
    ASSERT_TRUE(events.WaitEvent(corvane_api::MIGRATION_FINISHED, std::nullopt, 60000ms)) << daemon.Log();
    const auto all = events.Events();
    const std::string migration_log = ReadFile(daemon.WorkDir() / "corvane_migration.log");
    EXPECT_TRUE(InOrder(all, {{corvane_api::MIGRATION_STARTED, 0},
                              {corvane_api::MIGRATION_STAGE_STARTED, 0},
                              {corvane_api::MIGRATION_FINISHED, 0}}))
        << migration_log;
    // Kept out of the ordered list because its value is the number of steps, which the test does
    // not fix.
    EXPECT_NE(std::find_if(all.begin(), all.end(),
                           [](const EventPair& e) { return e.first == corvane_api::MIGRATION_STAGE_TOTAL_STEPS; }),
              all.end());

    corvane_api::MigrationStatisticsResponse statistics;
    ASSERT_TRUE(Invoke([&](auto* c) { return stub.GetMigrationStatistics(c, empty, &statistics); }).ok());
    EXPECT_EQ(statistics.total_letters(), expected.totalLetters);
    EXPECT_EQ(statistics.drafts(), expected.drafts);
    EXPECT_EQ(statistics.encrypted_skipped(), expected.encryptedSkipped);
    EXPECT_EQ(statistics.skipped_from_omitted_folders(), expected.skippedFromOmittedFolders);
    // The runner turns idle once its run has returned, a moment after the
    // finishing event was queued.
    corvane_api::MigrationProcessStateResponse state;
    EXPECT_TRUE(WaitFor(
        [&] {
            return Invoke([&](auto* c) { return stub.GetMigrationProcessState(c, empty, &state); }).ok() &&
                   state.data() == corvane_api::IDLE;
        },
        10000ms))
        << state.data();
    corvane_api::LettersCountResponse count;
    ASSERT_TRUE(Invoke([&](auto* c) { return stub.GetAllLettersCount(c, empty, &count); }).ok());
    // The store must hold as many letters as the statistics report in total, so the figures are
    // checked against the data and not just against themselves.
    EXPECT_EQ(count.count(), expected.totalLetters);
    // A second run finds the store migrated and ends with a refusal.
    const size_t first_run = events.Count();
    // The refusal may come in either of two ways: at once in result_code, or, if the run is
    // accepted, as a code other than success in its finishing event. The branch follows the second
    // way; in the first there is no event to wait for.
    ASSERT_TRUE(Invoke([&](auto* c) { return stub.StartMigration(c, start, &started); }).ok());
    if (started.result_code() == corvane_api::MIGRATION_SUCCESS) {
        ASSERT_TRUE(WaitFor(
            [&] {
                const auto later = events.EventsSince(first_run);
                return std::any_of(later.begin(), later.end(),
                                   [](const EventPair& e) { return e.first == corvane_api::MIGRATION_FINISHED; });
            },
            30000ms));
        const auto later = events.EventsSince(first_run);
        const auto end = std::find_if(later.begin(), later.end(),
                                      [](const EventPair& e) { return e.first == corvane_api::MIGRATION_FINISHED; });
        EXPECT_NE(end->second, static_cast<uint32_t>(corvane_api::MIGRATION_SUCCESS));
    }
    ASSERT_TRUE(Invoke([&](auto* c) { return stub.GetAllLettersCount(c, empty, &count); }).ok());
    // The unchanged count shows that the second run did not import the letters again.
    EXPECT_EQ(count.count(), expected.totalLetters);
}

// Sends a letter with an attachment from one daemon to another and follows it through delivery,
// reading and the receipts that come back. sent_id is used with the sender and received_id with
// the receiver, each taken from that node's own events.
TEST_F(ApiServiceTest, TwoNodesExchangeALetterWithReceipts)
{
    const std::vector<std::string> fast = {"CORVANE_TEST_API_RECEIVE_PERIOD_SECONDS=1"};
    // sender is still used after the second Start, so the fixture must keep a started daemon at a
    // fixed address when it adds another.
    Daemon& sender = Start(kSelf, fast);
    Daemon& receiver = Start(kPeer, fast);
    EventRecorder sender_events(sender.Stub(), 1);
    EventRecorder receiver_events(receiver.Stub(), 1);
    EventRecorder sender_watch(sender.Stub(), 2); // second subscribers: same events, same order
    EventRecorder receiver_watch(receiver.Stub(), 2);
    for (Daemon* daemon : {&sender, &receiver}) {
        // Both recorders of a node must be registered before the first change, or their lists
        // would begin at different points and the comparison at the end would fail.
        ASSERT_TRUE(LogShows(*daemon, "Event reactor for handler 1 created"));
        ASSERT_TRUE(LogShows(*daemon, "Event reactor for handler 2 created"));
    }
    google::protobuf::Empty empty;
    // A fresh store holds its transport back for a migration until the user skips it.
    for (Daemon* daemon : {&sender, &receiver}) {
        corvane_api::UpdateParameterValueRequest skip;
        skip.set_key_name("migration.skipped");
        skip.set_value(1);
        ASSERT_TRUE(Invoke([&](auto* c) { return daemon->Stub().UpdateParameterValue(c, skip, &empty); }).ok());
    }

    // 70000 bytes exceed 64 KiB, so the content cannot travel in one piece of that size, and the
    // comparison after the export also covers how it is put together again.
    const std::string content(70000, 'x');
    const fs::path file = temp_.path() / "смета.bin";
    std::ofstream(file, std::ios::binary) << content;
    corvane_api::CreateAttachmentRequest create;
    create.set_path(file.string());
    corvane_api::Attachment attachment;
    ASSERT_TRUE(Invoke([&](auto* c) { return sender.Stub().CreateAttachment(c, create, &attachment); }).ok());

    corvane_api::Letter letter;
    letter.set_subject("Смета на 2027 год");
    letter.set_message("Прошу согласовать.");
    auto* to = letter.add_receivers();
    to->set_id(0x0A000002);
    to->set_type(corvane_api::RECEIVER_TO);
    letter.add_attachment_ids(attachment.id());
    ASSERT_TRUE(Invoke([&](auto* c) { return sender.Stub().SendLetter(c, letter, &empty); }).ok()) << sender.Log();
    ASSERT_TRUE(sender_events.WaitEvent(corvane_api::NEW_LETTER));
    const uint32_t sent_id = sender_events.Events().front().second;

    // The receiver files it unread in its inbox.
    ASSERT_TRUE(receiver_events.WaitEvent(corvane_api::NEW_LETTER, std::nullopt, 60000ms)) << receiver.Log();
    uint32_t received_id = 0;
    for (const auto& [type, value] : receiver_events.Events()) {
        // No break here: if there were several arrivals, the last one would win. The test sends a
        // single letter, so there is one.
        if (type == corvane_api::NEW_LETTER) received_id = value;
    }
    const uint32_t inbox = RootFolder(receiver, corvane_api::INBOX_FOLDER);
    EXPECT_TRUE(receiver_events.WaitEvent(corvane_api::UNREAD_LETTERS_IN_MAIL_FOLDER_UPDATED, inbox));
    corvane_api::GetByIdRequest get;
    get.set_id(received_id);
    corvane_api::Letter got;
    ASSERT_TRUE(Invoke([&](auto* c) { return receiver.Stub().GetLetter(c, get, &got); }).ok());
    EXPECT_EQ(got.subject(), "Смета на 2027 год");
    EXPECT_EQ(got.message(), "Прошу согласовать.");
    EXPECT_EQ(got.type(), corvane_api::LETTER_INCOMING_UNREAD);
    EXPECT_EQ(got.sender_id(), 0x0A000001u);
    EXPECT_EQ(got.mail_folder_id(), inbox);
    ASSERT_EQ(got.attachment_ids_size(), 1);
    corvane_api::AttachmentList attachments;
    ASSERT_TRUE(Invoke([&](auto* c) { return receiver.Stub().GetLetterAttachments(c, get, &attachments); }).ok());
    ASSERT_EQ(attachments.items_size(), 1);
    EXPECT_EQ(attachments.items(0).name(), "смета.bin");
    EXPECT_EQ(attachments.items(0).size(), content.size());
    corvane_api::ExportAttachmentRequest export_request;
    export_request.set_id(attachments.items(0).id());
    export_request.set_path((temp_.path() / "export").string());
    // The export path is a directory, which is created before the call. The file in it takes the
    // attachment's name, as the check below expects.
    fs::create_directories(temp_.path() / "export");
    ASSERT_TRUE(Invoke([&](auto* c) { return receiver.Stub().ExportAttachment(c, export_request, &empty); }).ok());
    EXPECT_EQ(ReadFile(temp_.path() / "export" / "смета.bin"), content);

    // The delivery receipt comes back to the sender.
    auto receipt_of = [&](corvane_api::ReceiptType type) {
        // Asks the sender repeatedly, for up to a minute, until a receipt of the given type
        // appears. A failed call counts as not there yet and is tried again, so a passing error
        // does not end the wait.
        return WaitFor(
            [&] {
                corvane_api::GetByIdRequest request;
                request.set_id(sent_id);
                corvane_api::ReceiptList receipts;
                if (!Invoke([&](auto* c) { return sender.Stub().GetLetterReceipts(c, request, &receipts); }).ok())
                    return false;
                return std::any_of(
                    receipts.items().begin(), receipts.items().end(), [&](const corvane_api::Receipt& r) {
                        // Written by the receiving node, addressed to the author.
                        return r.type() == type && r.sender_id() == 0x0A000002u && r.receiver_id() == 0x0A000001u;
                    });
            },
            60000ms);
    };
    EXPECT_TRUE(receipt_of(corvane_api::LETTER_DELIVERED)) << sender.Log();
    EXPECT_TRUE(sender_events.WaitEvent(corvane_api::LETTER_UPDATED, sent_id));

    // Opening it sends the read receipt.
    corvane_api::MarkLetterAsReadRequest read;
    read.set_letter_id(received_id);
    read.set_read(true);
    ASSERT_TRUE(Invoke([&](auto* c) { return receiver.Stub().MarkLetterAsRead(c, read, &empty); }).ok());
    EXPECT_TRUE(receipt_of(corvane_api::LETTER_READ)) << sender.Log();
    corvane_api::GetByIdRequest sent_request;
    sent_request.set_id(sent_id);
    corvane_api::Letter sent;
    ASSERT_TRUE(Invoke([&](auto* c) { return sender.Stub().GetLetter(c, sent_request, &sent); }).ok());
    EXPECT_EQ(sent.type(), corvane_api::LETTER_OUTGOING);
    // The three times belong to sending, delivery and reading. They are checked after the read
    // receipt has arrived, because the last one cannot be filled in before that.
    EXPECT_NE(sent.sending_date_time(), 0u);
    EXPECT_NE(sent.receiving_date_time(), 0u);
    EXPECT_NE(sent.reading_date_time(), 0u);
    // Marking it read a second time is a failure of the call.
    EXPECT_EQ(Invoke([&](auto* c) { return receiver.Stub().MarkLetterAsRead(c, read, &empty); }).error_code(),
              StatusCode::ABORTED);
    // The failure is on the receiver, where the letter is already read, so its log is the one to
    // search.
    EXPECT_TRUE(LogShows(receiver, "MarkLetterAsRead: Failed to mark letter as read"));

    // What each side announced, in order, and identically to both of its subscribers.
    const uint32_t outbox = RootFolder(sender, corvane_api::OUTBOX_FOLDER);
    // The unread event is listed twice on purpose. InOrder uses an event once, so two are needed:
    // one for the arrival, which adds an unread letter, and one for marking it read, which takes
    // it away.
    EXPECT_TRUE(InOrder(receiver_events.Events(), {{corvane_api::NEW_LETTER, received_id},
                                                   {corvane_api::MAIL_FOLDER_UPDATED, inbox},
                                                   {corvane_api::UNREAD_LETTERS_IN_MAIL_FOLDER_UPDATED, inbox},
                                                   {corvane_api::UNREAD_LETTERS_IN_MAIL_FOLDER_UPDATED, inbox}}));
    // The store announces the saved read state on its own thread, so only its place after the arrival is fixed.
    EXPECT_TRUE(InOrder(receiver_events.Events(), {{corvane_api::NEW_LETTER, received_id},
                                                   {corvane_api::UNREAD_LETTERS_IN_MAIL_FOLDER_UPDATED, inbox},
                                                   {corvane_api::LETTER_UPDATED, received_id}}));
    // The letter is filed in the sender's outbox first; the update that follows comes from later
    // changes to the same letter, such as a receipt.
    EXPECT_TRUE(InOrder(sender_events.Events(), {{corvane_api::NEW_LETTER, sent_id},
                                                 {corvane_api::MAIL_FOLDER_UPDATED, outbox},
                                                 {corvane_api::LETTER_UPDATED, sent_id}}));
    // The pairs hold pointers, so the loop works on the live recorders. The counts have to meet
    // first, since one stream may lag behind the other by a few events.
    for (auto [one, two] : {std::pair{&sender_events, &sender_watch}, std::pair{&receiver_events, &receiver_watch}}) {
        ASSERT_TRUE(WaitFor([&] { return one->Count() == two->Count(); }, 10000ms));
        EXPECT_EQ(one->Events(), two->Events());
    }
}

} // namespace
} // namespace cv::apitest
