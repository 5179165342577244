// The built libvpn_api.so, loaded as the service loads it, one copy per node.
#include <sys/stat.h>

#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "vpnsim_test_support.h"

namespace {

using namespace vpnsim_test;

// Runs the built library against a network directory that the command line tool creates and
// changes. The main fixture makes a fresh directory with four nodes per test and loads a node's
// library when it is first asked for; the nodes then meet only through that directory, where
// letters and receipts land in inboxes. Tests change state with the tool or by writing files, then
// call the library's vpn, mail and crypt tables and compare codes and data. The events fixture
// adds subscriptions that must end before their logs are destroyed. The last tests do without a
// fixture, because they vary where the directory comes from.
constexpr uint32_t kA = 0x0A000001, kB = 0x0A000002, kC = 0x0A000003, kD = 0x0A000004;
constexpr uint32_t kStranger = 0x0DEAD000; // not in the network

// Windows-1251 texts as they cross the mail table.
const std::string kPrivet = "\xCF\xF0\xE8\xE2\xE5\xF2"; // Привет
// The literal is split because a hex escape takes in every hex digit that follows: written
// together, the 5 would become part of the escape before it.
const std::string kReport = "\xCE\xF2\xF7\xB8\xF2 \xB9"
                            "5 \x88";              // Отчёт №5 €
const std::string kRegNumber = "\xC2\xF5-17/\xC0"; // Вх-17/А

// Gives the eight-digit upper-case form that the tool takes as an argument and that names a node's
// directory, so 0x0A000001 becomes "0A000001".
std::string Hex(uint32_t id)
{
    // Eight digits and the closing NUL.
    char text[9];
    std::snprintf(text, sizeof text, "%08X", id);
    return text;
}

// Gives a test its own network of the nodes A to D. The helpers turn the C interface into strings
// and vectors and free what the library allocated, so a test body can compare plain values.
class VpnNetworkTest : public ::testing::Test {
protected:
    // A fatal failure here makes GoogleTest skip the test body, so no test runs against a network
    // that was not created.
    void SetUp() override
    {
        network_ = tmp_ / "net";
        ASSERT_EQ(
            RunTool({"init", network_, Hex(kA) + "=Алиса", Hex(kB) + "=Борис", Hex(kC) + "=Вера", Hex(kD) + "=Глеб"})
                .exit_code,
            0);
    }

    // Loads the node's library on first use and returns the same instance afterwards, so
    // subscriptions and other state in it last for the whole test. The map is not locked: a test
    // with threads must fetch its nodes before starting them.
    LoadedNode& Node(uint32_t id)
    {
        auto& node = nodes_[id];
        if (!node) node = std::make_unique<LoadedNode>(tmp_.path(), network_.c_str(), Hex(id).c_str());
        return *node;
    }

    // Runs the tool on this test's network by putting the directory after the command: {"busy",
    // "0A000001", "2"} becomes {"busy", network, "0A000001", "2"}. The list must hold at least the
    // command.
    ToolResult Tool(std::vector<std::string> args)
    {
        args.insert(args.begin() + 1, network_);
        return RunTool(args);
    }

    // Writes a source file into the temporary directory and returns its full path, ready for
    // Letter::paths.
    std::string Attachment(const std::string& name, const std::string& contents)
    {
        std::string path = tmp_ / name;
        WriteFile(path, contents);
        return path;
    }

    // Describes a letter with owned strings. The lists go in pairs, receivers with kinds and paths
    // with names; Pack takes the counts from receivers and paths, so the partner list must be just
    // as long.
    struct Letter {
        uint32_t sender = kA;
        std::vector<uint32_t> receivers;
        std::vector<int32_t> kinds;
        std::string reg_number, subject, message;
        std::vector<std::string> paths, names;
    };

    // Sends the letter through the sender's own library. If names is given, it receives one entry
    // per returned slot, with an empty string where the library returned null. The result code is
    // handed back unchecked, because some tests expect a refusal.
    CorvaneApiReturnCode Pack(const Letter& letter, std::vector<std::string>* names)
    {
        // These arrays only borrow the strings inside letter, which outlives the call.
        std::vector<const char*> paths, att_names;
        for (const auto& p : letter.paths) paths.push_back(p.c_str());
        for (const auto& n : letter.names) att_names.push_back(n.c_str());
        LetterRequest request{};
        request.sender = letter.sender;
        request.receiver_ids = letter.receivers.data();
        request.receiver_types = letter.kinds.data();
        request.receiver_count = letter.receivers.size();
        request.reg_number = letter.reg_number.c_str();
        request.subject = letter.subject.c_str();
        request.message = letter.message.c_str();
        // Created and sent differ by 100 seconds, so a mix-up of the two would show after
        // unpacking.
        request.created = 1700000000;
        request.sent = 1700000100;
        request.attachment_paths = paths.data();
        request.attachment_names = att_names.data();
        request.attachment_count = paths.size();
        // Starting from null and zero keeps the clean-up below harmless when a refused call
        // returns nothing.
        char** out = nullptr;
        uint64_t count = 0;
        auto result = Node(letter.sender).mail->PackLetterEnvelope(&request, &out, &count);
        if (names) names->clear();
        for (uint64_t i = 0; i < count; ++i) {
            // Keeping a slot for a null entry leaves names[i] matched to receivers[i].
            if (names) names->push_back(out[i] ? out[i] : "");
            free(out[i]);
        }
        // The strings and the array that holds them are separate allocations, and the caller frees
        // both.
        free(out);
        return result;
    }

    // Sends a receipt from one node to another through the sender's library. The name becomes
    // empty if the call produced none, and a null name pointer means the caller does not need it.
    CorvaneApiReturnCode PackReceipt(uint32_t from, uint32_t to, uint8_t kind, const std::string& letter_envelope,
                                     std::string* name)
    {
        ReceiptRequest request{};
        request.sender = from;
        request.receiver = to;
        request.kind = kind;
        request.letter_envelope = letter_envelope.c_str();
        request.date = 1700000200;
        char* out = nullptr;
        auto result = Node(from).mail->PackReceiptEnvelope(&request, &out);
        if (name) *name = out ? out : "";
        free(out);
        return result;
    }

    // Returns the names of the envelopes of one kind waiting in a node's inbox, in the order the
    // library gives them.
    std::vector<std::string> List(uint32_t node, uint32_t kind)
    {
        char** names = nullptr;
        uint64_t count = 0;
        // This is an EXPECT because GoogleTest's ASSERT macros return without a value and cannot
        // be used in a function that returns one.
        EXPECT_EQ(Node(node).mail->GetEnvelopes(kind, &names, &count), 0u);
        std::vector<std::string> listed;
        for (uint64_t i = 0; i < count; ++i) {
            listed.push_back(names[i]);
            free(names[i]);
        }
        free(names);
        return listed;
    }

    // Directory holding the node's received envelopes as files, for tests that read or overwrite
    // them without the library.
    std::string Inbox(uint32_t node) { return network_ + "/nodes/" + Hex(node) + "/inbox"; }

    // Members are destroyed in reverse order, so the loaded nodes go before the temporary
    // directory their network lives in. Keep this order when adding members.
    TempDir tmp_;
    std::string network_;
    std::map<uint32_t, std::unique_ptr<LoadedNode>> nodes_;
};

// ---- Nodes and state ----------------------------------------------------------

TEST_F(VpnNetworkTest, ReportsEveryNodeAsContactAndItsOwnNode)
{
    auto& b = Node(kB);
    EXPECT_GE(b.version, 1);
    VpnNode* nodes = nullptr;
    uint64_t count = 0;
    ASSERT_EQ(b.vpn->GetNodesList(&nodes, &count).code, 0u);
    // The count of 4 includes B itself: a node's own entry is part of the list and carries the
    // contact flag as well.
    ASSERT_EQ(count, 4u);
    std::vector<std::pair<uint32_t, std::string>> got;
    for (uint64_t i = 0; i < count; ++i) {
        EXPECT_EQ(nodes[i].flags & kVpnNodeContact, kVpnNodeContact);
        got.emplace_back(nodes[i].id, nodes[i].name);
    }
    b.vpn->FreeNodes(nodes, count);
    // Order matters in this comparison: the list is expected by ascending id.
    std::vector<std::pair<uint32_t, std::string>> want{{kA, "Алиса"}, {kB, "Борис"}, {kC, "Вера"}, {kD, "Глеб"}};
    EXPECT_EQ(got, want);

    VpnNode* self = nullptr;
    ASSERT_EQ(b.vpn->GetOwnNodeInfo(&self).code, 0u);
    EXPECT_EQ(self->id, kB);
    EXPECT_STREQ(self->name, "Борис");
    // The single own node is released by the same call as a list, with a count of 1.
    b.vpn->FreeNodes(self, 1);
}

TEST_F(VpnNetworkTest, StateFollowsTheTool)
{
    // The rows build on each other, since the tool keeps what a row does not mention. After
    // vpn=off, the row keys=off therefore expects 0 and 0, and the next vpn=on brings back only
    // the vpn.
    struct Case {
        std::vector<std::string> options;
        uint8_t keys, vpn;
    } cases[] = {
        {{}, 1, 1},
        {{"vpn=off"}, 1, 0},
        {{"keys=off"}, 0, 0},
        {{"vpn=on"}, 0, 1},
        {{"keys=on", "vpn=off"}, 1, 0},
        {{"vpn=on"}, 1, 1},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"state", Hex(kC)};
        args.insert(args.end(), c.options.begin(), c.options.end());
        // Without options the command only prints the state, so the first row checks what a newly
        // created node starts with.
        if (!c.options.empty()) {
            ASSERT_EQ(Tool(args).exit_code, 0);
        }
        // The value 9 is neither on nor off, so a call that succeeds without filling a field is
        // noticed.
        VpnState state{9, 9};
        ASSERT_EQ(Node(kC).vpn->GetVpnState(&state), 0);
        EXPECT_EQ(state.keys_present, c.keys) << ::testing::PrintToString(c.options);
        EXPECT_EQ(state.vpn_running, c.vpn) << ::testing::PrintToString(c.options);
        auto shown = Tool({"state", Hex(kC)});
        // The tool must print the same state the library reports, vpn first, for example "vpn=off
        // keys=on".
        EXPECT_EQ(shown.out, std::string("vpn=") + (c.vpn ? "on" : "off") + " keys=" + (c.keys ? "on" : "off") + "\n");
    }
}

TEST_F(VpnNetworkTest, RemovedOwnNodeFailsEveryCallUntilAddedAgain)
{
    // Loaded before the removal, so the same library instance has to notice both the loss and the
    // return of its node.
    auto& c = Node(kC);
    ASSERT_EQ(Tool({"remove", Hex(kC)}).exit_code, 0);
    VpnState state{};
    EXPECT_NE(c.vpn->GetVpnState(&state), 0);
    VpnNode* nodes = nullptr;
    uint64_t count = 0;
    EXPECT_EQ(c.vpn->GetNodesList(&nodes, &count).code, static_cast<uint32_t>(kVpnErrNoNetwork));
    // A failed listing leaves no array behind that would have to be freed.
    EXPECT_EQ(nodes, nullptr);
    ASSERT_EQ(Tool({"add", Hex(kC) + "=Вера"}).exit_code, 0);
    EXPECT_EQ(c.vpn->GetVpnState(&state), 0);
}

// ---- Letters and receipts ----------------------------------------------------

TEST_F(VpnNetworkTest, TwoNodesExchangeLetterWithAttachmentsAndReceipt)
{
    // The length 8 counts four raw bytes and four letters. It must be given because the first byte
    // is a NUL.
    std::string binary("\x00\x01\xFF\x00ORVK", 8);
    Letter letter;
    // One receiver is in the network and one is not. The letter still goes out to B, and only the
    // stranger's slot stays empty.
    letter.receivers = {kB, kStranger};
    letter.kinds = {kVpnRecipientTo, kVpnRecipientCopy};
    letter.reg_number = kRegNumber;
    letter.subject = kPrivet;
    // The long text checks that a message well beyond a small buffer arrives whole.
    letter.message = kReport + "\r\n" + std::string(100000, 'x');
    // The second attachment is an empty file, which must still arrive as a file of its own.
    letter.paths = {Attachment("one.bin", binary), Attachment("two.txt", "")};
    letter.names = {kPrivet + ".bin", "\xEF\xF3\xF1\xF2\xEE\xE9.txt"}; // пустой.txt
    std::vector<std::string> names;
    ASSERT_EQ(Pack(letter, &names).code, 0u);
    ASSERT_EQ(names.size(), 2u);
    EXPECT_FALSE(names[0].empty());
    EXPECT_TRUE(names[1].empty()) << "no envelope for a node outside the network";

    // The name returned to the sender is the very name under which the receiver finds the
    // envelope. Later calls, and the receipt, refer to the letter by it.
    EXPECT_EQ(List(kB, kVpnEnvelopeLetters), std::vector<std::string>{names[0]});
    EXPECT_TRUE(List(kB, kVpnEnvelopeReceipts).empty());
    EXPECT_TRUE(List(kA, kVpnEnvelopeLetters).empty());
    EXPECT_EQ(Tool({"pending", Hex(kB)}).out, names[0] + "\n");

    auto& b = Node(kB);
    // Nothing has created this directory or its parent, so unpacking has to do it.
    std::string out_dir = tmp_ / ("unpacked/" + names[0]);
    LetterData* data = nullptr;
    ASSERT_EQ(b.mail->UnpackLetterEnvelope(names[0].c_str(), out_dir.c_str(), &data).code, 0u);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->sender, kA);
    ASSERT_EQ(data->receiver_count, 2u);
    EXPECT_EQ(data->receiver_ids[0], kB);
    EXPECT_EQ(data->receiver_types[0], kVpnRecipientTo);
    // The unreachable receiver is still named in the letter, so B sees the whole list of
    // addressees.
    EXPECT_EQ(data->receiver_ids[1], kStranger);
    EXPECT_EQ(data->receiver_types[1], kVpnRecipientCopy);
    EXPECT_EQ(std::string(data->reg_number), letter.reg_number);
    EXPECT_EQ(std::string(data->subject), letter.subject);
    EXPECT_EQ(std::string(data->message), letter.message);
    EXPECT_EQ(data->created, 1700000000);
    EXPECT_EQ(data->sent, 1700000100);
    ASSERT_EQ(data->attachment_count, 2u);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(std::string(data->attachment_names[i]), letter.names[i]);
        std::string path = data->attachment_paths[i];
        // The attachment must lie directly in the requested directory; its original name travels
        // separately in attachment_names.
        EXPECT_EQ(fs::path(path).parent_path(), fs::path(out_dir));
        EXPECT_EQ(ReadFile(path), ReadFile(letter.paths[i]));
    }
    // The structure belongs to the library that made it and goes back to that same library, after
    // the last use of its strings.
    b.mail->FreeLetter(data);
    // Unpacking leaves the envelope; removing it takes it away.
    EXPECT_EQ(List(kB, kVpnEnvelopeLetters).size(), 1u);
    EXPECT_EQ(b.mail->RemoveEnvelope(names[0].c_str()).code, 0u);
    EXPECT_TRUE(List(kB, kVpnEnvelopeLetters).empty());
    // A second removal finds nothing, which shows that the first one really deleted the envelope.
    EXPECT_EQ(b.mail->RemoveEnvelope(names[0].c_str()).code, static_cast<uint32_t>(kVpnErrNotFound));

    std::string receipt_name;
    // The receipt travels the opposite way and points to the letter by its envelope name.
    ASSERT_EQ(PackReceipt(kB, kA, kVpnReceiptDelivered, names[0], &receipt_name).code, 0u);
    EXPECT_EQ(List(kA, kVpnEnvelopeReceipts), std::vector<std::string>{receipt_name});
    ReceiptData* receipt = nullptr;
    auto& a = Node(kA);
    ASSERT_EQ(a.mail->UnpackReceiptEnvelope(receipt_name.c_str(), &receipt).code, 0u);
    EXPECT_EQ(receipt->sender, kB);
    EXPECT_EQ(receipt->receiver, kA);
    EXPECT_EQ(receipt->kind, kVpnReceiptDelivered);
    EXPECT_EQ(std::string(receipt->letter_envelope), names[0]);
    EXPECT_EQ(receipt->date, 1700000200);
    a.mail->FreeReceipt(receipt);
    EXPECT_EQ(a.mail->RemoveEnvelope(receipt_name.c_str()).code, 0u);
}

TEST_F(VpnNetworkTest, EachReceiverGetsOwnEnvelopeWithItselfFirstAndOthersHiddenCopiesLeftOut)
{
    Letter letter;
    letter.receivers = {kB, kC, kD};
    letter.kinds = {kVpnRecipientTo, kVpnRecipientHidden, kVpnRecipientCopy};
    letter.subject = kPrivet;
    std::vector<std::string> names;
    ASSERT_EQ(Pack(letter, &names).code, 0u);
    ASSERT_EQ(names.size(), 3u);
    // A set drops duplicates, so a size of 3 proves that the three names differ.
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), 3u);

    // The expected lists put the node itself first and the others after it in the order of the
    // request. For C, the hidden one, that gives C, B, D; B and D get lists without C.
    struct Case {
        uint32_t node;
        std::vector<std::pair<uint32_t, int32_t>> receivers;
    } cases[] = {
        {kB, {{kB, kVpnRecipientTo}, {kD, kVpnRecipientCopy}}},
        {kC, {{kC, kVpnRecipientHidden}, {kB, kVpnRecipientTo}, {kD, kVpnRecipientCopy}}},
        {kD, {{kD, kVpnRecipientCopy}, {kB, kVpnRecipientTo}}},
    };
    // The cases stand in the order of letter.receivers, so names[i] is the envelope for
    // cases[i].node.
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        ASSERT_EQ(List(c.node, kVpnEnvelopeLetters), std::vector<std::string>{names[i]});
        LetterData* data = nullptr;
        ASSERT_EQ(Node(c.node).mail->UnpackLetterEnvelope(names[i].c_str(), (tmp_ / "out").c_str(), &data).code, 0u);
        std::vector<std::pair<uint32_t, int32_t>> got;
        for (uint64_t r = 0; r < data->receiver_count; ++r)
            got.emplace_back(data->receiver_ids[r], data->receiver_types[r]);
        EXPECT_EQ(got, c.receivers) << Hex(c.node);
        // With no attachments in the request, the unpacked letter reports a count of zero.
        EXPECT_EQ(data->attachment_count, 0u);
        Node(c.node).mail->FreeLetter(data);
    }
}

TEST_F(VpnNetworkTest, SendingIsRefusedWithoutVpnKeysOrAsAnotherNode)
{
    // State changes carry over from row to row. The second row turns the vpn back on so that only
    // the keys are missing, and the third restores the keys so that only the sender is wrong.
    struct Case {
        const char* label;
        std::vector<std::string> state;
        uint32_t sender;
        uint32_t code;
    } cases[] = {
        {"vpn stopped", {"vpn=off"}, kA, kVpnErrVpnStopped},
        {"keys absent", {"keys=off", "vpn=on"}, kA, kVpnErrKeysAbsent},
        {"foreign sender", {"keys=on"}, kC, kVpnErrInvalidArgument},
        {"all well", {}, kA, kVpnOk},
    };
    for (const auto& c : cases) {
        if (!c.state.empty()) {
            std::vector<std::string> args{"state", Hex(kA)};
            args.insert(args.end(), c.state.begin(), c.state.end());
            ASSERT_EQ(Tool(args).exit_code, 0);
        }
        // Node A's library sends; a foreign sender is put into its request.
        Letter letter;
        letter.sender = kA;
        letter.receivers = {kB};
        letter.kinds = {kVpnRecipientTo};
        // Only the receivers are filled in. The texts stay null and the counts zero, which the
        // last row shows to be acceptable.
        LetterRequest request{};
        request.sender = c.sender;
        request.receiver_ids = letter.receivers.data();
        request.receiver_types = letter.kinds.data();
        request.receiver_count = 1;
        char** out = nullptr;
        uint64_t count = 0;
        EXPECT_EQ(Node(kA).mail->PackLetterEnvelope(&request, &out, &count).code, c.code) << c.label;
        for (uint64_t i = 0; i < count; ++i) free(out[i]);
        free(out);
        // The receipt names no letter and must meet the same code as the letter in the same row.
        ReceiptRequest receipt{};
        receipt.sender = c.sender;
        receipt.receiver = kB;
        char* name = nullptr;
        EXPECT_EQ(Node(kA).mail->PackReceiptEnvelope(&receipt, &name).code, c.code) << c.label;
        free(name);
    }
    // Four attempts leave exactly one letter and one receipt, so a refused call delivers nothing.
    EXPECT_EQ(List(kB, kVpnEnvelopeLetters).size(), 1u);
    EXPECT_EQ(List(kB, kVpnEnvelopeReceipts).size(), 1u);
}

TEST_F(VpnNetworkTest, BusyNodeAnswersBusyForItsNextPackAndUnpackCalls)
{
    Letter letter;
    letter.receivers = {kB};
    letter.kinds = {kVpnRecipientTo};
    std::vector<std::string> names;
    // Sent while nobody is busy, so that names[0] is a real envelope for the unpack calls on B.
    ASSERT_EQ(Pack(letter, &names).code, 0u);

    // A count of 2 is used up by the next two packs. The listing between them and the third pack
    // does not count, so the third pack succeeds.
    ASSERT_EQ(Tool({"busy", Hex(kA), "2"}).exit_code, 0);
    EXPECT_EQ(Pack(letter, nullptr).code, static_cast<uint32_t>(kVpnErrBusy));
    EXPECT_STREQ(Pack(letter, nullptr).message, "Busy");
    EXPECT_EQ(List(kA, kVpnEnvelopeLetters).size(), 0u) << "listing is not a pack or unpack call";
    EXPECT_EQ(Pack(letter, nullptr).code, 0u);
    // The first letter and the one just sent; the two busy attempts left nothing in the inbox.
    EXPECT_EQ(List(kB, kVpnEnvelopeLetters).size(), 2u);

    // Busy is per node: B's unpack calls are busy, A's sending is not.
    ASSERT_EQ(Tool({"busy", Hex(kB), "3"}).exit_code, 0);
    EXPECT_EQ(Pack(letter, nullptr).code, 0u);
    LetterData* data = nullptr;
    ReceiptData* receipt = nullptr;
    auto& b = Node(kB);
    EXPECT_EQ(b.mail->UnpackLetterEnvelope(names[0].c_str(), (tmp_ / "o").c_str(), &data).code,
              static_cast<uint32_t>(kVpnErrBusy));
    // No such receipt exists, yet the answer is busy and not "not found": the busy count is
    // consulted before the envelope is looked up.
    EXPECT_EQ(b.mail->UnpackReceiptEnvelope("Rnothing", &receipt).code, static_cast<uint32_t>(kVpnErrBusy));
    EXPECT_EQ(PackReceipt(kB, kA, 1, names[0], nullptr).code, static_cast<uint32_t>(kVpnErrBusy));
    EXPECT_EQ(b.mail->UnpackLetterEnvelope(names[0].c_str(), (tmp_ / "o").c_str(), &data).code, 0u);
    b.mail->FreeLetter(data);

    ASSERT_EQ(Tool({"busy", Hex(kB), "1"}).exit_code, 0);
    ASSERT_EQ(Tool({"busy", Hex(kB), "0"}).exit_code, 0);
    EXPECT_EQ(PackReceipt(kB, kA, 1, names[0], nullptr).code, 0u) << "a count of 0 clears it";
}

TEST_F(VpnNetworkTest, BadOrDamagedEnvelopesFailCleanly)
{
    Letter letter;
    letter.receivers = {kB};
    letter.kinds = {kVpnRecipientTo};
    letter.subject = kPrivet;
    // The 3000 bytes make the file long enough for the offsets used below, including the one 100
    // bytes before the end.
    letter.paths = {Attachment("a.bin", std::string(3000, '\x5A'))};
    letter.names = {"a"};
    std::vector<std::string> names;
    ASSERT_EQ(Pack(letter, &names).code, 0u);
    std::string receipt_name;
    // Sent by A to B as well, so that a letter and a receipt lie in the same inbox.
    ASSERT_EQ(PackReceipt(kA, kB, kVpnReceiptRead, "Lx", &receipt_name).code, 0u);
    const std::string good = ReadFile(Inbox(kB) + "/" + names[0]);
    const std::string good_receipt = ReadFile(Inbox(kB) + "/" + receipt_name);
    ASSERT_GT(good.size(), 3000u);

    // Works on a copy and flips one bit, so the good envelope stays usable and the byte is certain
    // to change.
    auto flip = [](std::string s, size_t at) {
        s[at] = static_cast<char>(s[at] ^ 0x40);
        return s;
    };
    // The damage rows keep the old digest, and a whole receipt stored under a letter's name counts
    // as corrupt as well. The intact row comes last to show that the earlier failures came from
    // the contents and not from the name or the inbox.
    struct Case {
        const char* label;
        std::string contents;
        uint32_t code;
    } cases[] = {
        {"empty", "", kVpnErrCorruptEnvelope},
        {"header only", good.substr(0, 20), kVpnErrCorruptEnvelope},
        {"one byte short", good.substr(0, good.size() - 1), kVpnErrCorruptEnvelope},
        {"half", good.substr(0, good.size() / 2), kVpnErrCorruptEnvelope},
        {"trailing garbage", good + "zz", kVpnErrCorruptEnvelope},
        {"magic", flip(good, 0), kVpnErrCorruptEnvelope},
        {"version", flip(good, 8), kVpnErrCorruptEnvelope},
        {"length", flip(good, 16), kVpnErrCorruptEnvelope},
        {"payload", flip(good, 40), kVpnErrCorruptEnvelope},
        {"attachment bytes", flip(good, good.size() - 100), kVpnErrCorruptEnvelope},
        {"digest", flip(good, good.size() - 1), kVpnErrCorruptEnvelope},
        {"receipt in letter's place", good_receipt, kVpnErrCorruptEnvelope},
        {"intact", good, kVpnOk},
    };
    auto& b = Node(kB);
    for (const auto& c : cases) {
        // Overwrites the delivered file in place, so the library meets the damage under a name it
        // issued itself.
        WriteFile(Inbox(kB) + "/" + names[0], c.contents);
        std::string out_dir = tmp_ / "out";
        // Clears the directory so that files from an earlier row cannot affect the check for
        // leftovers.
        fs::remove_all(out_dir);
        LetterData* data = reinterpret_cast<LetterData*>(&b); // must be reset
        auto result = b.mail->UnpackLetterEnvelope(names[0].c_str(), out_dir.c_str(), &data);
        EXPECT_EQ(result.code, c.code) << c.label;
        ASSERT_NE(result.message, nullptr);
        if (c.code != kVpnOk) {
            EXPECT_EQ(data, nullptr) << c.label;
            // A failed unpack must not leave a first attachment behind.
            EXPECT_FALSE(fs::exists(out_dir / fs::path("attachment-1"))) << c.label;
        }
        // In the failing rows this passes null, which FreeLetter has to accept.
        b.mail->FreeLetter(c.code == kVpnOk ? data : nullptr);
    }
    ReceiptData* receipt = nullptr;
    WriteFile(Inbox(kB) + "/" + receipt_name, good_receipt.substr(0, good_receipt.size() - 5));
    EXPECT_EQ(b.mail->UnpackReceiptEnvelope(receipt_name.c_str(), &receipt).code,
              static_cast<uint32_t>(kVpnErrCorruptEnvelope));
    EXPECT_EQ(receipt, nullptr);

    // Names that are null, empty, contain a path or start with a dot are refused as arguments.
    // Only a well-formed name without a file gives "not found".
    struct NameCase {
        const char* name;
        uint32_t code;
    } name_cases[] = {
        {nullptr, kVpnErrInvalidArgument},
        {"", kVpnErrInvalidArgument},
        {"../../network", kVpnErrInvalidArgument},
        {"L/../x", kVpnErrInvalidArgument},
        {".tmp-abc", kVpnErrInvalidArgument},
        {"Lmissing", kVpnErrNotFound},
        {receipt_name.c_str(), kVpnErrInvalidArgument}, // a receipt is not a letter
    };
    for (const auto& c : name_cases) {
        LetterData* data = nullptr;
        EXPECT_EQ(b.mail->UnpackLetterEnvelope(c.name, (tmp_ / "o").c_str(), &data).code, c.code)
            << (c.name ? c.name : "null");
        EXPECT_EQ(data, nullptr);
        // RemoveEnvelope takes receipts too, so the receipt row is left out here. Comparing
        // pointers is enough, because the row holds the pointer of the unchanged receipt_name.
        if (c.name != receipt_name.c_str()) {
            auto removed = b.mail->RemoveEnvelope(c.name).code;
            EXPECT_EQ(removed, c.code) << (c.name ? c.name : "null");
        }
    }
    // The removals tried with path-like names have not taken the network's own file away.
    EXPECT_TRUE(fs::exists(network_ + "/network"));
}

TEST_F(VpnNetworkTest, ConcurrentSendersAndReceiverLoseNothing)
{
    // The three nodes are fetched before the threads start, because Node may insert into its map
    // without a lock.
    auto& a = Node(kA);
    auto& c = Node(kC);
    auto& b = Node(kB);
    constexpr int kPerSender = 25;
    std::atomic<int> failures{0};
    // Two threads share A's library, a third sends from C's.
    auto sender = [&](uint32_t from, int tag) {
        for (int i = 0; i < kPerSender; ++i) {
            // The tag and the counter make each subject unique, for example "2-7", so that the
            // receiver can spot a letter delivered twice.
            std::string subject = std::to_string(tag) + "-" + std::to_string(i);
            uint32_t to = kB;
            int32_t kind = kVpnRecipientTo;
            LetterRequest request{};
            request.sender = from;
            request.receiver_ids = &to;
            request.receiver_types = &kind;
            request.receiver_count = 1;
            request.subject = subject.c_str();
            char** out = nullptr;
            uint64_t count = 0;
            if ((from == kA ? a : c).mail->PackLetterEnvelope(&request, &out, &count).code != 0) ++failures;
            for (uint64_t k = 0; k < count; ++k) free(out[k]);
            free(out);
        }
    };
    // Only the receiver thread touches the set until it is joined, so it needs no lock.
    std::set<std::string> received;
    std::atomic<bool> senders_done{false};
    std::thread receiver([&] {
        for (;;) {
            // Read before the listing, and that order matters. If the flag were read afterwards, a
            // letter could arrive between an empty listing and the flag turning true, and the loop
            // would end without it.
            bool done = senders_done.load();
            char** names = nullptr;
            uint64_t count = 0;
            if (b.mail->GetEnvelopes(kVpnEnvelopeLetters, &names, &count) != 0) ++failures;
            for (uint64_t k = 0; k < count; ++k) {
                LetterData* data = nullptr;
                if (b.mail->UnpackLetterEnvelope(names[k], (tmp_ / "rx").c_str(), &data).code == 0) {
                    // The insert reports false for a subject already seen, which counts as a
                    // failure.
                    if (!received.insert(data->subject).second) ++failures;
                    b.mail->FreeLetter(data);
                } else {
                    ++failures;
                }
                // Without the removal the next listing would return the same letter again, and it
                // would be taken for a duplicate.
                b.mail->RemoveEnvelope(names[k]);
                free(names[k]);
            }
            free(names);
            // Ends only when a listing begun after the senders had finished came back empty.
            if (done && count == 0) break;
        }
    });
    std::thread s1(sender, kA, 1), s2(sender, kA, 2), s3(sender, kC, 3);
    s1.join();
    s2.join();
    s3.join();
    // Set after the three joins, so a true flag means that no more letters will be sent.
    senders_done = true;
    receiver.join();
    EXPECT_EQ(failures.load(), 0);
    // Three senders with 25 letters each make 75 different subjects.
    EXPECT_EQ(received.size(), 3u * kPerSender);
}

// ---- Encryption ----------------------------------------------------------------

struct Blob {
    // The table that fills the blob must also free it, so it is kept next to the pointer. One Blob
    // owns one pointer.
    EncryptionApi* api;
    // Stays null until a call fills it; after a failed call the destructor passes that null to
    // FreeBlob.
    EncryptionBlob* blob = nullptr;
    ~Blob() { api->FreeBlob(blob); }
    // Copies by size, so NUL bytes survive. A null blob and an empty one both give an empty
    // string, which is why tests check the pointer separately.
    std::string Bytes() const { return blob ? std::string(reinterpret_cast<char*>(blob->data), blob->size) : ""; }
};

// Only borrows the string's bytes: the string must outlive the returned value and stay unchanged
// while it is in use.
EncryptionData In(const std::string& s)
{
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST_F(VpnNetworkTest, TextEncryptionRoundTripsAndRejectsWrongKeyOrTampering)
{
    auto& a = Node(kA);
    auto& b = Node(kB);
    // Covers the empty text, a short one, and a long run of NULs that a C string function would
    // cut off.
    for (const std::string& text : {std::string(), kReport, std::string(70000, '\0') + kPrivet}) {
        Blob cipher{a.crypt}, crypt{a.crypt};
        auto in = In(text);
        ASSERT_EQ(a.crypt->EncryptText(kA, &in, &cipher.blob, &crypt.blob).code, 0u);
        ASSERT_NE(cipher.blob, nullptr);
        ASSERT_NE(crypt.blob, nullptr);
        // The cipher has exactly the length of the text; what decryption needs besides the key is
        // in the second blob.
        EXPECT_EQ(cipher.Bytes().size(), text.size());
        // An empty text has an empty cipher, so there the two cannot differ.
        if (!text.empty()) {
            EXPECT_NE(cipher.Bytes(), text);
        }

        const std::string c = cipher.Bytes(), k = crypt.Bytes();
        // Decrypts with the given node's library and returns the code. On failure it also checks
        // that no partial text came back.
        auto decrypt = [&](LoadedNode& node, uint32_t id, const std::string& ci, const std::string& kd,
                           std::string* out) {
            Blob plain{node.crypt};
            auto ci_in = In(ci), kd_in = In(kd);
            auto code = node.crypt->DecryptText(id, &ci_in, &plain.blob, &kd_in).code;
            if (code != 0) {
                EXPECT_EQ(plain.blob, nullptr);
            }
            if (out) *out = plain.Bytes();
            return code;
        };
        std::string plain;
        ASSERT_EQ(decrypt(a, kA, c, k, &plain), 0u);
        EXPECT_EQ(plain, text);

        auto flip = [](std::string s, size_t at) {
            s[at] = static_cast<char>(s[at] ^ 1);
            return s;
        };
        // Each row spoils one thing: the node, the id, the crypt data or the cipher. An empty
        // cipher cannot be cut, and substr(1) on it would throw, so that row uses a made-up "x"
        // instead.
        struct Case {
            const char* label;
            LoadedNode* node;
            uint32_t id;
            std::string cipher, crypt;
        } cases[] = {
            {"other node's key", &b, kB, c, k},
            {"other node's id", &a, kB, c, k},
            {"not own key", &b, kA, c, k},
            {"crypt data cut", &a, kA, c, k.substr(0, k.size() - 1)},
            {"crypt data empty", &a, kA, c, ""},
            {"crypt data version", &a, kA, c, flip(k, 0)},
            {"crypt data nonce", &a, kA, c, flip(k, 10)},
            {"crypt data tag", &a, kA, c, flip(k, k.size() - 1)},
            {"cipher cut", &a, kA, text.empty() ? std::string("x") : c.substr(1), k},
        };
        for (const auto& bad : cases) {
            // The same code is expected throughout, so the caller cannot tell which part did not
            // fit.
            EXPECT_EQ(decrypt(*bad.node, bad.id, bad.cipher, bad.crypt, nullptr),
                      static_cast<uint32_t>(kVpnErrDecryption))
                << bad.label;
        }
        // Spreads at most seven changed positions over the cipher. With 10 bytes the step is 2,
        // giving 0, 2, 4, 6 and 8; with 70006 it is 10001, giving seven positions; an empty cipher
        // gives none.
        for (size_t at = 0; at < c.size(); at += 1 + c.size() / 7) {
            EXPECT_EQ(decrypt(a, kA, flip(c, at), k, nullptr), static_cast<uint32_t>(kVpnErrDecryption)) << at;
        }
    }
}

TEST_F(VpnNetworkTest, FileEncryptionWorksInPlaceAndFailsWithoutTouchingTheFile)
{
    auto& a = Node(kA);
    const std::string plain = kReport + std::string(5000, '\x01');
    std::string path = Attachment("secret.doc", plain);
    // Sets a known mode, so that the check after encryption can tell whether rewriting the file
    // kept its permissions.
    chmod(path.c_str(), 0640);
    Blob crypt{a.crypt};
    ASSERT_EQ(a.crypt->EncryptFile(kA, path.c_str(), &crypt.blob).code, 0u);
    ASSERT_NE(crypt.blob, nullptr);
    const std::string cipher = ReadFile(path);
    // The encrypted file keeps its size; the extra data is returned in the blob and must be kept
    // for decryption.
    EXPECT_EQ(cipher.size(), plain.size());
    EXPECT_NE(cipher, plain);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    // A text's crypt data does not open a file, and a tampered file stays as it was.
    Blob text_cipher{a.crypt}, text_crypt{a.crypt};
    auto text_in = In(plain);
    // Same node, same key and same plain bytes as the file, so only the difference between text
    // and file can make this crypt data fail.
    ASSERT_EQ(a.crypt->EncryptText(kA, &text_in, &text_cipher.blob, &text_crypt.blob).code, 0u);
    const std::string k = crypt.Bytes();
    std::string tampered = cipher;
    tampered[123] = static_cast<char>(tampered[123] ^ 0x20);
    struct Case {
        const char* label;
        LoadedNode* node;
        uint32_t id;
        std::string file, crypt;
    } cases[] = {
        {"text crypt data", &a, kA, cipher, text_crypt.Bytes()},
        {"other node", &Node(kB), kB, cipher, k},
        {"tampered file", &a, kA, tampered, k},
        {"cut file", &a, kA, cipher.substr(0, 100), k},
    };
    for (const auto& c : cases) {
        // Puts the row's contents in place first, since the file was changed by the encryption or
        // by an earlier row.
        WriteFile(path, c.file);
        auto in = In(c.crypt);
        EXPECT_EQ(c.node->crypt->DecryptFile(c.id, path.c_str(), &in).code, static_cast<uint32_t>(kVpnErrDecryption))
            << c.label;
        // A failed decryption must leave the file byte for byte as it was, neither emptied nor
        // half written.
        EXPECT_EQ(ReadFile(path), c.file) << c.label;
    }
    // The last row left a cut file behind, so the good cipher has to be restored before the
    // successful decryption.
    WriteFile(path, cipher);
    auto in = In(k);
    ASSERT_EQ(a.crypt->DecryptFile(kA, path.c_str(), &in).code, 0u);
    EXPECT_EQ(ReadFile(path), plain);

    Blob none{a.crypt};
    EXPECT_EQ(a.crypt->EncryptFile(kA, (tmp_ / "missing").c_str(), &none.blob).code,
              static_cast<uint32_t>(kVpnErrNotFound));
    // A failed encryption hands out no crypt data.
    EXPECT_EQ(none.blob, nullptr);
}

TEST_F(VpnNetworkTest, EncryptionNeedsOwnKeyKeptPrivately)
{
    auto& a = Node(kA);
    const std::string key = network_ + "/nodes/" + Hex(kA) + "/key";
    struct stat st {};
    ASSERT_EQ(stat(key.c_str(), &st), 0);
    // Only the owner may read or write the key file.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 32);

    // Encrypts a fixed text and returns the code; on failure both output blobs must still be null.
    auto encrypt = [&](uint32_t id) {
        Blob cipher{a.crypt}, crypt{a.crypt};
        auto in = In(kPrivet);
        auto code = a.crypt->EncryptText(id, &in, &cipher.blob, &crypt.blob).code;
        if (code != 0) {
            EXPECT_TRUE(cipher.blob == nullptr && crypt.blob == nullptr);
        }
        return code;
    };
    EXPECT_EQ(encrypt(kA), 0u);
    // The id 0 is rejected as an argument, before the state of the keys comes into question.
    EXPECT_EQ(encrypt(0), static_cast<uint32_t>(kVpnErrInvalidArgument));
    ASSERT_EQ(Tool({"state", Hex(kA), "keys=off"}).exit_code, 0);
    EXPECT_EQ(encrypt(kA), static_cast<uint32_t>(kVpnErrKeysAbsent));
    ASSERT_EQ(Tool({"state", Hex(kA), "keys=on"}).exit_code, 0);
    chmod(key.c_str(), 0644);
    EXPECT_EQ(encrypt(kA), static_cast<uint32_t>(kVpnErrKeysAbsent)) << "a key readable by others is not used";
    // Restoring the mode is enough: the loaded library accepts the key again without a restart.
    chmod(key.c_str(), 0600);
    EXPECT_EQ(encrypt(kA), 0u);
    // Freeing null has to be harmless, because Blob does it after failed calls.
    a.crypt->FreeBlob(nullptr);
}

// ---- Events ----------------------------------------------------------------------

class VpnEventsTest : public VpnNetworkTest {
protected:
    // Ends the subscriptions while the logs still exist. The derived class's members are destroyed
    // before the base's, so without this the libraries would outlive the logs and could call into
    // freed memory.
    void TearDown() override
    {
        for (auto& [node, log] : subscriptions_) Node(node).vpn->UnsubscribeFromEvents(log.get());
    }

    // Subscribes a new log to the node's events and returns a reference that stays valid until the
    // fixture is destroyed.
    EventLog& Subscribe(uint32_t node)
    {
        auto log = std::make_unique<EventLog>();
        EventLog* raw = log.get();
        // Moving the unique_ptr, or growing the vector, leaves the log itself at the same address,
        // and that address serves as the subscription's context.
        subscriptions_.emplace_back(node, std::move(log));
        EXPECT_EQ(Node(node).vpn->SubscribeToEvents(raw, &EventLog::Callback).code, 0u);
        return *raw;
    }

    // Pairs each log with the node it is subscribed at, so that TearDown can unsubscribe at the
    // right library.
    std::vector<std::pair<uint32_t, std::unique_ptr<EventLog>>> subscriptions_;
};

TEST_F(VpnEventsTest, StateChangesReachTheNodesSubscribersFromALibraryThread)
{
    for (uint32_t id : {kA, kB, kC}) Node(id); // every library loaded before threads run
    EventLog& a = Subscribe(kA);
    EventLog& b = Subscribe(kB);
    EventLog& c = Subscribe(kC);
    // Lists the events A and B should see after each tool call. When one call changes both
    // settings, the vpn event comes before the keys event, as in 1, 3 and 4, 2. Removing B still
    // gives B itself the events 6, 5, 3, while A sees just the 6.
    struct Step {
        std::vector<std::string> tool;
        std::vector<uint32_t> a_events, b_events;
    } steps[] = {
        {{"state", Hex(kA), "vpn=off"}, {1}, {}},
        {{"state", Hex(kA), "vpn=on"}, {4}, {}},
        {{"state", Hex(kB), "keys=off"}, {}, {3}},
        {{"state", Hex(kB), "keys=on"}, {}, {2}},
        {{"state", Hex(kA), "vpn=off", "keys=off"}, {1, 3}, {}},
        {{"state", Hex(kA), "vpn=on", "keys=on"}, {4, 2}, {}},
        {{"add", "0B000001=Новый"}, {6}, {6}},
        {{"remove", "0B000001"}, {6}, {6}},
        {{"remove", Hex(kB)}, {6}, {6, 5, 3}},
        {{"add", Hex(kB) + "=Борис"}, {6}, {6, 4, 2}},
    };
    // The expectations grow with the steps, because the logs are not emptied in between.
    std::vector<uint32_t> want_a, want_b;
    size_t want_c = 0;
    for (const auto& step : steps) {
        ASSERT_EQ(Tool(step.tool).exit_code, 0) << ::testing::PrintToString(step.tool);
        want_a.insert(want_a.end(), step.a_events.begin(), step.a_events.end());
        want_b.insert(want_b.end(), step.b_events.begin(), step.b_events.end());
        // No step changes C's own state, so C sees only the four node changes, which are the steps
        // where A expects exactly one 6.
        if (step.a_events == std::vector<uint32_t>{6}) ++want_c; // node changes reach everyone
        // Waiting for the logs before the next tool call keeps two quick changes from being
        // noticed together, which could alter the sequence.
        ASSERT_TRUE(a.WaitFor(want_a.size())) << ::testing::PrintToString(step.tool);
        ASSERT_TRUE(b.WaitFor(want_b.size())) << ::testing::PrintToString(step.tool);
        ASSERT_TRUE(c.WaitFor(want_c)) << ::testing::PrintToString(step.tool);
    }
    // A change of B's state that reached B before the next step shows no stray
    // event: every log holds exactly the expected sequence.
    EXPECT_EQ(a.Events(), want_a);
    EXPECT_EQ(b.Events(), want_b);
    EXPECT_EQ(c.Events(), std::vector<uint32_t>(want_c, 6));
    // Callbacks must not run on the thread that subscribed.
    for (auto id : a.Threads()) EXPECT_NE(id, std::this_thread::get_id());
}

TEST_F(VpnEventsTest, UnsubscribeWaitsForRunningCallbackAndStopsDelivery)
{
    auto& a = Node(kA);
    // A subscriber whose callback stays inside until the test releases it. The flags and the
    // counter are shared between threads and guarded by mutex; api is set once before subscribing.
    struct Blocking {
        std::mutex mutex;
        std::condition_variable cv;
        bool entered = false, release = false, finished = false;
        int calls = 0;
        VpnApi* api = nullptr;
        int state_code = -1;
        static void Callback(void* context, uint32_t)
        {
            auto* self = static_cast<Blocking*>(context);
            VpnState state{};
            int code = self->api->GetVpnState(&state); // table calls work from inside a callback
            // Taken after the library call, so the test's mutex is not held while the library
            // runs.
            std::unique_lock lock(self->mutex);
            self->state_code = code;
            ++self->calls;
            self->entered = true;
            self->cv.notify_all();
            // Holds the callback here, which keeps the event delivery running while the other
            // thread unsubscribes.
            self->cv.wait(lock, [&] { return self->release; });
            self->finished = true;
        }
    } blocking;
    // Must be set before subscribing, since the callback uses it straight away.
    blocking.api = a.vpn;
    ASSERT_EQ(a.vpn->SubscribeToEvents(&blocking, &Blocking::Callback).code, 0u);
    // A second subscriber at the same node shows later that events still flow after the first one
    // has gone.
    EventLog& witness = Subscribe(kA);

    ASSERT_EQ(Tool({"state", Hex(kA), "vpn=off"}).exit_code, 0);
    {
        std::unique_lock lock(blocking.mutex);
        // Goes on only when the callback is known to be running; otherwise there would be nothing
        // for the unsubscribe to wait for.
        ASSERT_TRUE(blocking.cv.wait_for(lock, std::chrono::seconds(5), [&] { return blocking.entered; }));
    }
    std::atomic<bool> finished_at_return{false};
    bool unsubscribing = false;
    std::thread unsubscriber([&] {
        {
            std::lock_guard lock(blocking.mutex);
            unsubscribing = true;
            blocking.cv.notify_all();
        }
        // Called without the mutex, because the callback needs it to finish. Holding it here would
        // leave the two threads waiting for each other.
        a.vpn->UnsubscribeFromEvents(&blocking);
        std::lock_guard lock(blocking.mutex);
        // Records whether the callback had ended when the unsubscribe returned, which is the point
        // of the test.
        finished_at_return = blocking.finished;
    });
    {
        // Released only once the unsubscriber is on its way in, so an unsubscribe
        // that does not wait returns before the callback ends.
        std::unique_lock lock(blocking.mutex);
        blocking.cv.wait(lock, [&] { return unsubscribing; });
        blocking.release = true;
        blocking.cv.notify_all();
    }
    unsubscriber.join();
    EXPECT_TRUE(finished_at_return.load());
    EXPECT_EQ(blocking.state_code, 0);

    ASSERT_TRUE(witness.WaitFor(1));
    ASSERT_EQ(Tool({"state", Hex(kA), "vpn=on"}).exit_code, 0);
    // Once the witness has the second event, the change has been delivered, and the blocked
    // subscriber must still have a single call.
    ASSERT_TRUE(witness.WaitFor(2));
    EXPECT_EQ(witness.Events(), (std::vector<uint32_t>{1, 4}));
    std::lock_guard lock(blocking.mutex);
    EXPECT_EQ(blocking.calls, 1);
}

TEST_F(VpnEventsTest, SubscriptionArgumentsAreChecked)
{
    auto& a = Node(kA);
    EventLog log;
    EXPECT_EQ(a.vpn->SubscribeToEvents(nullptr, &EventLog::Callback).code,
              static_cast<uint32_t>(kVpnErrInvalidArgument));
    EXPECT_EQ(a.vpn->SubscribeToEvents(&log, nullptr).code, static_cast<uint32_t>(kVpnErrInvalidArgument));
    // The log is unknown here: it was used only in the refused call above, which therefore must
    // not have registered it.
    EXPECT_EQ(a.vpn->UnsubscribeFromEvents(&log).code, static_cast<uint32_t>(kVpnErrNotFound));
}

// ---- Where the network comes from ------------------------------------------------

TEST(VpnDefaultNetworkTest, FreshMachineGetsNetworkOfThreeNodesUnderDataDirectory)
{
    // HOME is set in every row, so the first one also shows that XDG_DATA_HOME comes before it.
    // Without a node given, the own node is expected to be 0x10000001.
    struct Case {
        const char* label;
        bool xdg;
        const char* node;
        uint32_t own;
    } cases[] = {
        {"XDG_DATA_HOME", true, nullptr, 0x10000001},
        {"HOME", false, nullptr, 0x10000001},
        {"own node given", true, "0C0FFEE0", 0x0C0FFEE0},
    };
    for (const auto& c : cases) {
        TempDir tmp;
        // Where the data directory should be: the one named by the variable, or .local/share under
        // HOME.
        std::string base = c.xdg ? tmp / "data" : tmp / "home/.local/share";
        ScopedEnv xdg("XDG_DATA_HOME", c.xdg ? (tmp / "data").c_str() : nullptr);
        ScopedEnv home("HOME", (tmp / "home").c_str());
        // The default location comes into play only when the network is named neither here nor in
        // the LoadedNode call below.
        ScopedEnv network("CORVANE_VPN_NETWORK", nullptr);
        std::vector<uint32_t> ids;
        for (int round = 0; round < 2; ++round) { // the second run finds the same network
            // Created anew in each round, so the second round has to read the network from disk
            // and cannot rely on anything kept in memory.
            LoadedNode node(tmp.path(), nullptr, c.node);
            VpnNode* nodes = nullptr;
            uint64_t count = 0;
            ASSERT_EQ(node.vpn->GetNodesList(&nodes, &count).code, 0u) << c.label;
            std::vector<uint32_t> now;
            for (uint64_t i = 0; i < count; ++i) {
                now.push_back(nodes[i].id);
                EXPECT_TRUE(nodes[i].flags & kVpnNodeContact);
            }
            node.vpn->FreeNodes(nodes, count);
            // The count stays at three even when the own node was chosen by the caller.
            EXPECT_EQ(now.size(), 3u) << c.label;
            if (round == 1) {
                EXPECT_EQ(now, ids) << c.label;
            }
            ids = now;
            VpnNode* self = nullptr;
            ASSERT_EQ(node.vpn->GetOwnNodeInfo(&self).code, 0u);
            EXPECT_EQ(self->id, c.own) << c.label;
            node.vpn->FreeNodes(self, 1);
            VpnState state{};
            EXPECT_EQ(node.vpn->GetVpnState(&state), 0);
            // A network made this way is ready for use at once, with keys present and the vpn
            // running.
            EXPECT_TRUE(state.keys_present && state.vpn_running);
        }
        EXPECT_TRUE(fs::exists(base + "/Orvikon/vpn-network/network")) << c.label;
    }
}

TEST(VpnNetworkSetupTest, NetworkAppearingLaterIsPickedUpWithEvents)
{
    TempDir tmp;
    std::string dir = tmp / "later";
    // The directory does not exist yet, and loading must work all the same.
    LoadedNode node(tmp.path(), dir.c_str(), "0A000001");
    VpnState state{};
    EXPECT_NE(node.vpn->GetVpnState(&state), 0);
    char** names = nullptr;
    uint64_t count = 0;
    EXPECT_EQ(node.mail->GetEnvelopes(kVpnEnvelopeLetters, &names, &count), static_cast<uint32_t>(kVpnErrNoNetwork));
    EXPECT_FALSE(fs::exists(dir)) << "a network that was named is never invented";

    EventLog log;
    // Subscribing succeeds even without a network; that is how a caller learns of its arrival.
    ASSERT_EQ(node.vpn->SubscribeToEvents(&log, &EventLog::Callback).code, 0u);
    ASSERT_EQ(RunTool({"init", dir, "0A000001=One", "0A000002=Two"}).exit_code, 0);
    ASSERT_TRUE(log.WaitFor(3));
    // The same sequence as for a node added again: first the node change, then vpn on, then keys
    // present.
    EXPECT_EQ(log.Events(), (std::vector<uint32_t>{6, 4, 2}));
    EXPECT_EQ(node.vpn->GetVpnState(&state), 0);
    // The log is destroyed before the node, being declared later, so its subscription has to end
    // here.
    node.vpn->UnsubscribeFromEvents(&log);
}

TEST(VpnNetworkSetupTest, InvalidOwnNodeFailsEveryCall)
{
    TempDir tmp;
    std::string dir = tmp / "net";
    ASSERT_EQ(RunTool({"init", dir, "0A000001=One"}).exit_code, 0);
    // Seven digits, a character that is not hexadecimal, nine digits, and a well-formed id that is
    // not in this network.
    for (const char* bad : {"1234567", "0A00000G", "0A0000011", "0A000002"}) {
        LoadedNode node(tmp.path(), dir.c_str(), bad);
        VpnState state{};
        EXPECT_NE(node.vpn->GetVpnState(&state), 0) << bad;
        VpnNode* self = nullptr;
        // A bad own node gives the same code as a missing network, although the directory itself
        // is fine.
        EXPECT_EQ(node.vpn->GetOwnNodeInfo(&self).code, static_cast<uint32_t>(kVpnErrNoNetwork)) << bad;
    }
    LoadedNode first(tmp.path(), dir.c_str(), nullptr); // no node given: the first one
    VpnNode* self = nullptr;
    ASSERT_EQ(first.vpn->GetOwnNodeInfo(&self).code, 0u);
    EXPECT_EQ(self->id, 0x0A000001u);
    first.vpn->FreeNodes(self, 1);
}

} // namespace
