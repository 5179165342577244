// The network directory shared by every node of a simulated VPN:
//   DIR/network                   node list: header line, then "ID VPN KEYS NAME" per node
//   DIR/.lock                     flock(2) guard for every change of the directory
//   DIR/nodes/ID/inbox/           envelopes waiting for node ID (L... letters, R... receipts)
//   DIR/nodes/ID/key              the node's secret key, mode 0600
//   DIR/nodes/ID/busy             number of pack/unpack calls still to answer busy
// Files are replaced atomically (temporary name, then rename), so readers take
// no lock. Shared by libvpn_api.so and the vpnsim tool.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace cv::vpnsim {

struct NodeInfo {
    uint32_t id = 0;
    std::string name; // UTF-8, no control characters
    bool vpn = true;
    bool keys = true;
};

struct Network {
    std::vector<NodeInfo> nodes;

    const NodeInfo* Find(uint32_t id) const;
    NodeInfo* Find(uint32_t id);
};

constexpr size_t kKeySize = 32;

// Exclusive lock of the network directory, held for the object's life.
class DirLock {
public:
    explicit DirLock(const std::string& dir);
    ~DirLock();
    DirLock(const DirLock&) = delete;
    DirLock& operator=(const DirLock&) = delete;
    bool Locked() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

std::string FormatNodeId(uint32_t id);                        // eight upper-case hex digits
std::optional<uint32_t> ParseNodeId(const std::string& text); // exactly eight hex digits
bool IsValidNodeName(const std::string& name);

std::string NetworkFile(const std::string& dir);
std::string NodeDir(const std::string& dir, uint32_t id);
std::string InboxDir(const std::string& dir, uint32_t id);
std::string KeyFile(const std::string& dir, uint32_t id);
std::string BusyFile(const std::string& dir, uint32_t id);

// "Orvikon/vpn-network" under XDG_DATA_HOME, else HOME/.local/share, else the
// password database's home; empty when none is known.
std::string DefaultNetworkDir();

// Missing or malformed file: nullopt.
std::optional<Network> ReadNetwork(const std::string& dir);
// Caller holds the DirLock.
bool WriteNetwork(const std::string& dir, const Network& network);

// mkdir -p with mode 0700 for the directories it creates.
bool MakeDirs(const std::string& path);

// Writes `data` to `path` through a temporary file in the same directory.
bool WriteFileAtomically(const std::string& path, const std::string& data, unsigned mode = 0600);
std::optional<std::string> ReadWholeFile(const std::string& path);

// Creates the directories and the key of a node (an existing key is kept).
bool PrepareNodeFiles(const std::string& dir, uint32_t id);
// Creates DIR with the given nodes; fails when a network is already there.
bool CreateNetwork(const std::string& dir, const std::vector<NodeInfo>& nodes, std::string* error);

// Reads the node's key; nullopt when missing, of the wrong size or readable by others.
std::optional<std::vector<uint8_t>> ReadKey(const std::string& dir, uint32_t id);

// Busy injection: SetBusy stores the count; TakeBusy answers true and counts
// down while it is above zero.
bool SetBusy(const std::string& dir, uint32_t id, uint64_t count);
bool TakeBusy(const std::string& dir, uint32_t id);

// Envelope names in the node's inbox with the given prefix ('L' or 'R'), sorted.
std::optional<std::vector<std::string>> ListInbox(const std::string& dir, uint32_t id, char prefix);
// A plain file name of an envelope: letters, digits and '-' only, starting with L or R.
bool IsValidEnvelopeName(const std::string& name);

} // namespace cv::vpnsim
