// The vpnsim control tool as a user runs it.
#include "vpnsim_test_support.h"

namespace {

using namespace vpnsim_test;

// Exit code 1 goes with commands that are malformed, such as a short id or an unknown verb; 2 goes
// with well-formed ones that cannot be carried out, such as a node that does not exist.
TEST(VpnsimToolTest, RefusesBadCommandsWithoutChangingTheNetwork)
{
    TempDir tmp;
    const std::string dir = tmp / "net";
    ASSERT_EQ(RunTool({"init", dir, "0A000001=One", "0a000002=Two"}).exit_code, 0);
    // Taken after the one successful init, so that any later write to the file shows up in the
    // comparison at the end.
    const std::string before = ReadFile(dir + "/network");
    struct Case {
        std::vector<std::string> args;
        int exit_code;
    } cases[] = {
        {{}, 1},
        {{"init"}, 1},
        {{"frobnicate", dir, "0A000001"}, 1},
        {{"init", dir, "0A000003=Three"}, 2}, // a network is already there
        {{"init", tmp / "other", "0A000001=A", "0A000001=B"}, 2},
        {{"init", tmp / "other", "0A00001=Short"}, 1},
        {{"init", tmp / "other", "0A000001="}, 1},
        {{"add", dir, "0A000001=Again"}, 2},
        {{"add", dir, "0A000005=Line\nbreak"}, 1},
        {{"add", dir, "0A000005"}, 1},
        {{"add", tmp / "none", "0A000005=Five"}, 2},
        {{"remove", dir, "0A000009"}, 2},
        {{"remove", dir, "XYZ"}, 1},
        {{"state", dir, "0A000001", "vpn=maybe"}, 1},
        {{"state", dir, "0A000001", "power=on"}, 1},
        {{"state", dir, "0A000009", "vpn=off"}, 2},
        {{"busy", dir, "0A000001", "-1"}, 1},
        {{"busy", dir, "0A000001", "many"}, 1},
        {{"busy", dir, "0A000009", "1"}, 2},
        {{"pending", dir, "0A000009"}, 2},
        {{"pending", dir}, 1},
    };
    for (const auto& c : cases) {
        // The arguments are printed on failure, since all cases share this one line.
        EXPECT_EQ(RunTool(c.args).exit_code, c.exit_code) << ::testing::PrintToString(c.args);
    }
    EXPECT_EQ(ReadFile(dir + "/network"), before);
    // The refused init calls must not leave a network file behind either.
    EXPECT_FALSE(fs::exists(tmp / "other/network"));
}

// Follows one network through its changes, with ids in mixed case and names that are not ASCII or
// hold a space.
TEST(VpnsimToolTest, NodesCanBeAddedChangedAndRemoved)
{
    TempDir tmp;
    const std::string dir = tmp / "net";
    ASSERT_EQ(RunTool({"init", dir, "0A000001=Один"}).exit_code, 0);
    ASSERT_EQ(RunTool({"add", dir, "0b0000ff=Два узла"}).exit_code, 0);
    ASSERT_EQ(RunTool({"state", dir, "0B0000FF", "keys=off"}).exit_code, 0);
    // The id matches in either case, and switching keys off leaves vpn on.
    EXPECT_EQ(RunTool({"state", dir, "0b0000ff"}).out, "vpn=on keys=off\n");
    EXPECT_EQ(RunTool({"pending", dir, "0B0000FF"}).out, "");
    ASSERT_EQ(RunTool({"remove", dir, "0A000001"}).exit_code, 0);
    EXPECT_EQ(RunTool({"state", dir, "0A000001"}).exit_code, 2);
    // The id is stored in upper case, and 1 0 corresponds to vpn=on keys=off. The name comes last
    // on its line, so its space needs no escaping.
    EXPECT_EQ(Lines(ReadFile(dir + "/network")),
              (std::vector<std::string>{"vpnsim-network 1", "0B0000FF 1 0 Два узла"}));
}

} // namespace
