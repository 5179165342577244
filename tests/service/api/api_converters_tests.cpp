// Conversions between the service's records and the API messages.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "api/api_converters.h"

namespace cv {
namespace {

using corvane_api::LETTER_DELIVERED;
using corvane_api::LETTER_READ;
using corvane_api::LETTER_SENT;
using corvane_api::RECEIVER_COPY;
using corvane_api::RECEIVER_HIDDEN;
using corvane_api::RECEIVER_TO;

// The last three arguments are sender, receiver and letter id. The letter id is fixed at 9
// although MakeLetter uses 41, so these tests expect a letter's receipts to be taken as given,
// without matching that id.
ReceiptPtr MakeReceipt(uint32_t id, ReceiptType type, int64_t date)
{
    return std::make_shared<Receipt>(id, type, RECEIVER_TO, "env-" + std::to_string(id), date, 1, 2, 9);
}

// What a client would see: the message after a trip over the wire.
template <typename Message>
Message OverTheWire(const Message& message)
{
    // EXPECT is used because ASSERT returns without a value and cannot stand in a function that
    // returns a message. After a failed parse the caller still gets whatever was read, and the
    // test is already marked as failed.
    std::string bytes;
    EXPECT_TRUE(message.SerializeToString(&bytes));
    Message parsed;
    EXPECT_TRUE(parsed.ParseFromString(bytes)) << "the client cannot parse the message";
    return parsed;
}

// The rule under test is one replacement character for each invalid byte, not one for each broken
// sequence. A text can therefore grow to three times its length.
TEST(ToValidUtf8, RepairsEveryInvalidByteAndKeepsValidText)
{
    // The three bytes encode U+FFFD, the replacement character, which is itself valid UTF-8, so
    // repaired text stays unchanged if repaired again.
    const std::string r = "\xEF\xBF\xBD";
    struct Case {
        const char* what;
        std::string in;
        std::string out;
    };
    // Some literals are split because a hex escape takes every hex digit after it: "\x80b" would
    // be read as one escape. In the cut three-byte case E2 and 82 are replaced separately and z
    // survives. F4 90 80 80 would be U+110000, just past the last code point, so all four bytes
    // are replaced.
    const Case cases[] = {
        {"empty", "", ""},
        {"ascii", "Subject 1", "Subject 1"},
        {"cyrillic", "Отчёт", "Отчёт"},
        {"four-byte", "\xF0\x9F\x93\xA7", "\xF0\x9F\x93\xA7"},
        {"highest code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
        {"windows-1251 bytes", "\xCF\xF0\xE8", r + r + r},
        {"lone continuation",
         "a\x80"
         "b",
         "a" + r + "b"},
        {"cut at the end", "ok\xD0", "ok" + r},
        {"cut three-byte", "\xE2\x82z", r + r + "z"},
        {"overlong slash", "\xC0\xAF", r + r},
        {"overlong three-byte", "\xE0\x80\xAF", r + r + r},
        {"surrogate", "\xED\xA0\x80", r + r + r},
        {"above U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
        {"invalid lead",
         "\xFF"
         "x",
         r + "x"},
        {"mixed", "Ok \xD0\x9F\xD1 end", "Ok \xD0\x9F" + r + " end"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ToValidUtf8(c.in), c.out) << c.what;
        corvane_api::Contact contact;
        contact.set_name(ToValidUtf8(c.in));
        // Sends the repaired text through the protobuf parser too, which checks string fields for
        // UTF-8. The expected outputs are thus confirmed by the reader and not just by the table.
        EXPECT_EQ(OverTheWire(contact).name(), c.out) << c.what;
    }
}

// Supplies one fully filled letter and a folder lookup that records its calls. Each test gets a
// fresh fixture, so changes to folders_ and entries in asked_ do not leak between tests.
class LetterToMessage : public ::testing::Test {
protected:
    LetterPtr MakeLetter()
    {
        LetterMessage body;
        body.text = "Body text";
        // The content flag says which parts of the body are filled, and is set by hand along with
        // the text.
        body.content = MessageTextContent;
        auto letter =
            std::make_shared<Letter>(41, 7, corvane_api::LETTER_OUTGOING, 1700000000, "R-17", "Quarterly report", body,
                                     corvane_api::Encrypted, CryptData(), 0x0A000001);
        letter->AddReceiver(LetterReceiver(0x0A000002, RECEIVER_TO));
        letter->AddReceiver(LetterReceiver(0x0A000003, RECEIVER_HIDDEN));
        // Given in descending order on purpose: the test of all fields expects 5 before 12, so the
        // ids must be sorted somewhere between here and the message.
        letter->SetAttachmentIds({12, 5});
        return letter;
    }
    FolderTypeLookup Folders()
    {
        // The lambda captures this, so the lookup may be used only while the fixture lives. It
        // reads folders_ at the time of the call, so a later change to the map is seen.
        return [this](uint32_t id) -> std::optional<MailFolderType> {
            // Recorded before the search, so that lookups of missing folders are counted too.
            asked_.push_back(id);
            auto it = folders_.find(id);
            if (it == folders_.end()) return std::nullopt;
            return it->second;
        };
    }
    // Folder 7 is the one MakeLetter puts its letter in; any other id counts as a folder that no
    // longer exists.
    std::map<uint32_t, MailFolderType> folders_{{7, corvane_api::OUTBOX_FOLDER}};
    std::vector<uint32_t> asked_;
};

TEST_F(LetterToMessage, FieldsReceiversAttachmentsAndReceipts)
{
    LetterPtr letter = MakeLetter();
    // The dates of the message come from these receipts: sending from the sent one, reading from
    // the read one. The two deliveries are listed with the later date first, so taking the first
    // of them would give 200 instead of 100.
    letter->SetReceipts({MakeReceipt(3, LETTER_SENT, 1700000100), MakeReceipt(4, LETTER_DELIVERED, 200),
                         MakeReceipt(5, LETTER_DELIVERED, 100), MakeReceipt(6, LETTER_READ, 300)});
    corvane_api::Letter message;
    // Repeated fields are replaced, not appended to.
    message.add_attachment_ids(99);
    // These 99s must be gone after the fill. Otherwise a reused message would mix ids of two
    // letters.
    message.add_receipt_ids(99);
    message.add_receivers()->set_id(99);
    FillProtoLetter(letter, &message, Folders());
    const corvane_api::Letter got = OverTheWire(message);

    EXPECT_EQ(got.id(), 41u);
    EXPECT_EQ(got.type(), corvane_api::LETTER_OUTGOING);
    EXPECT_EQ(got.creation_date_time(), 1700000000u);
    EXPECT_EQ(got.sending_date_time(), 1700000100u);
    EXPECT_EQ(got.receiving_date_time(), 100u); // the earliest delivery
    EXPECT_EQ(got.reading_date_time(), 300u);
    EXPECT_EQ(got.reg_number(), "R-17");
    EXPECT_EQ(got.subject(), "Quarterly report");
    EXPECT_EQ(got.message(), "Body text");
    EXPECT_EQ(got.mail_folder_id(), 7u);
    EXPECT_EQ(got.mail_folder_type(), static_cast<uint32_t>(corvane_api::OUTBOX_FOLDER));
    // One entry means that the lookup ran exactly once for the letter, with the letter's own
    // folder id.
    EXPECT_EQ(asked_, std::vector<uint32_t>{7});
    EXPECT_EQ(got.sender_id(), 0x0A000001u);
    EXPECT_EQ(got.flags(), static_cast<uint32_t>(corvane_api::Encrypted));
    ASSERT_EQ(got.receivers_size(), 2);
    EXPECT_EQ(got.receivers(0).id(), 0x0A000002u);
    EXPECT_EQ(got.receivers(0).type(), RECEIVER_TO);
    EXPECT_EQ(got.receivers(1).id(), 0x0A000003u);
    EXPECT_EQ(got.receivers(1).type(), RECEIVER_HIDDEN);
    EXPECT_EQ(std::vector<uint32_t>(got.attachment_ids().begin(), got.attachment_ids().end()),
              (std::vector<uint32_t>{5, 12}));
    // All four receipt ids are passed on, including that of the later delivery, which has no
    // influence on the dates.
    EXPECT_EQ(std::vector<uint32_t>(got.receipt_ids().begin(), got.receipt_ids().end()),
              (std::vector<uint32_t>{3, 4, 5, 6}));
}

TEST_F(LetterToMessage, DerivedDatesAndTruncation)
{
    // The last four members are the expected message fields, in 32 bits, while creation is the
    // 64-bit date of the record.
    struct Case {
        const char* what;
        int64_t creation;
        std::vector<ReceiptPtr> receipts;
        uint32_t creation_out, sending, receiving, reading;
    };
    // Dates keep their low 32 bits, so 2^32 + 77 becomes 77. The sent date is that of the first
    // sent receipt in the list, 900 even though 800 is earlier, whereas delivery takes the
    // smallest date. A delivery dated 0 counts as undated; without that rule it would win over
    // 250.
    const Case cases[] = {
        {"no receipts", 5, {}, 5, 0, 0, 0},
        {"beyond 32 bits", (int64_t{1} << 32) + 77, {}, 77, 0, 0, 0},
        {"first sent wins", 5, {MakeReceipt(1, LETTER_SENT, 900), MakeReceipt(2, LETTER_SENT, 800)}, 5, 900, 0, 0},
        {"earliest delivery, undated ignored",
         5,
         {MakeReceipt(1, LETTER_DELIVERED, 0), MakeReceipt(2, LETTER_DELIVERED, 400),
          MakeReceipt(3, LETTER_DELIVERED, 250)},
         5,
         0,
         250,
         0},
        {"read date beyond 32 bits", 5, {MakeReceipt(1, LETTER_READ, (int64_t{3} << 32) + 9)}, 5, 0, 0, 9},
    };
    for (const Case& c : cases) {
        LetterPtr letter = MakeLetter();
        letter->SetCreationDate(c.creation);
        // Cases without receipts leave sending, receiving and reading at 0, which the message does
        // not send at all.
        letter->SetReceipts(c.receipts);
        corvane_api::Letter message;
        FillProtoLetter(letter, &message, Folders());
        EXPECT_EQ(message.creation_date_time(), c.creation_out) << c.what;
        EXPECT_EQ(message.sending_date_time(), c.sending) << c.what;
        EXPECT_EQ(message.receiving_date_time(), c.receiving) << c.what;
        EXPECT_EQ(message.reading_date_time(), c.reading) << c.what;
    }
}

TEST_F(LetterToMessage, MessageTextOnlyWhenTheRecordCarriesIt)
{
    struct Case {
        const char* what;
        LetterMessage body;
        std::string expected;
    };
    // Stands for a record loaded without its body, with neither text nor data and no content flag
    // set.
    LetterMessage none;
    LetterMessage data_only;
    data_only.data = {1, 2, 3};
    // The bytes 1, 2, 3 must not turn up in the text field: a letter with data alone yields an
    // empty message text.
    data_only.content = MessageDataContent;
    LetterMessage both;
    both.text = "plain";
    both.data = {1};
    // The flags are bits and can be combined. When both are set, the text is used and the data is
    // left out.
    both.content = MessageDataContent | MessageTextContent;
    for (const Case& c : {Case{"list query, no message", none, ""}, Case{"encrypted data only", data_only, ""},
                          Case{"text and data", both, "plain"}}) {
        auto letter =
            std::make_shared<Letter>(1, 7, corvane_api::LETTER_INCOMING, 1, "", "s", c.body, 0, CryptData(), 2);
        corvane_api::Letter message;
        FillProtoLetter(letter, &message, Folders());
        EXPECT_EQ(message.message(), c.expected) << c.what;
    }
}

TEST_F(LetterToMessage, BadTextsAreRepairedSoTheMessageStillParses)
{
    LetterMessage body;
    // None of the six bytes begins a valid sequence, since each lead byte is followed by another
    // lead byte or by the end.
    body.text = "\xCF\xF0\xE8\xE2\xE5\xF2"; // Windows-1251 bytes
    body.content = MessageTextContent;
    auto letter =
        std::make_shared<Letter>(1, 7, corvane_api::LETTER_INCOMING, 1, "N\xFF", "S\xC0", body, 0, CryptData(), 2);
    corvane_api::LetterList list;
    // The damaged letter shares a list with a sound one because a single invalid string makes the
    // whole list fail to parse, which would cost the client both.
    FillProtoLetter(letter, list.add_items(), Folders());
    FillProtoLetter(MakeLetter(), list.add_items(), Folders());
    const corvane_api::LetterList got = OverTheWire(list);
    ASSERT_EQ(got.items_size(), 2);
    EXPECT_EQ(got.items(0).reg_number(), "N\xEF\xBF\xBD");
    EXPECT_EQ(got.items(0).subject(), "S\xEF\xBF\xBD");
    // Six replaced bytes at three bytes each give 18, with nothing merged or dropped.
    EXPECT_EQ(got.items(0).message().size(), 6 * 3u);
    EXPECT_EQ(got.items(1).subject(), "Quarterly report");
}

// A page is answered whole whatever its letters hold, but never grows past the bound: the
// letters that would take it further are left for the next page, the first always goes in.
TEST_F(LetterToMessage, PageStopsBeforeTheLetterThatPassesTheBound)
{
    // The subject length controls the encoded size; the other fields add a few bytes per letter.
    const auto letterOf = [](uint32_t id, size_t subjectBytes) {
        LetterMessage body;
        return std::make_shared<Letter>(id, 7, corvane_api::LETTER_INCOMING, 1, "", std::string(subjectBytes, 's'),
                                        body, 0, CryptData(), 0x0A000001);
    };
    // With a bound of 1000, two letters of a little over 400 bytes fit and a third would take the
    // page past 1200. The letter of 5000 bytes still goes in because it is first, but then the
    // second, small as it is, must wait.
    const struct {
        const char* what;
        std::vector<size_t> subjects;
        size_t bound;
        int taken;
    } cases[] = {
        {"all fit", {10, 10, 10}, 1000, 3},
        {"third passes the bound", {400, 400, 400}, 1000, 2},
        {"first alone is larger", {5000, 10}, 1000, 1},
        {"empty list", {}, 1000, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LetterList letters;
        for (size_t i = 0; i < c.subjects.size(); ++i)
            letters.push_back(letterOf(static_cast<uint32_t>(i + 1), c.subjects[i]));
        corvane_api::LetterList page;
        FillProtoLetterPage(letters, &page, Folders(), c.bound);
        ASSERT_EQ(page.items_size(), c.taken);
        // Ids count up from 1, so this shows that the page holds the start of the list in order. A
        // letter that does not fit ends the page and is not skipped in favour of a later one.
        for (int i = 0; i < c.taken; ++i) EXPECT_EQ(page.items(i).id(), static_cast<uint32_t>(i + 1));
        // A page of one letter may exceed the bound, as in the 5000-byte case, so the size is
        // checked only when more were taken.
        if (c.taken > 1) {
            EXPECT_LE(page.ByteSizeLong(), c.bound);
        }
    }
    // Pins the constant between 4 MiB and 1 GiB, both excluded. A client that keeps a 4 MiB
    // receive limit could thus be sent a page it refuses, so its limit has to be raised to match.
    EXPECT_GT(kMaxLettersPageBytes, size_t{4} << 20) << "far above a client's default limit";
    EXPECT_LT(kMaxLettersPageBytes, size_t{1} << 30) << "far below what a message can hold";
}

TEST_F(LetterToMessage, EmptyRecordOrMissingMessageOrVanishedFolder)
{
    corvane_api::Letter message;
    FillProtoLetter(nullptr, &message, Folders());
    // A null letter leaves the message empty, and the empty asked_ below shows that the folder
    // lookup is not even called.
    EXPECT_EQ(message.ByteSizeLong(), 0u);
    EXPECT_TRUE(asked_.empty());
    FillProtoLetter(MakeLetter(), nullptr, Folders()); // must not crash

    // The lookup now returns nullopt for folder 7. The letter keeps its folder id and just the
    // type is replaced by the special value, so the conversion does not fail when a folder
    // disappears in between.
    folders_.clear();
    FillProtoLetter(MakeLetter(), &message, Folders());
    EXPECT_EQ(message.mail_folder_id(), 7u);
    EXPECT_EQ(message.mail_folder_type(), static_cast<uint32_t>(kVanishedFolderType));
}

TEST(MessageToLetter, TakesOverOnlyWhatAClientComposes)
{
    // Nearly every field gets a value different from its default, so that one taken over by
    // mistake shows up in the checks below.
    corvane_api::Letter message;
    message.set_id(15);
    message.set_type(corvane_api::LETTER_OUTGOING);
    message.set_sending_date_time(11);
    message.set_receiving_date_time(12);
    message.set_reading_date_time(13);
    message.set_reg_number("R-99");
    message.set_subject("Draft");
    message.set_message("Text");
    message.set_mail_folder_id(4);
    message.set_mail_folder_type(corvane_api::AUDIT_FOLDER);
    message.set_sender_id(77);
    message.set_flags(corvane_api::Encrypted);
    message.add_receipt_ids(3);
    // Id 5 occurs twice with different roles. The first mention decides, so it stays RECEIVER_TO
    // and the later hidden entry is dropped.
    for (auto [id, type] : {std::pair{5u, RECEIVER_TO}, std::pair{6u, RECEIVER_COPY}, std::pair{5u, RECEIVER_HIDDEN}}) {
        auto* receiver = message.add_receivers();
        receiver->set_id(id);
        receiver->set_type(type);
    }
    // The ids 7, 3, 7 are expected back as 3, 7, sorted and without the duplicate.
    for (uint32_t id : {7u, 3u, 7u}) message.add_attachment_ids(id);

    auto letter = std::make_shared<Letter>();
    FillLetterFromProto(&message, letter);
    EXPECT_EQ(letter->GetId(), 15u);
    EXPECT_EQ(letter->GetCreationDate(), 0); // not sent, so 0 rather than now
    EXPECT_EQ(letter->GetSubject(), "Draft");
    EXPECT_EQ(letter->GetMessage().text, "Text");
    // The flag must be set together with the text, as it marks the text as present in the record.
    EXPECT_EQ(letter->GetMessage().content, MessageTextContent);
    EXPECT_EQ(letter->GetFlags(), static_cast<uint32_t>(corvane_api::Encrypted));
    EXPECT_EQ(letter->GetReceivers(), (std::vector<LetterReceiver>{{5, RECEIVER_TO}, {6, RECEIVER_COPY}}));
    EXPECT_EQ(letter->GetAttachmentIds(), (std::vector<uint32_t>{3, 7}));
    // Left to the core and the store.
    EXPECT_EQ(letter->GetType(), corvane_api::LETTER_OUTGOING_DRAFT);
    // The message names folder 4 and sender 77, yet both stay 0 in the record: a client cannot
    // choose them through this conversion.
    EXPECT_EQ(letter->GetFolderId(), 0u);
    EXPECT_EQ(letter->GetRegNumber(), "");
    EXPECT_EQ(letter->GetSenderId(), 0u);
    EXPECT_TRUE(letter->GetReceipts().empty());

    // Both directions of a missing argument are covered; the calls return without touching the
    // other side's null.
    FillLetterFromProto(nullptr, letter); // must not crash
    FillLetterFromProto(&message, nullptr);
}

TEST(OtherRecordsToMessages, ReceiptAttachmentContactAndFolderTree)
{
    corvane_api::Receipt receipt;
    // Sender, receiver and letter are 10, 11 and 12, so swapped arguments would be noticed. The
    // date 2^32 + 3 is cut to its low 32 bits and arrives as 3.
    FillProtoReceipt(
        std::make_shared<Receipt>(8, LETTER_DELIVERED, RECEIVER_COPY, "env\xFF", (int64_t{1} << 32) + 3, 10, 11, 12),
        &receipt);
    receipt = OverTheWire(receipt);
    EXPECT_EQ(receipt.id(), 8u);
    EXPECT_EQ(receipt.type(), LETTER_DELIVERED);
    EXPECT_EQ(receipt.receiver_type(), RECEIVER_COPY);
    EXPECT_EQ(receipt.creation_date_time(), 3u);
    EXPECT_EQ(receipt.name(), "env\xEF\xBF\xBD");
    EXPECT_EQ(receipt.sender_id(), 10u);
    EXPECT_EQ(receipt.receiver_id(), 11u);
    EXPECT_EQ(receipt.letter_id(), 12u);

    corvane_api::Attachment attachment;
    FillProtoAttachment(std::make_shared<Attachment>(4, "отчёт.pdf", "/secret/path", 1600000000,
                                                     (uint64_t{1} << 32) + 10, 21, AttachmentFlags::Encrypted,
                                                     CryptData()),
                        &attachment);
    EXPECT_EQ(attachment.id(), 4u);
    EXPECT_EQ(attachment.creation_date_time(), 1600000000u);
    EXPECT_EQ(attachment.name(), "отчёт.pdf");
    // The size is cut to 32 bits like the dates: 2^32 + 10 is reported as 10, so sizes from 4 GiB
    // up cannot be read off the message.
    EXPECT_EQ(attachment.size(), 10u);
    EXPECT_EQ(attachment.letter_id(), 21u);

    corvane_api::Contact contact;
    FillProtoContact(std::make_shared<Contact>(0x0A000002, "Канцелярия", true), &contact);
    EXPECT_EQ(contact.id(), 0x0A000002u);
    EXPECT_EQ(contact.name(), "Канцелярия");
    EXPECT_TRUE(contact.is_removed());

    auto root = std::make_shared<MailFolder>(1, corvane_api::INBOX_FOLDER, "Inbox");
    auto child = std::make_shared<MailFolder>(6, corvane_api::USER_DEFINED_FOLDER, "Projects");
    // The tree is three levels deep, which needs a conversion that descends into children of
    // children and not just one level.
    child->AddChild(std::make_shared<MailFolder>(8, corvane_api::USER_DEFINED_FOLDER, "2026"));
    root->AddChild(child);
    // Ends in a lone lead byte. A single bad name at any depth would make the whole tree
    // unreadable for the client, so names of children need repair as well as that of the root.
    root->AddChild(std::make_shared<MailFolder>(7, corvane_api::USER_DEFINED_FOLDER, "Bad\xE2"));
    corvane_api::MailFolder folder;
    FillProtoMailFolder(root, &folder);
    folder = OverTheWire(folder);
    EXPECT_EQ(folder.id(), 1u);
    EXPECT_EQ(folder.type(), corvane_api::INBOX_FOLDER);
    EXPECT_EQ(folder.name(), "Inbox");
    ASSERT_EQ(folder.children_size(), 2);
    // Children keep the order in which they were added.
    EXPECT_EQ(folder.children(0).name(), "Projects");
    ASSERT_EQ(folder.children(0).children_size(), 1);
    EXPECT_EQ(folder.children(0).children(0).id(), 8u);
    EXPECT_EQ(folder.children(1).name(), "Bad\xEF\xBF\xBD");

    // Empty records leave the messages at their defaults.
    corvane_api::Receipt r;
    corvane_api::Attachment a;
    corvane_api::Contact c;
    corvane_api::MailFolder f;
    FillProtoReceipt(nullptr, &r);
    FillProtoAttachment(nullptr, &a);
    FillProtoContact(nullptr, &c);
    FillProtoMailFolder(nullptr, &f);
    // Sizes cannot be negative, so a sum of 0 proves that all four messages are empty.
    EXPECT_EQ(r.ByteSizeLong() + a.ByteSizeLong() + c.ByteSizeLong() + f.ByteSizeLong(), 0u);
}

TEST(LettersFilterFromRequest, EveryFieldAndTheDefaults)
{
    corvane_api::LettersFilterRequest request;
    LettersFilterPtr defaults = MakeLettersFilter(request);
    // The defaults of the request and those of LettersFilter are declared separately and must
    // agree. Changing one of them alone breaks this check.
    EXPECT_EQ(*defaults, LettersFilter{});

    request.set_cache_results(true);
    request.set_mail_folder_id(6);
    request.set_search_phrase("отчёт 2026");
    // Search fields are bits, and the combined value must reach the filter unchanged.
    request.set_search_by(corvane_api::SEARCH_BY_SUBJECT | corvane_api::SEARCH_BY_SENDER);
    request.set_order_by(corvane_api::ORDER_BY_SUBJECT);
    request.set_order(corvane_api::ORDER_DESCENDING);
    request.set_filter_by(corvane_api::FILTER_BY_LETTER_UNREAD);
    // Initialised by position, so the values follow the member order of LettersFilter, which
    // differs from nothing the setters above do: the two must be kept in step.
    const LettersFilter expected{true,
                                 6,
                                 "отчёт 2026",
                                 corvane_api::SEARCH_BY_SUBJECT | corvane_api::SEARCH_BY_SENDER,
                                 corvane_api::ORDER_BY_SUBJECT,
                                 corvane_api::ORDER_DESCENDING,
                                 corvane_api::FILTER_BY_LETTER_UNREAD};
    EXPECT_EQ(*MakeLettersFilter(request), expected);

    // Start and count are passed on as they are. A count of 0 gets no special treatment, and the
    // largest values are neither clamped nor added together, which would overflow.
    EXPECT_EQ(MakeLettersPack(0, 0), (LettersPack{0, 0}));
    EXPECT_EQ(MakeLettersPack(UINT32_MAX, UINT32_MAX), (LettersPack{UINT32_MAX, UINT32_MAX}));
}

} // namespace
} // namespace cv
