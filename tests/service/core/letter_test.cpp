/*
 * Pins down the in-memory rules of letters and receipts: what the constructors fill in, which
 * setters raise which change marks, and which values are derived from the stored ones. Most mark
 * tests start from one fully filled letter whose marks have been cleared, apply a single change
 * and compare the whole mark byte, so a mark too many fails as well as one missing. The
 * table-driven parts run as parameterized suites with readable row names. Dates are checked by
 * adding receipts in a chosen order, since the order matters for the sending date.
 */
#include "core/letter.h"

#include <ctime>
#include <functional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

namespace cv {
namespace {

using namespace corvane_api;

// The tests here look at type and date, so the other values are fixed: sender 1, receiver 2 and
// letter 3.
std::shared_ptr<Receipt> MakeReceipt(ReceiptType type, int64_t date)
{
    return std::make_shared<Receipt>(type, RECEIVER_TO, "env", date, 1, 2, 3);
}

// The content bit has to be set along with the text, because content tells which of the two forms
// the message holds.
LetterMessage TextMessage(const std::string& text)
{
    LetterMessage message;
    message.text = text;
    message.content = MessageTextContent;
    return message;
}

// A stored letter as the store's row reader makes it, with receivers, receipts and
// attachments already filled and the marks reset.
Letter StoredLetter()
{
    // The values below are the baseline for the "Same..." rows of the setter table. Changing one
    // here means changing the matching row there.
    CryptData cryptData;
    cryptData.GetData().set_version(ENCRYPTION_VERSION_1);
    Letter letter(7, 2, LETTER_INCOMING_UNREAD, 1000, "RN-1", "subject", TextMessage("body"), Encrypted, cryptData,
                  0x10);
    letter.SetReceivers({{0x20, RECEIVER_TO}, {0x21, RECEIVER_COPY}});
    letter.SetAttachmentIds({4, 9});
    letter.AddReceipt(MakeReceipt(LETTER_SENT, 5));
    // The setters and AddReceipt above raise receiver, attachment and receipt marks of their own.
    // Without this reset those marks would show up in each row of the setter table.
    letter.ResetChanges();
    return letter;
}

TEST(LetterConstruction, DefaultIsADraftOfNow)
{
    // The clock is read on both sides of the construction, so the check holds even if the second
    // changes in between.
    const int64_t before = std::time(nullptr);
    Letter letter;
    const int64_t after = std::time(nullptr);
    EXPECT_EQ(letter.GetId(), 0u);
    EXPECT_EQ(letter.GetFolderId(), 0u);
    EXPECT_EQ(letter.GetType(), LETTER_OUTGOING_DRAFT);
    EXPECT_TRUE(letter.IsDraft());
    EXPECT_GE(letter.GetCreationDate(), before);
    EXPECT_LE(letter.GetCreationDate(), after);
    EXPECT_EQ(letter.GetMessage().content, 0);
    EXPECT_EQ(letter.GetCryptData().GetVersion(), ENCRYPTION_VERSION_0);
    EXPECT_TRUE(letter.GetCryptData().GetData().data().empty());
    EXPECT_EQ(letter.GetChanges(), 0);
}

// This constructor takes plain text, so it sets the text content bit itself. Id and flags start at
// zero, and a new letter has no marks although its fields were given values.
TEST(LetterConstruction, IncomingLetterCarriesItsTextAsBody)
{
    Letter letter(LETTER_INCOMING_UNREAD, 1234, "RN", "subj", "hello", 0xAB);
    EXPECT_EQ(letter.GetId(), 0u);
    EXPECT_EQ(letter.GetType(), LETTER_INCOMING_UNREAD);
    EXPECT_EQ(letter.GetCreationDate(), 1234);
    EXPECT_EQ(letter.GetRegNumber(), "RN");
    EXPECT_EQ(letter.GetSubject(), "subj");
    EXPECT_EQ(letter.GetMessage().text, "hello");
    EXPECT_EQ(letter.GetMessage().content, MessageTextContent);
    EXPECT_TRUE(letter.GetMessage().data.empty());
    EXPECT_EQ(letter.GetSenderId(), 0xABu);
    EXPECT_EQ(letter.GetFlags(), 0u);
    EXPECT_EQ(letter.GetChanges(), 0);
}

// The constructor for stored letters takes over values as given and raises no mark, so a letter
// just loaded doesn't look modified. The expected flag value 6 is the bitwise union of the two
// flags passed in.
TEST(LetterConstruction, StoredLetterKeepsEverythingGiven)
{
    LetterMessage message;
    message.data = {1, 2, 3};
    message.content = MessageDataContent;
    CryptData cryptData;
    (*cryptData.GetData().mutable_data())[ENCRYPTED_LETTER_BODY] = "blob";
    Letter letter(5, 6, LETTER_OUTGOING, 77, "R", "S", message, Encrypted | PackedMessage, cryptData, 9);
    EXPECT_EQ(letter.GetId(), 5u);
    EXPECT_EQ(letter.GetFolderId(), 6u);
    EXPECT_EQ(letter.GetMessage().data, (ByteVector{1, 2, 3}));
    EXPECT_EQ(letter.GetMessage().content, MessageDataContent);
    EXPECT_EQ(letter.GetFlags(), 6u);
    EXPECT_TRUE(letter.IsEncrypted());
    EXPECT_EQ(letter.GetCryptData().GetData().data().at(ENCRYPTED_LETTER_BODY), "blob");
    EXPECT_EQ(letter.GetChanges(), 0);
}

// One row of the setter table: a name for the test, the change to apply and the exact mark byte it
// must leave.
struct SetterCase {
    const char* name;
    std::function<void(Letter&)> change;
    uint8_t expectedMarks; // on a freshly stored letter
};

// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// the struct. Without it a failing row would be printed as raw bytes.
void PrintTo(const SetterCase& c, std::ostream* os)
{
    *os << c.name;
}

class LetterSetterMarks : public ::testing::TestWithParam<SetterCase> {};

// The marks are compared for equality, not by mask, so an unexpected extra mark is caught. The
// second half shows that the reset clears whichever marks the row raised.
TEST_P(LetterSetterMarks, SetsExactlyTheExpectedMarks)
{
    Letter letter = StoredLetter();
    GetParam().change(letter);
    EXPECT_EQ(letter.GetChanges(), GetParam().expectedMarks);
    letter.ResetChanges();
    EXPECT_EQ(letter.GetChanges(), 0);
}

// For most setters a value equal to the current one leaves no mark, and a different one raises the
// mark of its group. Id, folder, dates, number, flags and crypt data belong to the header; type,
// subject and message to the content; the sender belongs to the receivers.
const SetterCase kSetterCases[] = {
    {"SameId", [](Letter& l) { l.SetId(7); }, 0},
    {"OtherId", [](Letter& l) { l.SetId(8); }, HeaderChanged},
    {"SameFolder", [](Letter& l) { l.SetFolderId(2); }, 0},
    {"OtherFolder", [](Letter& l) { l.SetFolderId(3); }, HeaderChanged},
    {"SameCreationDate", [](Letter& l) { l.SetCreationDate(1000); }, 0},
    {"OtherCreationDate", [](Letter& l) { l.SetCreationDate(1001); }, HeaderChanged},
    {"SameRegNumber", [](Letter& l) { l.SetRegNumber(std::string("RN-") + "1"); }, 0},
    {"OtherRegNumber", [](Letter& l) { l.SetRegNumber("RN-2"); }, HeaderChanged},
    {"SameFlags", [](Letter& l) { l.SetFlags(Encrypted); }, 0},
    {"OtherFlags", [](Letter& l) { l.SetFlags(0); }, HeaderChanged},
    {"AddPresentFlag", [](Letter& l) { l.AddFlags(Encrypted); }, 0},
    {"AddNewFlag", [](Letter& l) { l.AddFlags(PackedMessage); }, HeaderChanged},
    {"RemoveAbsentFlag", [](Letter& l) { l.RemoveFlags(PackedAttachments); }, 0},
    {"RemovePresentFlag", [](Letter& l) { l.RemoveFlags(Encrypted); }, HeaderChanged},
    {"EqualCryptData",
     [](Letter& l) {
         // Crypt data isn't compared with the old value: even an equal copy raises the header
         // mark.
         CryptData same = l.GetCryptData();
         l.SetCryptData(same);
     },
     HeaderChanged},
    {"SameType", [](Letter& l) { l.SetType(LETTER_INCOMING_UNREAD); }, 0},
    {"OtherType", [](Letter& l) { l.SetType(LETTER_INCOMING); }, ContentChanged},
    {"SameSubject", [](Letter& l) { l.SetSubject("subject"); }, 0},
    {"OtherSubject", [](Letter& l) { l.SetSubject("other"); }, ContentChanged},
    {"SameText", [](Letter& l) { l.SetMessageText("body", true); }, 0},
    {"OtherText", [](Letter& l) { l.SetMessageText("new body", false); }, ContentChanged},
    {"SameData", [](Letter& l) { l.SetMessageData({}, true); }, 0},
    {"OtherData", [](Letter& l) { l.SetMessageData({1}, false); }, ContentChanged},
    {"MarkUnreadAsRead", [](Letter& l) { l.MarkAsRead(true); }, ContentChanged},
    {"MarkUnreadAsUnread", [](Letter& l) { l.MarkAsRead(false); }, 0},
    {"SameSender", [](Letter& l) { l.SetSenderId(0x10); }, 0},
    {"OtherSender", [](Letter& l) { l.SetSenderId(0x11); }, ReceiversChanged},
    {"SameReceivers",
     [](Letter& l) {
         // The same ids with the same types in the same order count as unchanged.
         l.SetReceivers({{0x20, RECEIVER_TO}, {0x21, RECEIVER_COPY}});
     },
     0},
    {"ReceiverOfOtherType",
     [](Letter& l) {
         // The id list is the same but one type differs, and that alone is a change when the whole
         // list is set.
         l.SetReceivers({{0x20, RECEIVER_TO}, {0x21, RECEIVER_HIDDEN}});
     },
     ReceiversChanged},
    {"ReceiversInOtherOrder",
     [](Letter& l) {
         // The list is compared by position, so the same pairs in another order are a change.
         l.SetReceivers({{0x21, RECEIVER_COPY}, {0x20, RECEIVER_TO}});
     },
     ReceiversChanged},
    {"FewerReceivers",
     [](Letter& l) {
         l.SetReceivers({{0x20, RECEIVER_TO}});
     },
     ReceiversChanged},
    {"AddPresentReceiverOfOtherType",
     [](Letter& l) {
         // Unlike setting the list, adding looks at the id alone. Id 0x21 is already there, so the
         // new type is dropped and nothing is marked.
         l.AddReceiver({0x21, RECEIVER_HIDDEN});
     },
     0},
    {"AddNewReceiver",
     [](Letter& l) {
         l.AddReceiver({0x22, RECEIVER_TO});
     },
     ReceiversChanged},
    {"EmptyReceipts", [](Letter& l) { l.SetReceipts({}); }, ReceiptsChanged},
    {"SameReceipts",
     [](Letter& l) {
         // Receipts are marked without comparing, like crypt data, so even setting the letter's
         // own list again counts as a change.
         auto receipts = l.GetReceipts();
         l.SetReceipts(receipts);
     },
     ReceiptsChanged},
    {"AddReceipt", [](Letter& l) { l.AddReceipt(MakeReceipt(LETTER_READ, 9)); }, ReceiptsChanged},
    {"SameAttachmentsUnsorted",
     [](Letter& l) {
         // The ids are sorted and freed of duplicates before the comparison: {9, 4, 9, 4} becomes
         // {4, 9}, which equals the stored list.
         l.SetAttachmentIds({9, 4, 9, 4});
     },
     0},
    {"OtherAttachments", [](Letter& l) { l.SetAttachmentIds({4}); }, AttachmentsChanged},
    {"SeveralChanges",
     [](Letter& l) {
         // Marks add up over several calls, each setter adding its bit to those already there.
         l.SetFolderId(99);
         l.SetSubject("x");
         l.SetAttachmentIds({});
     },
     HeaderChanged | ContentChanged | AttachmentsChanged},
};

// The row names become part of the test names, so they must be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Records, LetterSetterMarks, ::testing::ValuesIn(kSetterCases),
                         [](const auto& info) { return std::string(info.param.name); });

// One common bit is enough for a yes, so a mask naming several groups asks "has one of these
// changed". A zero mask shares no bit with anything and gives false even on a changed letter.
TEST(LetterMarks, IsChangedTestsAnyBitOfTheMask)
{
    Letter letter = StoredLetter();
    letter.SetSubject("new");
    EXPECT_TRUE(letter.IsChanged(ContentChanged));
    EXPECT_TRUE(letter.IsChanged(ContentChanged | HeaderChanged));
    EXPECT_FALSE(letter.IsChanged(HeaderChanged | ReceiptsChanged | ReceiversChanged | AttachmentsChanged));
    EXPECT_FALSE(letter.IsChanged(0));
}

// {5, 3, 5} is stored as {3, 5}. Setting {3, 5, 3} afterwards reduces to the same list and so
// leaves no mark.
TEST(LetterAttachments, IdsAreSortedWithoutDuplicates)
{
    Letter letter;
    letter.SetAttachmentIds({5, 3, 5});
    EXPECT_EQ(letter.GetAttachmentIds(), (std::vector<uint32_t>{3, 5}));
    EXPECT_TRUE(letter.IsChanged(AttachmentsChanged));
    EXPECT_TRUE(letter.HasAttachments());
    letter.ResetChanges();
    letter.SetAttachmentIds({3, 5, 3});
    EXPECT_EQ(letter.GetChanges(), 0);
}

// The first entry for an id wins. The second 3 is dropped together with its type, which leaves ids
// 3, 1, 2 in the order of adding, and the type list stays in step with them by position.
TEST(LetterReceivers, AddKeepsOrderAndIgnoresKnownIds)
{
    Letter letter;
    letter.AddReceiver({3, RECEIVER_TO});
    letter.AddReceiver({1, RECEIVER_HIDDEN});
    letter.AddReceiver({3, RECEIVER_COPY});
    letter.AddReceiver({2, RECEIVER_COPY});
    EXPECT_EQ(letter.GetReceiverIds(), (std::vector<uint32_t>{3, 1, 2}));
    EXPECT_EQ(letter.GetReceiverTypes(), (std::vector<ReceiverType>{RECEIVER_TO, RECEIVER_HIDDEN, RECEIVER_COPY}));
}

// The flag argument decides whether setting one form drops the other. With false both forms stay
// and both content bits are set; with true the other form is emptied and its bit cleared.
TEST(LetterMessageForms, TextAndDataReplaceEachOtherOnlyWhenAsked)
{
    Letter letter;
    letter.SetMessageText("plain", false);
    EXPECT_EQ(letter.GetMessage().content, MessageTextContent);

    letter.SetMessageData({9, 9}, false);
    EXPECT_EQ(letter.GetMessage().content, MessageTextContent | MessageDataContent);
    EXPECT_EQ(letter.GetMessage().text, "plain");

    // Equal text: nothing happens, not even the clearing of the data.
    letter.ResetChanges();
    letter.SetMessageText("plain", true);
    EXPECT_EQ(letter.GetMessage().data, (ByteVector{9, 9}));
    EXPECT_EQ(letter.GetMessage().content, MessageTextContent | MessageDataContent);
    EXPECT_EQ(letter.GetChanges(), 0);

    // The data differs from {9, 9}, so this time the call goes through and the text is dropped
    // with its bit.
    letter.SetMessageData({1}, true);
    EXPECT_EQ(letter.GetMessage().content, MessageDataContent);
    EXPECT_TRUE(letter.GetMessage().text.empty());

    letter.SetMessageText("again", true);
    EXPECT_EQ(letter.GetMessage().content, MessageTextContent);
    EXPECT_TRUE(letter.GetMessage().data.empty());
    EXPECT_EQ(letter.GetMessage().text, "again");
}

// Incoming and audited incoming letters switch between their read and unread types. Outgoing
// types, drafts and the "any" type stay as they are, and asking for the state a letter already has
// changes nothing.
TEST(LetterReadState, MarkAsReadMovesOnlyIncomingTypes)
{
    struct Case {
        LetterType from;
        bool read;
        LetterType to;
    };
    const Case cases[] = {
        {LETTER_INCOMING_UNREAD, true, LETTER_INCOMING},
        {LETTER_INCOMING_AUDIT_UNREAD, true, LETTER_INCOMING_AUDIT},
        {LETTER_INCOMING, false, LETTER_INCOMING_UNREAD},
        {LETTER_INCOMING_AUDIT, false, LETTER_INCOMING_AUDIT_UNREAD},
        {LETTER_INCOMING, true, LETTER_INCOMING},
        {LETTER_INCOMING_AUDIT_UNREAD, false, LETTER_INCOMING_AUDIT_UNREAD},
        {LETTER_OUTGOING, true, LETTER_OUTGOING},
        {LETTER_OUTGOING, false, LETTER_OUTGOING},
        {LETTER_OUTGOING_DRAFT, false, LETTER_OUTGOING_DRAFT},
        {LETTER_OUTGOING_AUDIT, true, LETTER_OUTGOING_AUDIT},
        {LETTER_ANY, true, LETTER_ANY},
    };
    for (const auto& c : cases) {
        // The new letter starts without marks, so the content mark checked below can come from
        // MarkAsRead alone. It must be present exactly when the type moved.
        Letter letter(c.from, 0, "", "", "", 0);
        letter.MarkAsRead(c.read);
        EXPECT_EQ(letter.GetType(), c.to) << "from " << c.from << " read " << c.read;
        EXPECT_EQ(letter.IsChanged(ContentChanged), c.from != c.to) << "from " << c.from;
    }
}

// Read and unread are both false for letters that aren't incoming, so one can't be taken as the
// negation of the other. Code that wants unread letters must ask for unread and not for "not
// read".
TEST(LetterReadState, TypePredicates)
{
    struct Case {
        LetterType type;
        bool draft, incoming, read, unread;
    };
    const Case cases[] = {
        {LETTER_INCOMING, false, true, true, false},
        {LETTER_INCOMING_UNREAD, false, true, false, true},
        {LETTER_OUTGOING, false, false, false, false},
        {LETTER_OUTGOING_DRAFT, true, false, false, false},
        {LETTER_OUTGOING_SENDING, false, false, false, false},
        {LETTER_INCOMING_AUDIT, false, true, true, false},
        {LETTER_INCOMING_AUDIT_UNREAD, false, true, false, true},
        {LETTER_OUTGOING_AUDIT, false, false, false, false},
        {LETTER_ANY, false, false, false, false},
    };
    for (const auto& c : cases) {
        Letter letter(c.type, 0, "", "", "", 0);
        EXPECT_EQ(letter.IsDraft(), c.draft) << c.type;
        EXPECT_EQ(letter.IsIncoming(), c.incoming) << c.type;
        EXPECT_EQ(letter.IsRead(), c.read) << c.type;
        EXPECT_EQ(letter.IsUnread(), c.unread) << c.type;
    }
}

// One row of receipts in the order they are added, with the three dates expected from them. Zero
// means that no date is known.
struct DateCase {
    const char* name;
    std::vector<std::pair<ReceiptType, int64_t>> receipts;
    int64_t sending, receiving, reading;
};

void PrintTo(const DateCase& c, std::ostream* os)
{
    *os << c.name;
}

// The dates have no setters in these tests: they follow from the receipts alone.
class LetterDerivedDates : public ::testing::TestWithParam<DateCase> {};

TEST_P(LetterDerivedDates, FromReceipts)
{
    Letter letter;
    // Receipts are added in row order on purpose, because the sending date depends on which sent
    // receipt comes first.
    for (const auto& [type, date] : GetParam().receipts) {
        letter.AddReceipt(MakeReceipt(type, date));
    }
    EXPECT_EQ(letter.GetSendingDate(), GetParam().sending);
    EXPECT_EQ(letter.GetReceivingDate(), GetParam().receiving);
    EXPECT_EQ(letter.GetReadingDate(), GetParam().reading);
}

// Receiving and reading dates are the earliest dated receipt of their type, and a date of zero is
// passed over: 50, 30, 40 gives 30, while 50, 0, 40 gives 40 and not 0. The sending date follows
// another rule and takes the first sent receipt in the list, so 20 followed by 10 gives 20. Other
// receipt types don't count.
const DateCase kDateCases[] = {
    {"None", {}, 0, 0, 0},
    {"DeliveredEarliestInTheMiddle",
     {{LETTER_DELIVERED, 50}, {LETTER_DELIVERED, 30}, {LETTER_DELIVERED, 40}},
     0,
     30,
     0},
    {"DeliveredWithUndatedInTheMiddle",
     {{LETTER_DELIVERED, 50}, {LETTER_DELIVERED, 0}, {LETTER_DELIVERED, 40}},
     0,
     40,
     0},
    // An undated receipt must not erase the date of a delivered one.
    {"DeliveredWithUndatedLast", {{LETTER_DELIVERED, 50}, {LETTER_DELIVERED, 0}}, 0, 50, 0},
    {"OnlyUndated", {{LETTER_DELIVERED, 0}, {LETTER_READ, 0}}, 0, 0, 0},
    {"SendingIsTheFirstSentNotTheEarliest", {{LETTER_SENT, 20}, {LETTER_SENT, 10}}, 20, 0, 0},
    {"ReadingIsTheEarliestRead",
     {{LETTER_READ, 70}, {LETTER_DELIVERED, 60}, {LETTER_READ, 65}, {LETTER_SENT, 5}},
     5,
     60,
     65},
    {"OtherTypesIgnored", {{LETTER_UNSENT, 1}, {LETTER_NOT_DELIVERED, 2}}, 0, 0, 0},
};

// Rows must keep unique names without spaces, since the names go into the test names.
INSTANTIATE_TEST_SUITE_P(Records, LetterDerivedDates, ::testing::ValuesIn(kDateCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A null entry may sit in the list, and the date lookups step over it. Putting it first proves
// that they go on to the entries behind it.
TEST(LetterDerivedDates, NullReceiptInTheListIsSkipped)
{
    Letter letter;
    letter.AddReceipt(nullptr);
    letter.AddReceipt(MakeReceipt(LETTER_SENT, 3));
    EXPECT_EQ(letter.GetSendingDate(), 3);
    EXPECT_EQ(letter.GetReceivingDate(), 0);
}

// The overloads differ in what they leave out, and the missing parts get neutral values: id 0
// where no stored id is given, empty names, date 0, letter id 0. The incoming form knows its
// letter by envelope name and not by id, and its receiver type is set to "any".
TEST(ReceiptConstruction, EachConstructorFillsItsDefaults)
{
    Receipt stored(11, LETTER_DELIVERED, RECEIVER_COPY, "name", 5, 1, 2, 3);
    EXPECT_EQ(stored.GetId(), 11u);
    EXPECT_EQ(stored.GetType(), LETTER_DELIVERED);
    EXPECT_EQ(stored.GetReceiverType(), RECEIVER_COPY);
    EXPECT_EQ(stored.GetName(), "name");
    EXPECT_TRUE(stored.GetLetterEnvelopeName().empty());
    EXPECT_EQ(stored.GetDate(), 5);
    EXPECT_EQ(stored.GetSenderId(), 1u);
    EXPECT_EQ(stored.GetReceiverId(), 2u);
    EXPECT_EQ(stored.GetLetterId(), 3u);

    Receipt fromTransport(LETTER_SENT, RECEIVER_HIDDEN, "n", 6, 1, 2, 3);
    EXPECT_EQ(fromTransport.GetId(), 0u);
    EXPECT_EQ(fromTransport.GetReceiverType(), RECEIVER_HIDDEN);
    EXPECT_EQ(fromTransport.GetLetterId(), 3u);

    // Of the forms built here, this is the one that fills the letter's envelope name; its letter
    // id stays 0.
    Receipt incoming(LETTER_READ, "r-env", 7, 4, 5, "letter-env");
    EXPECT_EQ(incoming.GetId(), 0u);
    EXPECT_EQ(incoming.GetReceiverType(), RECEIVER_ANY);
    EXPECT_EQ(incoming.GetName(), "r-env");
    EXPECT_EQ(incoming.GetLetterEnvelopeName(), "letter-env");
    EXPECT_EQ(incoming.GetLetterId(), 0u);
    EXPECT_EQ(incoming.GetDate(), 7);

    // The numbers are sender, receiver and letter id. No date is passed, so it stays 0 and the
    // receipt counts as undated.
    Receipt forReceiver(LETTER_UNSENT, RECEIVER_TO, 8, 9, 10);
    EXPECT_EQ(forReceiver.GetId(), 0u);
    EXPECT_TRUE(forReceiver.GetName().empty());
    EXPECT_TRUE(forReceiver.GetLetterEnvelopeName().empty());
    EXPECT_EQ(forReceiver.GetDate(), 0);
    EXPECT_EQ(forReceiver.GetSenderId(), 8u);
    EXPECT_EQ(forReceiver.GetReceiverId(), 9u);
    EXPECT_EQ(forReceiver.GetLetterId(), 10u);
}

} // namespace
} // namespace cv
