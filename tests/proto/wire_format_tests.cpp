// Encodings that clients and the mail store depend on: what is (not) sent,
// packed repeated fields, signed values, open enumerations, aliases, the
// crypt-data map and UTF-8 checking.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/util/message_differencer.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "api.pb.h"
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

using google::protobuf::Message;
using google::protobuf::util::MessageDifferencer;

// Each value keeps its low eight bits, so 0xac becomes one byte while 300 would be cut to 0x2c.
// Building from a list rather than a string literal lets zero bytes stand anywhere, which the
// folder kinds case needs.
std::string Bytes(std::initializer_list<unsigned> values)
{
    std::string out;
    for (unsigned v : values) out.push_back(static_cast<char>(v));
    return out;
}

// Turns raw bytes into printable text, so that a failed comparison shows the differing bytes
// instead of control characters. Bytes are parted by one space and empty input gives an empty
// string.
std::string Hex(const std::string& bytes)
{
    static const char* digits = "0123456789abcdef";
    std::string out;
    // The loop variable is unsigned because plain char may be signed: 0xff would then be -1 and
    // index before the start of digits. For 0xac the lookups are digits[10] and digits[12], giving
    // "ac".
    for (unsigned char c : bytes) {
        if (!out.empty()) out.push_back(' ');
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

// Walks the descriptors instead of naming types, so a message added to one of the listed files is
// covered without a new case. message_type() yields top-level messages, so nested ones are not
// counted here.
TEST(WireFormat, EveryMessageAtItsDefaultsEncodesToNothing)
{
    const auto files = cvtest::MessageFiles();
    int checked = 0;
    for (const auto* file : files) {
        for (int i = 0; i < file->message_type_count(); ++i) {
            const auto* desc = file->message_type(i);
            SCOPED_TRACE(desc->full_name());
            // The factory keeps ownership of the prototype, which is shared and constant. New()
            // makes a separate mutable message of the same type that the caller must free, hence
            // the unique_ptr.
            const Message* prototype = google::protobuf::MessageFactory::generated_factory()->GetPrototype(desc);
            ASSERT_NE(prototype, nullptr);
            std::unique_ptr<Message> msg(prototype->New());
            EXPECT_EQ(msg->ByteSizeLong(), 0u);
            EXPECT_EQ(msg->SerializeAsString(), "");
            EXPECT_TRUE(msg->ParseFromString(""));
            ++checked;
        }
    }
    // Guards against a shortened or empty file list, with which the loops would pass while
    // checking little or nothing. The number has to follow when a top-level message is added or
    // removed.
    EXPECT_EQ(checked, 63);
}

// The same bytes serve in both directions: as the expected output of the message from make, and as
// the input that must parse back to an equal message.
struct EncodingCase {
    const char* what;
    std::function<std::unique_ptr<Message>()> make;
    std::string bytes;
};

// Hides the concrete type so that one table can hold different messages. T has to be written out
// by the caller, since it cannot be deduced from a lambda passed as a std::function.
template <typename T>
std::function<std::unique_ptr<Message>()> Make(std::function<void(T&)> fill)
{
    // fill is captured by copy because the returned function runs later, in the test loop, when
    // the parameter of Make no longer exists. Each call builds a new message.
    return [fill] {
        auto msg = std::make_unique<T>();
        fill(*msg);
        return std::unique_ptr<Message>(std::move(msg));
    };
}

TEST(WireFormat, MessagesEncodeToTheAgreedBytes)
{
    using namespace corvane_api;
    // A field starts with its tag, the number shifted left by three plus the wire type: 14 << 3
    // gives 0x70, and 16 << 3 no longer fits seven bits, so it takes two bytes, 0x80 0x01.
    // Singular numbers equal to zero are left out, while a negative int32 is widened to 64 bits
    // and so fills ten bytes.
    const std::vector<EncodingCase> cases = {
        {"event of type 0 with value 0 is empty", Make<Event>([](Event& m) { m.set_event_type(NEW_LETTER); }), ""},
        {"status change event", Make<Event>([](Event& m) {
             // Both numbers follow as plain varints: type 8 in field 1, and the status, 0x20, in
             // the general data id of field 2.
             m.set_event_type(CV_STATUS_CHANGED);
             m.set_event_data_id(VPN_KEYS_ABSENT);
         }),
         Bytes({0x08, 0x08, 0x10, 0x20})},
        {"incoming letter without id, dates and texts is empty",
         Make<Letter>([](Letter& m) { m.set_type(LETTER_INCOMING); }), ""},
        {"reading date is field 14", Make<Letter>([](Letter& m) { m.set_reading_date_time(1); }), Bytes({0x70, 0x01})},
        {"letter flags are field 16", Make<Letter>([](Letter& m) { m.set_flags(Encrypted | PackedMessage); }),
         Bytes({0x80, 0x01, 0x06})},
        {"attachment ids travel packed", Make<Letter>([](Letter& m) {
             // Tag 0x62 is field 12 with a length. That length counts bytes, not elements: 1 and 2
             // take one byte each and 300 takes two (0xac 0x02), which makes 4 for three ids.
             m.add_attachment_ids(1);
             m.add_attachment_ids(2);
             m.add_attachment_ids(300);
         }),
         Bytes({0x62, 0x04, 0x01, 0x02, 0xac, 0x02})},
        {"receipt ids travel packed", Make<Letter>([](Letter& m) {
             m.add_receipt_ids(7);
             m.add_receipt_ids(8);
         }),
         Bytes({0x6a, 0x02, 0x07, 0x08})},
        {"selected letter ids travel packed",
         Make<MoveSelectedLettersToMailFolderRequest>([](MoveSelectedLettersToMailFolderRequest& m) {
             // The ids form one length-prefixed block under tag 0x0a, and the folder id follows as
             // a separate varint in field 2.
             m.add_source_letters_ids(5);
             m.add_source_letters_ids(6);
             m.set_destination_folder_id(9);
         }),
         Bytes({0x0a, 0x02, 0x05, 0x06, 0x10, 0x09})},
        {"folder kinds 0 and 5 are one packed field of two bytes", Make<MailFolderTypeList>([](MailFolderTypeList& m) {
             // Zero is kept inside a repeated field, unlike in a singular one, because dropping it
             // would change the number of elements. The first kind is therefore sent as 0x00.
             m.add_item(INBOX_FOLDER);
             m.add_item(USER_DEFINED_FOLDER);
         }),
         Bytes({0x0a, 0x02, 0x00, 0x05})},
        {"successful creation carries the status alone",
         Make<CreateMailFolderResponse>([](CreateMailFolderResponse& m) {
             // The status is 1 and goes out, while the explicitly set error code is zero and
             // leaves no bytes. A reader sees the same message as if set_data had not been called.
             m.set_operation_status(1);
             m.set_data(NO_ERROR_CREATE_ITEM);
         }),
         Bytes({0x08, 0x01})},
        {"negative parameter value is a ten-byte varint",
         Make<ParameterValueResponse>([](ParameterValueResponse& m) { m.set_data(-1); }),
         Bytes({0x10, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01})},
        {"stage tag -1 is a ten-byte varint",
         Make<MigrationStageInfoResponse>([](MigrationStageInfoResponse& m) { m.set_stage_tag(-1); }),
         Bytes({0x08, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01})},
        {"subscriber identifiers are 64 bits wide", Make<SubscribeToEventsRequest>([](SubscribeToEventsRequest& m) {
             // Only bit 63 is set, so a narrower field would lose the value. Nine bytes of 0x80
             // carry the 63 zero bits below it, seven apiece, and the tenth byte, 0x01, carries
             // the top bit.
             m.set_handler_ptr(0x8000000000000000ull);
             m.set_callback_ptr(1);
         }),
         Bytes({0x08, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01, 0x10, 0x01})},
        {"letters count answer", Make<LettersCountResponse>([](LettersCountResponse& m) {
             m.set_is_operation_successful(true);
             m.set_count(3);
         }),
         Bytes({0x08, 0x01, 0x10, 0x03})},
        {"a present but empty filter is still sent",
         Make<GetLettersRequest>([](GetLettersRequest& m) { m.mutable_filter(); }), Bytes({0x0a, 0x00})},
        {"receipt enumerations and name", Make<Receipt>([](Receipt& m) {
             // The unset id in field 1 is missing from the output, which is why it begins with tag
             // 0x10. The name in field 5 has tag 0x2a and a length of 2.
             m.set_type(LETTER_READ);
             m.set_receiver_type(RECEIVER_ANY);
             m.set_name("e1");
         }),
         Bytes({0x10, 0x04, 0x18, 0x0f, 0x2a, 0x02, 'e', '1'})},
        {"migration start answer", Make<StartMigrationResponse>([](StartMigrationResponse& m) {
             // The result code is 255, which needs eight bits and so two varint bytes: 0xff holds
             // the low seven with the continuation bit, 0x01 holds the last.
             m.set_operation_status(1);
             m.set_result_code(UNKNOWN_ERROR);
         }),
         Bytes({0x08, 0x01, 0x10, 0xff, 0x01})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto msg = c.make();
        // Comparing the hex text is equivalent to comparing the bytes, as each byte maps to its
        // own two digits.
        EXPECT_EQ(Hex(msg->SerializeAsString()), Hex(c.bytes));
        std::unique_ptr<Message> parsed(msg->New());
        // Parses the hand-written bytes rather than the output just produced, so reading is
        // checked against the agreed form even when writing has changed.
        ASSERT_TRUE(parsed->ParseFromString(c.bytes));
        // The comparison respects presence of submessages, so the empty filter case would fail if
        // the parsed message had lost its filter.
        EXPECT_TRUE(MessageDifferencer::Equals(*parsed, *msg)) << parsed->DebugString();
    }
}

TEST(WireFormat, AliasesResolveToTheirNumbersAndFirstNamesWin)
{
    using namespace corvane_api;
    // These hold at compile time, so moving an alias to another number stops the build rather than
    // failing at run time.
    static_assert(CURRENT == 1 && CURRENT == VERSION_1);
    static_assert(UNKNOWN == 0 && GOOD == 1);
    static_assert(ENCRYPTION_VERSION_CURRENT == ENCRYPTION_VERSION_1);
    // Several names share one number, and the lookup from number to name returns the one declared
    // first. Reordering the names in the enumeration would change these texts though the wire
    // bytes stay the same.
    EXPECT_EQ(CorvaneStatus_Name(CorvaneStatus(1)), "TYPE_GOOD_");
    EXPECT_EQ(CorvaneStatus_Name(CorvaneStatus(0)), "TYPE_UNKNOWN_");
    EXPECT_EQ(CorvaneApiVersion_Name(CURRENT), "VERSION_1");
    EXPECT_EQ(EncryptionApiVersion_Name(ENCRYPTION_VERSION_CURRENT), "ENCRYPTION_VERSION_1");

    struct Alias {
        const google::protobuf::EnumDescriptor* type;
        const char* name;
        int number;
    };
    const Alias aliases[] = {
        {CorvaneStatus_descriptor(), "UNKNOWN", 0},
        {CorvaneStatus_descriptor(), "GOOD", 1},
        {CorvaneApiVersion_descriptor(), "CURRENT", 1},
        {EncryptionApiVersion_descriptor(), "ENCRYPTION_VERSION_CURRENT", 1},
    };
    for (const auto& a : aliases) {
        SCOPED_TRACE(a.name);
        // Lookup by name finds aliases as well, so both names lead to the same number even though
        // printing that number gives just the first.
        const auto* value = a.type->FindValueByName(a.name);
        ASSERT_NE(value, nullptr);
        EXPECT_EQ(value->number(), a.number);
    }
    CorvaneStatus parsed{};
    ASSERT_TRUE(CorvaneStatus_Parse("GOOD", &parsed));
    EXPECT_EQ(parsed, TYPE_GOOD_);
}

TEST(WireFormat, EachStatusFallsInExactlyItsCategoryMask)
{
    using namespace corvane_api;
    struct Case {
        CorvaneStatus status;
        CorvaneStatus mask;
    };
    const Case cases[] = {{GOOD, TYPE_GOOD_}, {VPN_STOPPED, TYPE_WARNING_}, {VPN_KEYS_ABSENT, TYPE_ERROR_}};
    const CorvaneStatus masks[] = {TYPE_GOOD_, TYPE_WARNING_, TYPE_ERROR_};
    for (const auto& c : cases) {
        for (auto mask : masks) {
            // Both sides are booleans: a status must share a bit with its own mask and none with
            // the other two. VPN_KEYS_ABSENT is 0x20, so that bit must belong to TYPE_ERROR_ and
            // to neither other mask.
            EXPECT_EQ((c.status & mask) != 0, mask == c.mask) << c.status << " vs mask " << mask;
        }
    }
    // Zero has no bits, so an unknown status belongs to no category and a test by mask cannot
    // detect it.
    for (auto mask : masks) EXPECT_EQ(UNKNOWN & mask, 0);
    EXPECT_EQ(TYPE_GOOD_ & TYPE_WARNING_, 0);
    EXPECT_EQ(TYPE_WARNING_ & TYPE_ERROR_, 0);
}

TEST(WireFormat, UndeclaredEnumerationNumbersAreKept)
{
    corvane_api::Event event;
    // 0x1d is 29 in field 1, a number EventType does not declare. Parsing still succeeds and keeps
    // it in the field, so code that switches over event types must expect values without a name.
    ASSERT_TRUE(event.ParseFromString(Bytes({0x08, 0x1d, 0x10, 0x05})));
    EXPECT_EQ(static_cast<int>(event.event_type()), 29);
    EXPECT_FALSE(corvane_api::EventType_IsValid(29));
    EXPECT_EQ(event.SerializeAsString(), Bytes({0x08, 0x1d, 0x10, 0x05}));

    corvane_api::MailFolderTypeList kinds;
    // If 9 were set aside as an unknown value, the list would shrink to one element and the outbox
    // would move to index 0. Checking size and both positions rules that out.
    ASSERT_TRUE(kinds.ParseFromString(Bytes({0x0a, 0x02, 0x09, 0x01})));
    ASSERT_EQ(kinds.item_size(), 2);
    EXPECT_EQ(kinds.item(0), 9);
    EXPECT_EQ(kinds.item(1), corvane_api::OUTBOX_FOLDER);
}

TEST(WireFormat, ValueTwoHundredFiftyFiveIsADeclaredResult)
{
    EXPECT_TRUE(corvane_api::MigrationResult_IsValid(255));
    EXPECT_EQ(corvane_api::MigrationResult_Name(corvane_api::MigrationResult(255)), "UNKNOWN_ERROR");
    EXPECT_TRUE(corvane_api::MassEncryptionResult_IsValid(255));
    EXPECT_EQ(corvane_api::MassEncryptionResult_Name(corvane_api::MassEncryptionResult(255)),
              "MASS_ENCRYPTION_UNKNOWN_ERROR");
    // The declared numbers have gaps: 255 is valid while 24 is not, so validity cannot be judged
    // by comparing with the largest value.
    EXPECT_FALSE(corvane_api::MigrationResult_IsValid(24));
}

// One map entry of DbCryptData.data as written on the wire.
std::string CryptEntry(unsigned key, const std::string& value)
{
    // Key and length are written as single bytes, which is a correct varint only below 128.
    // CryptEntry(11, "att") gives an entry of seven bytes, 08 0b 12 03 and the text, and then 12
    // 07 in front of it.
    std::string entry = Bytes({0x08, key, 0x12, static_cast<unsigned>(value.size())}) + value;
    return Bytes({0x12, static_cast<unsigned>(entry.size())}) + entry;
}

TEST(CryptDataMap, RoundTripKeepsEveryEntryWithBinaryValues)
{
    corvane_api::CryptDataV1 part;
    part.set_node_id(0xfffffffeu);
    // The length is passed because the text starts with a zero byte, at which a plain C string
    // would end. The seven bytes are 00, ff, 80, a space and "raw".
    part.set_data(std::string("\x00\xff\x80 raw", 7));
    // The serialized part becomes an opaque value in the outer map, so reading it back takes two
    // parses, first the map and then the entry.
    const std::string part_bytes = part.SerializeAsString();

    corvane_api::DbCryptData stored;
    stored.set_version(corvane_api::ENCRYPTION_VERSION_CURRENT);
    (*stored.mutable_data())[corvane_api::ENCRYPTED_LETTER_BODY] = part_bytes;
    (*stored.mutable_data())[corvane_api::ENCRYPTED_LETTER_SUBJECT] = std::string("\x00", 1);
    (*stored.mutable_data())[corvane_api::ENCRYPTED_ATTACHMENT] = "";

    corvane_api::DbCryptData read;
    ASSERT_TRUE(read.ParseFromString(stored.SerializeAsString()));
    EXPECT_EQ(read.version(), corvane_api::ENCRYPTION_VERSION_1);
    // The entry with an empty value still counts. The check goes by content because the order of
    // map entries in the serialized form is not guaranteed.
    ASSERT_EQ(read.data_size(), 3);
    EXPECT_EQ(read.data().at(corvane_api::ENCRYPTED_LETTER_SUBJECT), std::string("\x00", 1));
    EXPECT_EQ(read.data().at(corvane_api::ENCRYPTED_ATTACHMENT), "");

    corvane_api::CryptDataV1 read_part;
    ASSERT_TRUE(read_part.ParseFromString(read.data().at(corvane_api::ENCRYPTED_LETTER_BODY)));
    EXPECT_EQ(read_part.node_id(), 0xfffffffeu);
    EXPECT_EQ(read_part.data(), part.data());
}

TEST(CryptDataMap, ReaderTakesEntriesByKeyAndTheLaterDuplicateWins)
{
    struct Case {
        const char* what;
        std::string bytes;
        std::map<unsigned, std::string> want;
    };
    // The entry without a key is three bytes long and holds just field 2, so its key reads as the
    // default 0. For a repeated key the value met last replaces the earlier one.
    const std::vector<Case> cases = {
        {"keys in reverse order",
         Bytes({0x08, 0x01}) + CryptEntry(11, "att") + CryptEntry(0, "body"),
         {{0, "body"}, {11, "att"}}},
        {"duplicate key", CryptEntry(0, "old") + CryptEntry(0, "new"), {{0, "new"}}},
        {"entry with the key left out", Bytes({0x12, 0x03, 0x12, 0x01, 'x'}), {{0, "x"}}},
        {"empty bytes", "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        corvane_api::DbCryptData read;
        ASSERT_TRUE(read.ParseFromString(c.bytes));
        // Copying into an ordered map makes the comparison independent of the iteration order of
        // the protobuf map, which is unspecified.
        std::map<unsigned, std::string> got(read.data().begin(), read.data().end());
        EXPECT_EQ(got, c.want);
    }
    corvane_api::DbCryptData empty;
    ASSERT_TRUE(empty.ParseFromString(""));
    EXPECT_EQ(empty.version(), corvane_api::ENCRYPTION_VERSION_0);
    EXPECT_EQ(empty.SerializeAsString(), "");
}

TEST(WireFormat, StringFieldsRejectInvalidUtf8)
{
    // The prototype points to the shared default instance, which is not owned here. The tag is
    // written as one byte, so a case can address just the fields numbered 1 to 15.
    struct Case {
        const Message* prototype;
        unsigned tag;
    };
    const Case cases[] = {
        {&corvane_api::WorkDirResponse::default_instance(), 0x0a},
        {&corvane_api::Letter::default_instance(), 0x3a},     // subject
        {&corvane_api::Letter::default_instance(), 0x42},     // message
        {&corvane_api::Contact::default_instance(), 0x12},    // name
        {&corvane_api::Receipt::default_instance(), 0x2a},    // name
        {&corvane_api::MailFolder::default_instance(), 0x1a}, // name
        {&corvane_api::ExportAttachmentRequest::default_instance(), 0x12},
        {&corvane_api::StartMigrationRequest::default_instance(), 0x0a},
        {&corvane_api::ParameterValueRequest::default_instance(), 0x0a},
    };
    const std::string valid = "\xd0\x9f\xd0\xb0\xd0\xbf\xd0\xba\xd0\xb0"; // Cyrillic "Папка"
    for (const auto& c : cases) {
        SCOPED_TRACE(c.prototype->GetDescriptor()->full_name() + " tag " + std::to_string(c.tag));
        std::unique_ptr<Message> msg(c.prototype->New());
        // Five letters of two bytes each make a length of 10. This shows that the tag and framing
        // are right, so the refusal below can be put down to the text alone.
        EXPECT_TRUE(msg->ParseFromString(Bytes({c.tag, static_cast<unsigned>(valid.size())}) + valid));
        // 0xc3 announces a two-byte character, but 0x28 is not a continuation byte. Parsing clears
        // the message first, so reusing msg carries nothing over.
        EXPECT_FALSE(msg->ParseFromString(Bytes({c.tag, 0x02, 0xc3, 0x28})));
    }
}

TEST(WireFormat, NestedAndRepeatedMessagesKeepTheirShapeAndOrder)
{
    corvane_api::MailFolderList list;
    auto* root = list.add_items();
    root->set_id(1);
    auto* child = root->add_children();
    child->set_id(10);
    auto* grandchild = child->add_children();
    grandchild->set_id(100);
    grandchild->set_name("deep");

    corvane_api::Letter letter;
    // The ids are deliberately out of order, so sorting on either side would show. Only id 10 is
    // hidden, which ties each type to its id.
    const unsigned receivers[] = {30, 10, 20};
    for (unsigned id : receivers) {
        auto* r = letter.add_receivers();
        r->set_id(id);
        r->set_type(id == 10 ? corvane_api::RECEIVER_HIDDEN : corvane_api::RECEIVER_TO);
    }

    corvane_api::MailFolderList read_list;
    ASSERT_TRUE(read_list.ParseFromString(list.SerializeAsString()));
    ASSERT_EQ(read_list.items_size(), 1);
    const auto& deep = read_list.items(0).children(0).children(0);
    EXPECT_EQ(deep.id(), 100u);
    EXPECT_EQ(deep.name(), "deep");
    EXPECT_EQ(deep.children_size(), 0);

    corvane_api::Letter read_letter;
    ASSERT_TRUE(read_letter.ParseFromString(letter.SerializeAsString()));
    ASSERT_EQ(read_letter.receivers_size(), 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(read_letter.receivers(i).id(), receivers[i]);
        EXPECT_EQ(read_letter.receivers(i).type(), letter.receivers(i).type());
    }
}

TEST(WireFormat, AbsentFilterReadsAsTheDefaultQuery)
{
    corvane_api::GetLettersRequest request;
    // Tags 0x10 and 0x18 set fields 2 and 3 to 5 and 20, and field 1, the filter, does not appear.
    ASSERT_TRUE(request.ParseFromString(Bytes({0x10, 0x05, 0x18, 0x14})));
    EXPECT_FALSE(request.has_filter());
    // Reading an absent submessage returns its default instance and does not make it present.
    // Callers can use filter() without a check, but need has_filter() to tell absent from empty.
    EXPECT_EQ(request.filter().mail_folder_id(), 0u);
    EXPECT_EQ(request.filter().order_by(), corvane_api::ORDER_BY_CREATION_DATE);
    EXPECT_EQ(request.filter().order(), corvane_api::ORDER_ASCENDING);
    EXPECT_EQ(request.filter().filter_by(), static_cast<unsigned>(corvane_api::FILTER_BY_NOT_SET));
    EXPECT_EQ(request.letters_start_number(), 5u);
    EXPECT_EQ(request.letters_count(), 20u);
}

} // namespace
