/*
 * Checks how the address book takes its contacts and its own node from the VPN library, keeps them
 * when a refresh fails, drops them on Clear and serves readers during refreshes. Some tests let
 * the book use the library directly; others put a table in between that rewrites node flags and
 * records which node arrays are handed out and freed. The fixture resets that record before a test
 * and afterwards expects nothing outstanding and no wrong free. The tests share one network, so
 * one that changes it has to restore it.
 */
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "core/vpn_api_addrbook.h"
#include "core/vpn_sdk_library_loader.h"
#include "vpn_test_env.h"

namespace {

using cv::VpnApiAddrBook;
using cvtest::LogTail;
using cvtest::NodeId;
using cvtest::VpnNetwork;

// Forwards to the real VPN table. It can rewrite the flag words that the library hands out
// (the library flags every node as a contact) and keeps account of what is given back.
struct TableTap {
    // A single shared instance, because the table holds plain function pointers: the static
    // functions below get no object passed and find their state here.
    static TableTap& Get()
    {
        static TableTap tap;
        return tap;
    }

    // Also forgets the arrays still handed out, so it belongs where none are outstanding; an array
    // freed after a reset would be counted as a bad free.
    void Reset(std::vector<uint16_t> flagWords = {})
    {
        std::lock_guard lock(mutex);
        flags = std::move(flagWords);
        handedOut.clear();
        badFrees = 0;
    }

    VpnApi* Table()
    {
        // Copies the library's table once and replaces three entries; the rest still lead straight
        // to the library. The real table is stored before the patched one is returned, so the
        // replacements can rely on it.
        std::call_once(once, [this] {
            real = cv::GetVpnSdkLibraryLoader()->GetVpnApi();
            table = *real;
            table.GetNodesList = &GetNodesList;
            table.GetOwnNodeInfo = &GetOwnNodeInfo;
            table.FreeNodes = &FreeNodes;
        });
        return &table;
    }

    static CorvaneApiReturnCode GetNodesList(VpnNode** nodes, uint64_t* count)
    {
        TableTap& tap = Get();
        const CorvaneApiReturnCode rc = tap.real->GetNodesList(nodes, count);
        if (rc.code == 0 && *nodes != nullptr) {
            std::lock_guard lock(tap.mutex);
            // Flag words go by position. With two words and three nodes the third keeps the
            // library's flags, and with none, the default after a reset, nothing is changed.
            for (uint64_t i = 0; i < *count && i < tap.flags.size(); ++i) (*nodes)[i].flags = tap.flags[i];
            tap.handedOut[*nodes] = *count;
        }
        return rc;
    }

    static CorvaneApiReturnCode GetOwnNodeInfo(VpnNode** node)
    {
        TableTap& tap = Get();
        const CorvaneApiReturnCode rc = tap.real->GetOwnNodeInfo(node);
        if (rc.code == 0 && *node != nullptr) {
            std::lock_guard lock(tap.mutex);
            (*node)->flags = 0; // the own node is taken whatever its flags
            tap.handedOut[*node] = 1;
        }
        return rc;
    }

    static void FreeNodes(VpnNode* nodes, uint64_t count)
    {
        TableTap& tap = Get();
        {
            std::lock_guard lock(tap.mutex);
            const auto it = tap.handedOut.find(nodes);
            if (it == tap.handedOut.end() || it->second != count) {
                // A wrong free is counted but not passed on, so the library isn't made to free an
                // array twice and the test lives on to report it in TearDown.
                ++tap.badFrees;
                return;
            }
            // Erased before the real call: once freed, the same address may be handed out again on
            // another thread, and erasing afterwards would remove that new entry.
            tap.handedOut.erase(it);
        }
        tap.real->FreeNodes(nodes, count);
    }

    size_t Outstanding()
    {
        std::lock_guard lock(mutex);
        return handedOut.size();
    }

    std::once_flag once;
    VpnApi* real = nullptr;
    VpnApi table{};
    std::mutex mutex;
    std::vector<uint16_t> flags;
    std::map<VpnNode*, uint64_t> handedOut;
    int badFrees = 0;
};

class AddrBookTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        VpnNetwork::Get().SetState(true, true);
        TableTap::Get().Reset();
    }
    void TearDown() override
    {
        EXPECT_EQ(TableTap::Get().Outstanding(), 0u) << "node records not given back";
        EXPECT_EQ(TableTap::Get().badFrees, 0) << "node records given back twice or with a wrong count";
    }

    // Only books built with this source are covered by the accounting in TearDown.
    static VpnApiAddrBook::TableSource Tapped()
    {
        return [] { return TableTap::Get().Table(); };
    }

    static std::vector<uint32_t> Ids(const cv::ContactList& contacts)
    {
        std::vector<uint32_t> ids;
        for (const auto& c : contacts) ids.push_back(c->GetId());
        return ids;
    }
};

// Moves the network away for the length of a scope: every library call fails meanwhile.
class NetworkAway {
public:
    NetworkAway() : dir_(VpnNetwork::Get().Dir()), away_(dir_.string() + ".away")
    {
        std::filesystem::rename(dir_, away_);
    }
    // Puts the network back at the end of the scope, so that library calls after the block work
    // again.
    ~NetworkAway() { std::filesystem::rename(away_, dir_); }

private:
    std::filesystem::path dir_;
    std::filesystem::path away_;
};

TEST_F(AddrBookTest, NewBookIsEmpty)
{
    VpnApiAddrBook book;
    EXPECT_EQ(book.GetSelf(), nullptr);
    EXPECT_TRUE(book.GetContacts().empty());
}

TEST_F(AddrBookTest, UpdateReadsNodesAndOwnNodeFromTheLibrary)
{
    LogTail log;
    VpnApiAddrBook book;
    book.Update();
    const cv::ContactList contacts = book.GetContacts();
    EXPECT_EQ(Ids(contacts), (std::vector<uint32_t>{VpnNetwork::kSelf, VpnNetwork::kPeer, VpnNetwork::kThird}));
    ASSERT_EQ(contacts.size(), 3u);
    EXPECT_EQ(contacts[1]->GetName(), "Peer node");
    EXPECT_FALSE(contacts[1]->IsRemoved());
    ASSERT_NE(book.GetSelf(), nullptr);
    EXPECT_EQ(book.GetSelf()->GetId(), VpnNetwork::kSelf);
    EXPECT_EQ(book.GetSelf()->GetName(), "Self node");
    EXPECT_EQ(log.CountExact("DEBUG", "Got 3 nodes via VPN API"), 1u);
    EXPECT_EQ(log.CountExact("DEBUG", "Got own node info via VPN API: 0A000001 (Self node)"), 1u);
}

TEST_F(AddrBookTest, OnlyNodesWithTheContactBitBecomeContacts)
{
    // The words differ in the top bit, 0x8000: 0x7FFF has every bit but that one and is left out,
    // while 0x8001 and 0xFFFF have it and are taken. Words and expected ids follow the order of
    // the nodes.
    const struct {
        const char* name;
        std::vector<uint16_t> flags;
        std::vector<uint32_t> contacts;
    } cases[] = {
        {"only the middle one", {0x0000, 0x8000, 0x7FFF}, {VpnNetwork::kPeer}},
        {"all bits but the contact bit", {0x7FFF, 0x7FFF, 0x7FFF}, {}},
        {"contact bit among others", {0xFFFF, 0x8001, 0x0001}, {VpnNetwork::kSelf, VpnNetwork::kPeer}},
        {"own node need not be a contact", {0x0000, 0x8000, 0x8000}, {VpnNetwork::kPeer, VpnNetwork::kThird}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TableTap::Get().Reset(c.flags);
        LogTail log;
        VpnApiAddrBook book(Tapped());
        book.Update();
        EXPECT_EQ(Ids(book.GetContacts()), c.contacts);
        EXPECT_EQ(log.CountExact("DEBUG", "Got 3 nodes via VPN API"), 1u) << "all records are counted";
        ASSERT_NE(book.GetSelf(), nullptr);
        // The own node comes from a separate library call whose flags the tap sets to 0, so it has
        // to be there even when the list leaves it out.
        EXPECT_EQ(book.GetSelf()->GetId(), VpnNetwork::kSelf);
    }
}

TEST_F(AddrBookTest, FailedRefreshKeepsTheBookAsItWas)
{
    VpnApiAddrBook book(Tapped());
    book.Update();
    const cv::ContactList before = book.GetContacts();
    ASSERT_EQ(before.size(), 3u);
    // Started after the first, successful refresh, so the counts below cover the failed one alone.
    LogTail log;
    {
        NetworkAway away;
        book.Update();
    }
    EXPECT_EQ(book.GetContacts(), before) << "a failed node list must not empty the book";
    ASSERT_NE(book.GetSelf(), nullptr);
    EXPECT_EQ(book.GetSelf()->GetId(), VpnNetwork::kSelf);
    EXPECT_EQ(log.Count("ERROR", "Failed to get nodes list via VPN API: "), 1u);
    // One error for each query: a failed node list doesn't keep the book from asking for the own
    // node.
    EXPECT_EQ(log.Count("ERROR", "Failed to get own node info via VPN API: "), 1u);
    EXPECT_EQ(log.Count("DEBUG", "nodes via VPN API"), 0u);
}

TEST_F(AddrBookTest, FirstRefreshFailingLeavesItEmpty)
{
    VpnApiAddrBook book;
    {
        NetworkAway away;
        book.Update();
    }
    EXPECT_TRUE(book.GetContacts().empty());
    EXPECT_EQ(book.GetSelf(), nullptr);
    // The same book is used again, which shows that a failed first refresh leaves it able to
    // recover.
    book.Update();
    EXPECT_EQ(book.GetContacts().size(), 3u);
    EXPECT_NE(book.GetSelf(), nullptr);
}

TEST_F(AddrBookTest, RefreshFollowsNodesAddedAndRemoved)
{
    const VpnNetwork& network = VpnNetwork::Get();
    VpnApiAddrBook book;
    book.Update();
    ASSERT_EQ(network.Tool({"add", NodeId(0x0A000004) + "=Fourth node"}), 0);
    ASSERT_EQ(network.Tool({"remove", NodeId(VpnNetwork::kThird)}), 0);
    book.Update();
    // The usual nodes are restored before the expectation, so later tests find them even if it
    // fails. The book isn't refreshed again and still shows the state in between: third node gone,
    // fourth one there.
    ASSERT_EQ(network.Tool({"remove", NodeId(0x0A000004)}), 0);
    ASSERT_EQ(network.Tool({"add", NodeId(VpnNetwork::kThird) + "=Third node"}), 0);
    EXPECT_EQ(Ids(book.GetContacts()), (std::vector<uint32_t>{VpnNetwork::kSelf, VpnNetwork::kPeer, 0x0A000004}));
}

TEST_F(AddrBookTest, ClearDropsEverythingButCopiesStayValid)
{
    VpnApiAddrBook book;
    book.Update();
    // Both are fetched before Clear and must keep their contacts alive when the book lets go of
    // its own.
    const cv::ContactList copy = book.GetContacts();
    const cv::ContactPtr self = book.GetSelf();
    book.Clear();
    EXPECT_TRUE(book.GetContacts().empty());
    EXPECT_EQ(book.GetSelf(), nullptr);
    ASSERT_EQ(copy.size(), 3u);
    EXPECT_EQ(copy[2]->GetName(), "Third node");
    ASSERT_NE(self, nullptr);
    EXPECT_EQ(self->GetName(), "Self node");
}

TEST_F(AddrBookTest, ReadersAndRefreshesRunConcurrently)
{
    VpnApiAddrBook book(Tapped());
    book.Update();
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i) {
        readers.emplace_back([&] {
            while (!stop) {
                const cv::ContactList contacts = book.GetContacts();
                // A reader may see the book empty after a Clear or complete with three contacts;
                // any other size would be a half-finished refresh.
                if (!contacts.empty() && contacts.size() != 3u) ++bad;
                for (const auto& c : contacts) {
                    if (c->GetName().empty()) ++bad;
                }
                (void)book.GetSelf();
            }
        });
    }
    for (int i = 0; i < 50; ++i) {
        book.Update();
        // Clears after rounds 0, 10, 20, 30 and 40, and the next refresh fills the book again, so
        // readers meet both states.
        if (i % 10 == 0) book.Clear();
    }
    stop = true;
    for (auto& r : readers) r.join();
    EXPECT_EQ(bad, 0);
}

} // namespace
