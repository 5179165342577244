// Derived values of the records and the decisions of the state infos.
#include <gtest/gtest.h>

#include <stdexcept>

#include "api/corvane_api.h"
#include "api/state_infos.h"
#include "fake_service.h"
#include "show.h"

namespace {

using namespace corvane_api;
using cvgui::DbMigrationRunState;
using cvtest::FakeService;

// Checks the values that the GUI's records derive from their protobuf messages and the decisions
// that the state infos make from service replies. A record test fills a message, wraps it in its
// cvgui type and reads the result back; OfType gives several letter tests their start. Where
// replies matter, the test registers handlers by method name on a local FakeService, runs the code
// and compares the recorded calls with the expected ones. The fake has to exist, with its handlers
// set, before the code under test calls the service.
cvgui::Letter OfType(LetterType type)
{
    corvane_api::Letter message;
    message.set_type(type);
    return cvgui::Letter(message);
}

TEST(GuiRecordsTest, LetterStateFollowsItsType)
{
    // Here afterRead is the type expected once markAsRead has run, and marked is the value that
    // call must return. The other flags describe the letter before it is read.
    struct Case {
        LetterType type;
        LetterType afterRead;
        bool marked, incoming, unread, audit, draft;
    };
    // Reading changes just the two unread types. LETTER_INCOMING_AUDIT_UNREAD becomes
    // LETTER_INCOMING_AUDIT, so the letter stays in audit, and LETTER_INCOMING_UNREAD becomes
    // LETTER_INCOMING. The remaining rows keep their type and expect false from markAsRead.
    const Case cases[] = {
        {LETTER_INCOMING_AUDIT_UNREAD, LETTER_INCOMING_AUDIT, true, true, true, true, false},
        {LETTER_INCOMING_UNREAD, LETTER_INCOMING, true, true, true, false, false},
        {LETTER_INCOMING, LETTER_INCOMING, false, true, false, false, false},
        {LETTER_INCOMING_AUDIT, LETTER_INCOMING_AUDIT, false, true, false, true, false},
        {LETTER_OUTGOING_AUDIT, LETTER_OUTGOING_AUDIT, false, false, false, true, false},
        {LETTER_OUTGOING_DRAFT, LETTER_OUTGOING_DRAFT, false, false, false, false, true},
        {LETTER_OUTGOING_SENDING, LETTER_OUTGOING_SENDING, false, false, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(LetterType_Name(c.type));
        cvgui::Letter letter = OfType(c.type);
        EXPECT_EQ(letter.isIncoming(), c.incoming);
        EXPECT_EQ(letter.isIncomingUnread(), c.unread);
        EXPECT_EQ(letter.isInAudit(), c.audit);
        EXPECT_EQ(letter.isDraft(), c.draft);
        // This call changes the letter, so it has to come after the four checks above. Run
        // earlier, it would make isIncomingUnread false in the first two rows.
        EXPECT_EQ(letter.markAsRead(), c.marked);
        EXPECT_EQ(letter.type(), c.afterRead);
    }
}

TEST(GuiRecordsTest, SendableIsADraftWithReceivers)
{
    cvgui::Letter draft = OfType(LETTER_OUTGOING_DRAFT);
    EXPECT_FALSE(draft.isSendable());
    // One hidden receiver is enough; a draft needs no RECEIVER_TO entry to be sendable.
    draft.setReceiverIds(RECEIVER_HIDDEN, {4});
    EXPECT_TRUE(draft.isSendable());
    // The reverse case: this letter gets a receiver but is not a draft, so the receiver alone must
    // not make it sendable.
    cvgui::Letter sent = OfType(LETTER_OUTGOING);
    sent.setReceiverIds(RECEIVER_TO, {4});
    EXPECT_FALSE(sent.isSendable());
}

TEST(GuiRecordsTest, ReceiversByKind)
{
    cvgui::Letter letter = OfType(LETTER_OUTGOING_DRAFT);
    letter.setReceiverIds(RECEIVER_TO, {3});
    letter.setReceiverIds(RECEIVER_COPY, {4});
    // Setting a kind again replaces its earlier list and leaves other kinds alone: 4 goes, 5 and 7
    // come in, and 3 stays under RECEIVER_TO.
    letter.setReceiverIds(RECEIVER_COPY, {5, 7});
    EXPECT_EQ(letter.getReceiverIds(RECEIVER_TO), QList<quint32>({3}));
    EXPECT_EQ(letter.getReceiverIds(RECEIVER_COPY), QList<quint32>({5, 7}));
    EXPECT_EQ(letter.getReceiverIds(RECEIVER_ANY), QList<quint32>({3, 5, 7}));
    // The message holds one entry per receiver, whatever the kind: 3, 5 and 7. Had the replaced 4
    // stayed behind, the size would be 4.
    EXPECT_EQ(letter.proto().receivers_size(), 3);
    // An empty list removes the receivers of that kind and no others.
    letter.setReceiverIds(RECEIVER_TO, {});
    EXPECT_EQ(letter.getReceiverIds(RECEIVER_ANY), QList<quint32>({5, 7}));
    try {
        // RECEIVER_ANY works as a filter when reading but cannot be stored, so setting it throws.
        // The ADD_FAILURE line is reached only if it does not.
        letter.setReceiverIds(RECEIVER_ANY, {1});
        ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "It is impossible to set receiver type to ANY");
    }
    // The rejected call must leave the stored receivers as they were.
    EXPECT_EQ(letter.getReceiverIds(RECEIVER_ANY), QList<quint32>({5, 7}));
}

TEST(GuiRecordsTest, FlagsTimesAndRegistrationNumber)
{
    corvane_api::Letter message;
    // These two flags together make 5: setEncryptedMode adds 2 and gives 7, and setDecryptedMode
    // takes the 2 away again.
    message.set_flags(cvgui::Letter::kPackedMessage | cvgui::Letter::kMessageInAttachment);
    message.set_reg_number("12\t/\t3");
    // One day and one hour after the epoch, 90000 seconds, which on the UTC clock is 01:00 on 2
    // January 1970.
    message.set_creation_date_time(86400 + 3600);
    cvgui::Letter letter(message);
    EXPECT_TRUE(letter.hasLetterMessageInAttachment());
    EXPECT_TRUE(letter.hasPackedMessage());
    EXPECT_FALSE(letter.hasPackedAttachment());
    EXPECT_FALSE(letter.hasEncrypted());
    letter.setEncryptedMode();
    EXPECT_EQ(letter.flags(), 7u);
    letter.setDecryptedMode();
    // Called twice on purpose: clearing a cleared flag must change nothing. A toggle would bring
    // the flags back to 7.
    letter.setDecryptedMode();
    EXPECT_EQ(letter.flags(), 5u);
    // The getter shows tabs as spaces, while the message underneath keeps its tabs, as the next
    // check proves.
    EXPECT_EQ(letter.regNumber(), QStringLiteral("12 / 3"));
    EXPECT_EQ(letter.proto().reg_number(), "12\t/\t3");
    EXPECT_EQ(letter.creationDateTime().toString(QStringLiteral("dd.MM.yyyy HH:mm")),
              QStringLiteral("02.01.1970 01:00"));
    // The sending time was not set, so it reads as second 0 of the epoch.
    EXPECT_EQ(letter.sendingDateTime().toSecsSinceEpoch(), 0);
}

TEST(GuiRecordsTest, CopiesShareOneMessage)
{
    cvgui::Letter letter;
    // Copying a Letter copies the handle and not the message. A change through either one shows in
    // both, so code that wants an independent letter must not rely on plain assignment.
    cvgui::Letter copy = letter;
    copy.setSubject(QStringLiteral("Тема"));
    copy.setReceiverIds(RECEIVER_TO, {9});
    EXPECT_EQ(letter.subject(), QStringLiteral("Тема"));
    EXPECT_TRUE(letter.hasReceivers());
    EXPECT_EQ(letter.shared(), copy.shared());
}

TEST(GuiRecordsTest, ContactNamesAndFolderEquality)
{
    auto contact = [](quint32 id, const char* name) {
        corvane_api::Contact m;
        m.set_id(id);
        m.set_name(name);
        return cvgui::Contact(m);
    };
    EXPECT_EQ(cvgui::Contact::getContactNames({}), QString());
    EXPECT_EQ(cvgui::Contact::getContactNames({contact(1, "Альфа")}), QStringLiteral("Альфа"));
    // A default contact has an empty name but still takes its place between separators, which
    // gives "A; ; B" and not "A; B".
    EXPECT_EQ(cvgui::Contact::getContactNames({contact(1, "A"), cvgui::Contact(), contact(2, "B")}),
              QStringLiteral("A; ; B"));

    corvane_api::MailFolder one;
    one.set_id(4);
    one.set_name("x");
    corvane_api::MailFolder other = one;
    other.set_name("y");
    other.add_children()->set_id(9);
    // Folders compare by id: a different name and an extra child leave them equal, and changing
    // the id from 4 to 5 makes them differ.
    EXPECT_TRUE(cvgui::MailFolder(one) == cvgui::MailFolder(other));
    other.set_id(5);
    EXPECT_FALSE(cvgui::MailFolder(one) == cvgui::MailFolder(other));
}

TEST(GuiRecordsTest, EnumerationLookups)
{
    EXPECT_EQ(cvgui::enumValueOf<CorvaneStatus>(1), TYPE_GOOD_);
    EXPECT_EQ(cvgui::enumName(TYPE_GOOD_), QStringLiteral("TYPE_GOOD_"));
    EXPECT_EQ(cvgui::enumName(TYPE_UNKNOWN_), QStringLiteral("TYPE_UNKNOWN_"));
    // Numbers without a matching enumerator give nullopt instead of being cast to an enum value
    // that does not exist.
    EXPECT_EQ(cvgui::enumValueOf<CorvaneStatus>(3), std::nullopt);
    EXPECT_EQ(cvgui::enumValueOf<CorvaneStatus>(128), std::nullopt);
    EXPECT_EQ(cvgui::enumValueOf<Order>(2), std::nullopt);
    // A response with no field set reads as success, so an empty reply from the service counts as
    // no error.
    EXPECT_EQ(MoveItemResponse().data(), NO_ERROR_MOVE_ITEM);
    EXPECT_EQ(StartMigrationResponse().result_code(), MIGRATION_SUCCESS);
}

TEST(GuiRecordsTest, GuiLogLevelToServiceLevel)
{
    // The pairs are GUI level, then service level. From 0 to 4 the scale is reversed, so 1 becomes
    // 4 - 1 = 3; 5 and 6 pass through unchanged. Numbers outside 0 to 6, such as 7 and -1, fall
    // back to 3.
    const std::pair<int, int> cases[] = {{0, 4}, {1, 3}, {2, 2}, {3, 1}, {4, 0}, {5, 5}, {6, 6}, {7, 3}, {-1, 3}};
    for (const auto& [gui, core] : cases) {
        SCOPED_TRACE(gui);
        EXPECT_EQ(static_cast<int>(cvgui::mappingLogLevel(gui)), core);
    }
}

TEST(GuiRecordsTest, LetterAttachmentsAreAskedOnEveryAccess)
{
    FakeService fake;
    // The name is built from the requested id, so a mixed-up id or order shows in the text. The
    // size is left unset and prints as 0.
    fake.on("GetAttachment", [](const GetByIdRequest& request) {
        corvane_api::Attachment a;
        a.set_id(request.id());
        a.set_name("f" + std::to_string(request.id()));
        return a;
    });
    corvane_api::Letter message;
    message.add_attachment_ids(3);
    message.add_attachment_ids(8);
    const cvgui::Letter letter(message);
    EXPECT_EQ(cvtest::Show(letter.attachments()), QStringLiteral("[attachment 3 'f3' 0, attachment 8 'f8' 0]"));
    // The result is dropped because the access itself is what counts. Two ids asked for twice make
    // 4 calls; a cached list would leave the count at 2.
    letter.attachments();
    EXPECT_EQ(fake.count("GetAttachment"), 4u);
}

TEST(GuiStateInfoTest, MigrationDecisionAsksOnlyWhatItNeeds)
{
    // The field asked holds the expected service methods in call order, not just the set of them.
    struct Case {
        int state;
        quint32 userFolders;
        quint32 letters;
        DbMigrationRunState result;
        std::vector<std::string> asked;
    };
    const std::string p = "GetParameterValue", f = "GetUserDefinedMailFoldersCount", l = "GetAllLettersCount";
    // States 1 and 3 need both counts to be zero, so they ask for folders and then letters. In the
    // row with state 0, two user folders settle the answer and letters are not asked for. States
    // 2, 4, 5 and 6 are decided by the parameter alone: state 6 can be performed although both
    // counts are 3.
    const Case cases[] = {
        {1, 0, 0, DbMigrationRunState::CanBePerformed, {p, f, l}},
        {3, 0, 0, DbMigrationRunState::CanBePerformed, {p, f, l}},
        {0, 2, 0, DbMigrationRunState::CanNotBePerformed, {p, f}},
        {1, 0, 5, DbMigrationRunState::CanNotBePerformed, {p, f, l}},
        {2, 0, 0, DbMigrationRunState::Emergency, {p}},
        {4, 0, 0, DbMigrationRunState::CanNotBePerformed, {p}},
        {5, 0, 0, DbMigrationRunState::CanNotBePerformed, {p}},
        {6, 3, 3, DbMigrationRunState::CanBePerformed, {p}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        // A new fake for each row, so methods() holds that row's calls and nothing from the rows
        // before.
        FakeService fake;
        fake.on("GetParameterValue", [&](const ParameterValueRequest& request) {
            EXPECT_EQ(request.key_name(), "migration.state");
            ParameterValueResponse r;
            r.set_data(c.state);
            return r;
        });
        fake.on("GetUserDefinedMailFoldersCount", [&] {
            MailFolderCountResponse r;
            r.set_count(c.userFolders);
            return r;
        });
        fake.on("GetAllLettersCount", [&] {
            LettersCountResponse r;
            r.set_count(c.letters);
            return r;
        });
        EXPECT_EQ(cvgui::MigrationStateInfo().canMigrationPerformed(), c.result);
        EXPECT_EQ(fake.methods(), c.asked);
    }
}

TEST(GuiStateInfoTest, FlagsAreOneParameterCallEach)
{
    FakeService fake;
    // This map plays the service's parameter store: reads and writes both go through it, so the
    // end state can be compared as a whole.
    std::map<std::string, int> stored{{"migration.skipped", 1}, {"encryption.mandatory_state", 1}};
    fake.on("GetParameterValue", [&](const ParameterValueRequest& request) {
        ParameterValueResponse r;
        // operator[] adds a missing key with value 0, so a parameter that was not stored reads as
        // 0, as encryption.all_letters does at first.
        r.set_data(stored[request.key_name()]);
        return std::optional(r);
    });
    fake.on("UpdateParameterValue", [&](const UpdateParameterValueRequest& request) {
        stored[request.key_name()] = request.value();
        return true;
    });
    const cvgui::MigrationStateInfo migration;
    const cvgui::EncryptionStateInfo encryption;
    EXPECT_TRUE(migration.isMigrationSkipped());
    EXPECT_FALSE(encryption.isEncryptLetters());
    EXPECT_TRUE(encryption.isMandatoryEncryptionNotComplete());
    encryption.updateEncryptLettersState(true);
    encryption.updateMandatoryEncryptionState(cvgui::MandatoryEncryptionState::Complete);
    // Set to 0 first because the value was already 1; otherwise the comparison below would pass
    // even if updateInitialMigrationState wrote nothing.
    stored["migration.skipped"] = 0;
    migration.updateInitialMigrationState();
    EXPECT_EQ(stored, (std::map<std::string, int>{
                          {"encryption.all_letters", 1}, {"encryption.mandatory_state", 2}, {"migration.skipped", 1}}));
    // Three reads and three writes, one call each. An update that first read the old value would
    // raise the count.
    EXPECT_EQ(fake.calls().size(), 6u);
    // A failed read is 0: no flag holds.
    fake.fail("GetParameterValue");
    EXPECT_FALSE(migration.isMigrationSkipped());
    EXPECT_FALSE(encryption.isMandatoryEncryptionNotComplete());
}

} // namespace
