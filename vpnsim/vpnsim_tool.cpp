// vpnsim: sets up and steers a simulated VPN network directory.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vpnsim/network.h"

namespace {

using cv::vpnsim::DirLock;
using cv::vpnsim::Network;
using cv::vpnsim::NodeInfo;

// Command-line tool that creates a simulated network directory and then inspects or changes it,
// one command per run. main checks the argument counts, parses the node id where one is needed and
// hands over to one function per command. Adding or removing a node and setting its switches go
// through Modify, which locks, reads, changes and rewrites the network description. Showing state,
// setting the busy count and listing envelopes only read that description, to find the node. The
// exit status is 0 on success, 1 for arguments that were turned down and 2 when the operation
// itself failed.
constexpr const char* kUsage =
    "usage:\n"
    "  vpnsim init DIR ID=NAME [ID=NAME ...]   create a network with these nodes\n"
    "  vpnsim add DIR ID=NAME                  add a node\n"
    "  vpnsim remove DIR ID                    remove a node\n"
    "  vpnsim state DIR ID [vpn=on|off] [keys=on|off]\n"
    "                                          set (or show) a node's VPN and keys\n"
    "  vpnsim busy DIR ID N                    the node's next N pack/unpack calls answer busy\n"
    "  vpnsim pending DIR ID                   envelopes waiting for the node\n"
    "ID is eight hexadecimal digits.\n";

int Usage()
{
    std::fputs(kUsage, stderr);
    return 1;
}

int Fail(const std::string& text)
{
    std::fprintf(stderr, "vpnsim: %s\n", text.c_str());
    return 2;
}

// Prints its own message on failure, so callers just return 1 without adding another. `*id` is
// written only on success.
bool ParseId(const std::string& text, uint32_t* id)
{
    auto parsed = cv::vpnsim::ParseNodeId(text);
    if (!parsed) {
        std::fprintf(stderr, "vpnsim: not a node id (eight hex digits): %s\n", text.c_str());
        return false;
    }
    *id = *parsed;
    return true;
}

bool ParseNode(const std::string& text, NodeInfo* node)
{
    // Splits at the first '=', so a later one stays in the name: "0000000A=a=b" gives the name
    // "a=b", which IsValidNodeName then judges.
    auto eq = text.find('=');
    if (eq == std::string::npos || !ParseId(text.substr(0, eq), &node->id)) return false;
    node->name = text.substr(eq + 1);
    if (!cv::vpnsim::IsValidNodeName(node->name)) {
        std::fprintf(stderr, "vpnsim: invalid node name in %s\n", text.c_str());
        return false;
    }
    return true;
}

// Accepts exactly "on" and "off"; for other text `*on` keeps its value.
bool ParseSwitch(const std::string& value, bool* on)
{
    if (value == "on")
        *on = true;
    else if (value == "off")
        *on = false;
    else
        return false;
    return true;
}

// Runs `change` on the network under the directory lock and writes it back.
template <typename Change>
int Modify(const std::string& dir, Change change)
{
    // Held until the function returns, so the read and the write form one step. Without it, two
    // runs could read the same state and the later write would drop the earlier change.
    DirLock lock(dir);
    if (!lock.Locked()) return Fail("cannot lock " + dir);
    auto network = cv::vpnsim::ReadNetwork(dir);
    if (!network) return Fail("no network in " + dir);
    std::string error;
    // A change that returns false ends here with its error text, before anything is written back.
    if (!change(*network, &error)) return Fail(error);
    if (!cv::vpnsim::WriteNetwork(dir, *network)) return Fail("cannot write " + cv::vpnsim::NetworkFile(dir));
    return 0;
}

int Init(const std::string& dir, const std::vector<std::string>& specs)
{
    if (specs.empty()) return Usage();
    std::vector<NodeInfo> nodes;
    // Every spec is parsed before CreateNetwork runs, so a malformed one ends the command with
    // nothing created.
    for (const auto& spec : specs) {
        NodeInfo node;
        if (!ParseNode(spec, &node)) return 1;
        nodes.push_back(node);
    }
    std::string error;
    return cv::vpnsim::CreateNetwork(dir, nodes, &error) ? 0 : Fail(error);
}

int Add(const std::string& dir, const std::string& spec)
{
    NodeInfo node;
    if (!ParseNode(spec, &node)) return 1;
    return Modify(dir, [&](Network& network, std::string* error) {
        if (network.Find(node.id) != nullptr) {
            *error = "node already in the network: " + cv::vpnsim::FormatNodeId(node.id);
            return false;
        }
        // The files come before the list entry: if they cannot be prepared, the network is not
        // rewritten and does not name the node.
        if (!cv::vpnsim::PrepareNodeFiles(dir, node.id)) {
            *error = "cannot create the files of node " + cv::vpnsim::FormatNodeId(node.id);
            return false;
        }
        network.nodes.push_back(node);
        return true;
    });
}

// Files of a removed node stay, so adding it again restores its key and mail.
int Remove(const std::string& dir, uint32_t id)
{
    return Modify(dir, [&](Network& network, std::string* error) {
        auto before = network.nodes.size();
        // Erasing reports nothing about a missing id here, so the size before and after tells
        // whether a node matched.
        std::erase_if(network.nodes, [id](const NodeInfo& n) { return n.id == id; });
        if (network.nodes.size() == before) {
            *error = "no node " + cv::vpnsim::FormatNodeId(id);
            return false;
        }
        return true;
    });
}

int State(const std::string& dir, uint32_t id, const std::vector<std::string>& options)
{
    if (options.empty()) {
        auto network = cv::vpnsim::ReadNetwork(dir);
        if (!network) return Fail("no network in " + dir);
        const NodeInfo* node = network->Find(id);
        if (node == nullptr) return Fail("no node " + cv::vpnsim::FormatNodeId(id));
        std::printf("vpn=%s keys=%s\n", node->vpn ? "on" : "off", node->keys ? "on" : "off");
        return 0;
    }
    // The set_ flags tell "not given" from "off", so "vpn=on" alone leaves the keys as they were.
    // When an option is repeated, the last one wins.
    bool set_vpn = false, set_keys = false, vpn = false, keys = false;
    for (const auto& option : options) {
        // An option with a bad value, such as "vpn=maybe", fails both tests and ends in Usage.
        // This loop finishes before Modify starts, so a bad option after a good one changes
        // nothing.
        if (option.rfind("vpn=", 0) == 0 && ParseSwitch(option.substr(4), &vpn))
            set_vpn = true;
        else if (option.rfind("keys=", 0) == 0 && ParseSwitch(option.substr(5), &keys))
            set_keys = true;
        else
            return Usage();
    }
    return Modify(dir, [&](Network& network, std::string* error) {
        NodeInfo* node = network.Find(id);
        if (node == nullptr) {
            *error = "no node " + cv::vpnsim::FormatNodeId(id);
            return false;
        }
        if (set_vpn) node->vpn = vpn;
        if (set_keys) node->keys = keys;
        return true;
    });
}

int Busy(const std::string& dir, uint32_t id, const std::string& count_text)
{
    char* end = nullptr;
    // strtoull sets errno on overflow but does not clear it on success, so an old value would look
    // like a failure.
    errno = 0;
    unsigned long long count = std::strtoull(count_text.c_str(), &end, 10);
    // strtoull accepts a minus sign and wraps, turning "-1" into the largest value, hence the look
    // at the first character. "5x" stops at the x, so `*end` is not NUL. Empty text needs its own
    // test because `*end` is NUL there too.
    if (count_text.empty() || count_text[0] == '-' || *end != '\0' || errno != 0) return Usage();
    auto network = cv::vpnsim::ReadNetwork(dir);
    if (!network) return Fail("no network in " + dir);
    if (network->Find(id) == nullptr) return Fail("no node " + cv::vpnsim::FormatNodeId(id));
    return cv::vpnsim::SetBusy(dir, id, count) ? 0 : Fail("cannot write " + cv::vpnsim::BusyFile(dir, id));
}

int Pending(const std::string& dir, uint32_t id)
{
    auto network = cv::vpnsim::ReadNetwork(dir);
    if (!network) return Fail("no network in " + dir);
    if (network->Find(id) == nullptr) return Fail("no node " + cv::vpnsim::FormatNodeId(id));
    // Lists the 'L' names before the 'R' names, one per line. If the second listing fails, the
    // first has already been printed.
    for (char prefix : {'L', 'R'}) {
        auto names = cv::vpnsim::ListInbox(dir, id, prefix);
        if (!names) return Fail("cannot read " + cv::vpnsim::InboxDir(dir, id));
        for (const auto& name : *names) std::printf("%s\n", name.c_str());
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() < 2) return Usage();
    const std::string& command = args[0];
    const std::string& dir = args[1];
    std::vector<std::string> rest(args.begin() + 2, args.end());
    if (command == "init") return Init(dir, rest);
    // init and add must be handled before ParseId below, because their third argument is ID=NAME
    // and not a bare id.
    if (command == "add") return rest.size() == 1 ? Add(dir, rest[0]) : Usage();
    uint32_t id = 0;
    if (rest.empty()) return Usage();
    if (!ParseId(rest[0], &id)) return 1;
    std::vector<std::string> options(rest.begin() + 1, rest.end());
    if (command == "remove") return options.empty() ? Remove(dir, id) : Usage();
    if (command == "state") return State(dir, id, options);
    if (command == "busy") return options.size() == 1 ? Busy(dir, id, options[0]) : Usage();
    if (command == "pending") return options.empty() ? Pending(dir, id) : Usage();
    return Usage();
}
