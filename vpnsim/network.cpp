/*
 * Keeps the state of a simulated VPN as plain files under one directory: it formats and parses the
 * node list, creates a node's directories and key, and lists inboxes. New file contents go through
 * WriteFileAtomically, which fills a temporary file and renames it over the target, so a reader
 * sees either the old or the new contents whole. A read-modify-write sequence such as TakeBusy
 * also holds a DirLock, since the rename alone would not stop two processes from starting from the
 * same old value. CreateNetwork writes the node list last, so its presence marks a directory whose
 * node files are ready.
 */
#include "vpnsim/network.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>

namespace cv::vpnsim {
namespace {

// ReadNetwork compares the whole first line with this text, so a file with another number after
// the name is rejected, not half understood.
constexpr const char* kHeader = "vpnsim-network 1";
constexpr mode_t kDirMode = 0700;

// Creates one level; the parent must exist. An existing directory counts as success, so two
// processes creating the same path don't fail each other. errno is tested before stat, which could
// overwrite it.
bool MakeDir(const std::string& path)
{
    if (mkdir(path.c_str(), kDirMode) == 0) return true;
    struct stat st {};
    return errno == EEXIST && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// write may accept fewer bytes than asked, so the loop moves past what was taken until nothing is
// left. A signal that arrives before any byte is written just repeats the call.
bool WriteAll(int fd, const char* data, size_t size)
{
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

std::optional<uint64_t> ParseCount(const std::string& text)
{
    // Nineteen digits give at most 9,999,999,999,999,999,999, below the 64-bit limit of about
    // 1.8e19, so the multiplication below can't overflow.
    if (text.empty() || text.size() > 19) return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    return value;
}

} // namespace

// Walks down from the root: "/a/b" gives "/", "/a" and "/a/b", and the root is skipped. A failure
// leaves the levels made so far; an empty path has no parts and succeeds.
bool MakeDirs(const std::string& path)
{
    std::filesystem::path p(path);
    std::filesystem::path partial;
    for (const auto& part : p) {
        partial /= part;
        if (partial == partial.root_path()) continue;
        if (!MakeDir(partial.string())) return false;
    }
    return true;
}

// The pointer leads into nodes, so adding or removing nodes can make it dangle.
const NodeInfo* Network::Find(uint32_t id) const
{
    auto it = std::find_if(nodes.begin(), nodes.end(), [id](const NodeInfo& n) { return n.id == id; });
    return it == nodes.end() ? nullptr : &*it;
}

NodeInfo* Network::Find(uint32_t id)
{
    auto it = std::find_if(nodes.begin(), nodes.end(), [id](const NodeInfo& n) { return n.id == id; });
    return it == nodes.end() ? nullptr : &*it;
}

// Blocks until the lock is free. The directory must exist already, and a failure shows up in
// Locked alone, so ask it before changing anything. flock belongs to the open file, so a second
// DirLock on the same directory in the same thread would wait forever for the first.
DirLock::DirLock(const std::string& dir)
{
    fd_ = open((dir + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) return;
    while (flock(fd_, LOCK_EX) != 0) {
        if (errno != EINTR) {
            close(fd_);
            fd_ = -1;
            return;
        }
    }
}

DirLock::~DirLock()
{
    if (fd_ >= 0) close(fd_); // releases the lock
}

// 0x1A becomes "0000001A"; ReadNetwork relies on this fixed width to find the other columns.
std::string FormatNodeId(uint32_t id)
{
    char text[9];
    std::snprintf(text, sizeof text, "%08X", id);
    return text;
}

std::optional<uint32_t> ParseNodeId(const std::string& text)
{
    if (text.size() != 8) return std::nullopt;
    uint32_t value = 0;
    for (char c : text) {
        uint32_t digit;
        if (c >= '0' && c <= '9')
            digit = static_cast<uint32_t>(c - '0');
        else if (c >= 'a' && c <= 'f')
            digit = static_cast<uint32_t>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            digit = static_cast<uint32_t>(c - 'A' + 10);
        else
            return std::nullopt;
        // Each digit moves the earlier ones up four bits; eight digits fill the 32 bits exactly.
        value = value << 4 | digit;
    }
    return value;
}

// The name ends a line of the network file, so a newline in it would start a bogus entry. The
// limit counts bytes, and UTF-8 bytes from 0x80 up pass because the comparison is unsigned.
bool IsValidNodeName(const std::string& name)
{
    if (name.empty() || name.size() > 256) return false;
    return std::none_of(name.begin(), name.end(),
                        [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

std::string NetworkFile(const std::string& dir)
{
    return dir + "/network";
}
std::string NodeDir(const std::string& dir, uint32_t id)
{
    return dir + "/nodes/" + FormatNodeId(id);
}
std::string InboxDir(const std::string& dir, uint32_t id)
{
    return NodeDir(dir, id) + "/inbox";
}
std::string KeyFile(const std::string& dir, uint32_t id)
{
    return NodeDir(dir, id) + "/key";
}
std::string BusyFile(const std::string& dir, uint32_t id)
{
    return NodeDir(dir, id) + "/busy";
}

// A relative path in either variable is ignored, since the result would depend on the working
// directory.
std::string DefaultNetworkDir()
{
    std::string base;
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
        base = xdg;
    } else {
        std::string home;
        if (const char* h = std::getenv("HOME"); h != nullptr && h[0] == '/') {
            home = h;
        } else {
            struct passwd pw {};
            struct passwd* found = nullptr;
            // pw_dir points into this buffer, so it is copied to home before the buffer goes away.
            std::vector<char> buffer(16384);
            if (getpwuid_r(getuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
                found->pw_dir != nullptr) {
                home = found->pw_dir;
            }
        }
        if (home.empty()) return {};
        base = home + "/.local/share";
    }
    return base + "/Orvikon/vpn-network";
}

// One bad line or repeated id rejects the whole file, so no caller works with half a network. A
// file with just the header gives an empty node list.
std::optional<Network> ReadNetwork(const std::string& dir)
{
    auto text = ReadWholeFile(NetworkFile(dir));
    if (!text) return std::nullopt;
    std::istringstream in(*text);
    std::string line;
    if (!std::getline(in, line) || line != kHeader) return std::nullopt;
    Network network;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        // "ID V K NAME"
        if (line.size() < 14 || line[8] != ' ' || line[10] != ' ' || line[12] != ' ') return std::nullopt;
        // In "10000001 1 0 Mail" the id fills columns 0 to 7, the flags are columns 9 and 11, and
        // the name starts at 13; the minimum length of 14 leaves one byte of name.
        auto id = ParseNodeId(line.substr(0, 8));
        char vpn = line[9], keys = line[11];
        if (!id || (vpn != '0' && vpn != '1') || (keys != '0' && keys != '1')) return std::nullopt;
        NodeInfo node{*id, line.substr(13), vpn == '1', keys == '1'};
        if (!IsValidNodeName(node.name) || network.Find(node.id) != nullptr) return std::nullopt;
        network.nodes.push_back(std::move(node));
    }
    return network;
}

bool WriteNetwork(const std::string& dir, const Network& network)
{
    std::string text = std::string(kHeader) + "\n";
    for (const auto& node : network.nodes) {
        text += FormatNodeId(node.id) + (node.vpn ? " 1" : " 0") + (node.keys ? " 1 " : " 0 ") + node.name + "\n";
    }
    return WriteFileAtomically(NetworkFile(dir), text, 0600);
}

// The temporary file sits beside the target because rename can't cross file systems. On failure it
// is removed and the target stays as it was.
bool WriteFileAtomically(const std::string& path, const std::string& data, unsigned mode)
{
    auto slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
    std::string tmp = dir + "/.tmp-XXXXXX";
    int fd = mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) return false;
    // The data must reach the disk before the rename, or a crash could leave the new name without
    // its contents. mkostemp creates the file with mode 0600, hence the fchmod.
    bool ok = fchmod(fd, static_cast<mode_t>(mode)) == 0 && WriteAll(fd, data.data(), data.size()) && fsync(fd) == 0;
    // close stands first so that the descriptor is closed after a failed write too.
    ok = close(fd) == 0 && ok;
    if (ok && rename(tmp.c_str(), path.c_str()) == 0) return true;
    unlink(tmp.c_str());
    return false;
}

std::optional<std::string> ReadWholeFile(const std::string& path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string data;
    char buffer[65536];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        data.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return data;
}

// Hold the DirLock: two callers at once could both find no key, and the later one would replace
// the earlier one's. An existing key stays because data encrypted with it needs it.
bool PrepareNodeFiles(const std::string& dir, uint32_t id)
{
    if (!MakeDir(dir + "/nodes") || !MakeDir(NodeDir(dir, id)) || !MakeDir(InboxDir(dir, id))) return false;
    std::string key_path = KeyFile(dir, id);
    struct stat st {};
    if (lstat(key_path.c_str(), &st) == 0) return S_ISREG(st.st_mode);
    unsigned char key[kKeySize];
    if (RAND_bytes(key, sizeof key) != 1) return false;
    bool ok = WriteFileAtomically(key_path, std::string(reinterpret_cast<char*>(key), sizeof key), 0600);
    std::fill(std::begin(key), std::end(key), 0);
    return ok;
}

bool CreateNetwork(const std::string& dir, const std::vector<NodeInfo>& nodes, std::string* error)
{
    auto fail = [error](std::string text) {
        if (error) *error = std::move(text);
        return false;
    };
    if (dir.empty()) return fail("no directory given");
    if (nodes.empty()) return fail("a network needs at least one node");
    Network network;
    for (const auto& node : nodes) {
        if (!IsValidNodeName(node.name)) return fail("invalid node name: " + node.name);
        if (network.Find(node.id) != nullptr) return fail("node given twice: " + FormatNodeId(node.id));
        network.nodes.push_back(node);
    }
    if (!MakeDirs(dir)) return fail("cannot create directory " + dir);
    DirLock lock(dir);
    if (!lock.Locked()) return fail("cannot lock " + dir);
    struct stat st {};
    // Checked under the lock, so of two processes creating the same network one succeeds and the
    // other stops here.
    if (lstat(NetworkFile(dir).c_str(), &st) == 0) return fail("a network already exists in " + dir);
    for (const auto& node : network.nodes) {
        if (!PrepareNodeFiles(dir, node.id)) return fail("cannot create the files of node " + FormatNodeId(node.id));
    }
    // A failure before this point leaves no node list, so a later call can start over and keeps
    // the keys already made.
    if (!WriteNetwork(dir, network)) return fail("cannot write " + NetworkFile(dir));
    return true;
}

// The checks look at the opened file, not the path, so it can't be swapped between check and read.
// Mode 0600 passes, 0640 doesn't.
std::optional<std::vector<uint8_t>> ReadKey(const std::string& dir, uint32_t id)
{
    int fd = open(KeyFile(dir, id).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    std::vector<uint8_t> key(kKeySize);
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) == 0 &&
              st.st_size == static_cast<off_t>(kKeySize) &&
              read(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size());
    close(fd);
    if (!ok) return std::nullopt;
    return key;
}

bool SetBusy(const std::string& dir, uint32_t id, uint64_t count)
{
    DirLock lock(dir);
    return lock.Locked() && WriteFileAtomically(BusyFile(dir, id), std::to_string(count) + "\n", 0600);
}

// With 2 stored, the first call writes 1 and answers true, the second removes the file and answers
// true, and the third answers false. Unreadable counts are removed too.
bool TakeBusy(const std::string& dir, uint32_t id)
{
    std::string path = BusyFile(dir, id);
    if (access(path.c_str(), F_OK) != 0) return false; // the common case needs no lock
    DirLock lock(dir);
    if (!lock.Locked()) return false;
    // Read under the lock, since another process may have spent the last count after the check
    // above.
    auto text = ReadWholeFile(path);
    if (!text) return false;
    while (!text->empty() && (text->back() == '\n' || text->back() == ' ')) text->pop_back();
    auto count = ParseCount(*text);
    if (!count || *count == 0) {
        unlink(path.c_str());
        return false;
    }
    if (*count == 1) {
        unlink(path.c_str());
    } else {
        WriteFileAtomically(path, std::to_string(*count - 1) + "\n", 0600);
    }
    return true;
}

std::optional<std::vector<std::string>> ListInbox(const std::string& dir, uint32_t id, char prefix)
{
    std::error_code ec;
    std::vector<std::string> names;
    std::filesystem::directory_iterator it(InboxDir(dir, id), ec);
    if (ec) return std::nullopt;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (!name.empty() && name[0] == prefix && IsValidEnvelopeName(name)) names.push_back(std::move(name));
    }
    if (ec) return std::nullopt;
    // Envelope names carry a fixed-width hex time stamp after the prefix, so text order is also
    // time order.
    std::sort(names.begin(), names.end());
    return names;
}

// Without '/' and '.', a name can't lead out of the inbox, and the temporary files of a write in
// progress don't match.
bool IsValidEnvelopeName(const std::string& name)
{
    if (name.size() < 2 || name.size() > 128 || (name[0] != 'L' && name[0] != 'R')) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
    });
}

} // namespace cv::vpnsim
