/*
 * Keeps attachment files in one directory under their numeric ids, exports copies for the user,
 * and replaces a file by its converted copy so that an interruption can be recovered from. A
 * conversion runs CopyToTempFile, the caller's work on the copy, WriteTempState, then
 * ReplaceFromTempFile, or RemoveTempFile to give up. After a restart ListTempStates tells which
 * conversions had got as far as a record, and ClearScratch removes what is not worth keeping. The
 * object itself holds just the directory and the encryption manager; progress lives on disk, so
 * the order of syncs, renames and removals carries the meaning.
 */
#include "store/attachments_storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "core/file_utils.h"
#include "core/logger.h"

namespace cv {

namespace fs = std::filesystem;

namespace {

bool Exists(const fs::path& path)
{
    std::error_code ec;
    // A dangling link counts: a copy must never land on one.
    return fs::exists(fs::symlink_status(path, ec));
}

// Stem and extension as the export names them: the extension starts at the last dot, unless
// that dot is the only one and leads the name.
void SplitName(const std::string& name, std::string& stem, std::string& extension)
{
    // "a.tar.gz" splits into "a.tar" and ".gz", ".a.b" into ".a" and ".b", while ".profile" stays
    // whole with no extension. Stem plus extension always gives back the name.
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) {
        stem = name;
        extension.clear();
        return;
    }
    stem = name.substr(0, dot);
    extension = name.substr(dot);
}

// Stored files are the service's own; an export is written for the user alone: the daemon
// can't know the user's umask, and a decrypted attachment must not become readable by others.
constexpr unsigned kStoredFileMode = 0600;
constexpr unsigned kExportedFileMode = 0600;

// The service works from "/": a relative target would land wherever that leads.
bool IsAbsoluteTarget(const std::string& target)
{
    // Logs the refusal itself, so callers just return false.
    if (fs::path(target).is_absolute()) return true;
    LOG_ERROR("Export target '{}' is not an absolute path", target);
    return false;
}

// Stored files have decimal names, so this directory can't clash with one of them.
constexpr const char* kScratchDirectory = "converting";
// The suffixes build on each other: attachment 42 has the copy "42.tmp" and the record
// "42.tmp.state". ListTempStates takes the id back out of that name, so the forms must change
// together.
constexpr const char* kTempSuffix = ".tmp";
constexpr const char* kStateSuffix = ".state";
// ParseState compares this line as a whole. Changing it makes records already on disk unreadable,
// which is the right effect when their layout changes.
constexpr const char* kStateHeader = "converted copy 1";
// A state record is three short lines; anything much longer is not one.
constexpr std::streamsize kMaxStateSize = 64 * 1024;

std::string StatePath(const std::string& tempPath)
{
    return tempPath + kStateSuffix;
}

// Flushes a file or a directory (its entries) to the disk.
bool SyncPath(const fs::path& path, bool directory)
{
    // O_DIRECTORY makes the open fail if a directory is expected and something else stands there.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (directory ? O_DIRECTORY : 0));
    if (fd < 0) {
        LOG_ERROR("Failed to open '{}' for sync: {}", path.string(), std::strerror(errno));
        return false;
    }
    const bool synced = ::fsync(fd) == 0;
    // errno is saved before close(), which may overwrite it.
    const int error = errno;
    ::close(fd);
    if (!synced) LOG_ERROR("Failed to sync '{}': {}", path.string(), std::strerror(error));
    return synced;
}

// write() may take just part of the data, so the loop goes on from `done`. An interrupted call is
// repeated; a result of 0 counts as failure, since retrying it could loop forever. Empty data
// succeeds without a write.
bool WriteAll(int fd, const std::string& data)
{
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

std::string ToHex(const std::vector<uint8_t>& bytes)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (uint8_t byte : bytes) {
        // High half first: 0x3F becomes "3f", the order FromHex reads back.
        text += kDigits[byte >> 4];
        text += kDigits[byte & 0x0F];
    }
    return text;
}

// Reverses ToHex; an empty text gives an empty vector and succeeds. After a failure `bytes` may
// hold the pairs read so far, so it counts only when true is returned.
bool FromHex(const std::string& text, std::vector<uint8_t>& bytes)
{
    if (text.size() % 2 != 0) return false;
    bytes.clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        uint8_t byte = 0;
        const auto [end, error] = std::from_chars(text.data() + i, text.data() + i + 2, byte, 16);
        // from_chars stops quietly at a character it can't use: "3g" yields 3 without an error,
        // and only the comparison of `end` catches it.
        if (error != std::errc() || end != text.data() + i + 2) return false;
        bytes.push_back(byte);
    }
    return true;
}

// The record's lines: the header, "flags <decimal>", "crypt <hex>" (empty for a plain copy).
bool ParseState(const std::string& path, uint32_t& flags, std::vector<uint8_t>& cryptData)
{
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open()) return false;
    // One byte more than the limit is asked for, so that a record of exactly the limit can be told
    // from a longer one. A shorter file makes the read fail by design; gcount() still gives the
    // bytes obtained.
    std::string text(static_cast<size_t>(kMaxStateSize) + 1, '\0');
    in.read(text.data(), kMaxStateSize + 1);
    if (in.gcount() > kMaxStateSize) return false;
    text.resize(static_cast<size_t>(in.gcount()));
    std::istringstream lines(text);
    std::string header, flagsLine, cryptLine, rest;
    // The fourth getline must fail. The newline that ends the third line does not start another,
    // so a record from WriteTempState passes, while any further line, even an empty one, refuses
    // it.
    if (!std::getline(lines, header) || header != kStateHeader || !std::getline(lines, flagsLine) ||
        !std::getline(lines, cryptLine) || std::getline(lines, rest)) {
        return false;
    }
    if (flagsLine.rfind("flags ", 0) != 0 || cryptLine.rfind("crypt ", 0) != 0) return false;
    // Six is the length of "flags ", and of "crypt " below. The digits must fill the rest of the
    // line and fit 32 bits, so "flags 12x" and "flags 4294967296" are both refused.
    const char* first = flagsLine.data() + 6;
    const char* last = flagsLine.data() + flagsLine.size();
    const auto [end, error] = std::from_chars(first, last, flags);
    if (error != std::errc() || end != last || first == last) return false;
    return FromHex(cryptLine.substr(6), cryptData);
}

} // namespace

// Does not touch the disk; the directories are created when something is first written. Without a
// manager, plain attachments still work, but exporting an encrypted one fails.
AttachmentFileStore::AttachmentFileStore(std::string directory, std::shared_ptr<EncryptionManager> manager)
    : directory_(std::move(directory)), manager_(std::move(manager))
{
}

std::string AttachmentFileStore::GetAttachmentFilePath(const Attachment& attachment) const
{
    return GetAttachmentFilePath(attachment.GetId());
}

// The path depends on the id alone, for example "<directory>/42", so an attachment's display name
// can't influence where its file lies.
std::string AttachmentFileStore::GetAttachmentFilePath(uint32_t id) const
{
    return (fs::path(directory_) / std::to_string(id)).string();
}

// A path set on the attachment wins, which is how an external file is reached where it lies;
// otherwise the store's own file is meant.
std::string AttachmentFileStore::FileOf(const Attachment& attachment) const
{
    return attachment.GetPath().empty() ? GetAttachmentFilePath(attachment) : attachment.GetPath();
}

// Reduces a name to its last component: "../docs/a\tb.txt" becomes "a_b.txt". Names that leave
// nothing usable, such as "docs/" or "..", give no result, and the caller must refuse them.
std::optional<std::string> AttachmentFileStore::SafeFileName(const std::string& name)
{
    const size_t slash = name.rfind('/');
    std::string last = slash == std::string::npos ? name : name.substr(slash + 1);
    for (char& c : last) {
        // Without the unsigned cast, the bytes of non-ASCII UTF-8 letters would be negative where
        // char is signed, fall below 0x20 and be replaced.
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) c = '_';
    }
    if (last.empty() || last == "." || last == "..") return std::nullopt;
    return last;
}

// Brings the file at the attachment's path into the store, then points the attachment at it. The
// path is changed last, so after a failure the attachment still names its source.
bool AttachmentFileStore::SaveAttachment(Attachment& attachment, bool move) const
{
    const std::string source = attachment.GetPath();
    const std::string target = GetAttachmentFilePath(attachment);

    std::error_code ec;
    const fs::file_status status = fs::status(source, ec);
    if (!fs::exists(status) || !fs::is_regular_file(status)) {
        LOG_ERROR("File '{}' doesn't exist or is not regular file: {}", source, ec.message());
        return false;
    }

    const fs::path directory = fs::path(target).parent_path();
    ec.clear();
    fs::create_directories(directory, ec);
    if (ec) {
        LOG_ERROR("Failed to create directory '{}': {}", directory.string(), ec.message());
        return false;
    }

    bool moved = false;
    if (move) {
        ec.clear();
        fs::rename(source, target, ec);
        // A rename can't cross file systems. The failure is logged and the copy below takes over;
        // the source then stays where it was, although a move was asked for.
        if (ec) {
            LOG_ERROR("Failed to rename file '{}' -> '{}': {}", source, target, ec.message());
        } else {
            moved = true;
            // A moved file brings its mode along.
            if (::chmod(target.c_str(), kStoredFileMode) != 0) {
                LOG_ERROR("Failed to set the mode of '{}': {}", target, std::strerror(errno));
            }
        }
    }
    // The last argument permits replacing a file already stored under this id; CopyAttachmentFile
    // passes false there.
    if (!moved && !CopyFileWithMode(source, target, kStoredFileMode, true)) return false;

    SetFileTime(attachment.GetDate(), target);
    attachment.SetPath(target);
    LOG_VERBOSE("Attachment successfully saved: id '{}'", attachment.GetId());
    return true;
}

bool AttachmentFileStore::CheckExternalAttachment(const Attachment& attachment) const
{
    std::error_code ec;
    // Follows links, so a link to a regular file is accepted, while a directory or a dangling link
    // is not.
    const fs::file_status status = fs::status(attachment.GetPath(), ec);
    if (fs::exists(status) && fs::is_regular_file(status)) return true;
    LOG_ERROR("File '{}' doesn't exist or is not regular file: {}", attachment.GetPath(), ec.message());
    return false;
}

// Works from the id and never looks at an attachment's path, so a file outside the store is not
// touched.
bool AttachmentFileStore::RemoveAttachmentFile(uint32_t id) const
{
    return RemoveFile(GetAttachmentFilePath(id));
}

bool AttachmentFileStore::ExportAttachment(const Attachment& attachment, const std::string& directory) const
{
    if (!IsAbsoluteTarget(directory)) return false;
    // Just the last component of the stored name is used, so the name can't lead the copy out of
    // the chosen directory.
    const std::optional<std::string> name = SafeFileName(attachment.GetName());
    if (!name) {
        LOG_ERROR("Attachment '{}' has no usable file name for export", attachment.GetId());
        return false;
    }
    const std::string target = (fs::path(directory) / *name).string();
    return CopyAttachmentFile(attachment, GetAttachmentFilePath(attachment), target, manager_);
}

// The caller picks the full name here, so it is not passed through SafeFileName. If it is taken,
// CopyAttachmentFile writes to a numbered name beside it.
bool AttachmentFileStore::ExportAttachmentToFile(const Attachment& attachment, const std::string& filePath) const
{
    if (!IsAbsoluteTarget(filePath)) return false;
    return CopyAttachmentFile(attachment, FileOf(attachment), filePath, manager_);
}

std::string AttachmentFileStore::GetScratchPath() const
{
    return (fs::path(directory_) / kScratchDirectory).string();
}

bool AttachmentFileStore::CopyToTempFile(const Attachment& attachment, std::string& tempPath) const
{
    // Named after the id and kept in our directory, so the copy never lands beside an external
    // file, where it could meet a file of the user's. In a directory of its own, so whatever a
    // conversion cut short leaves there is known to be a leftover.
    const std::string scratch = GetScratchPath();
    // Set before anything can fail, so the caller knows the path to clean up even when false is
    // returned.
    tempPath = (fs::path(scratch) / (std::to_string(attachment.GetId()) + kTempSuffix)).string();
    if (!CreateDirectories(scratch)) return false;
    return CopyFile(FileOf(attachment), tempPath);
}

// Marks the converted copy as complete. The attachment must already carry the flags and crypt data
// that belong to the converted contents, because the record is what a later run has to describe
// the copy.
bool AttachmentFileStore::WriteTempState(const Attachment& attachment, const std::string& tempPath) const
{
    const std::string state = StatePath(tempPath);
    // Written under a side name and renamed, the record is seen whole or not at all. A leftover
    // "42.tmp.state.new" does not end in the record suffix, so ListTempStates passes over it and
    // ClearScratch removes it.
    const std::string part = state + ".new";
    const std::string text = fmt::format("{}\nflags {}\ncrypt {}\n", kStateHeader, attachment.GetFlags(),
                                         ToHex(attachment.GetCryptData().ToArray()));
    // The copy's contents first, then the record under its final name, then both entries: the
    // record must never stand on disk without the copy it describes.
    if (!SyncPath(tempPath, false)) return false;
    const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        LOG_ERROR("Failed to create '{}': {}", part, std::strerror(errno));
        return false;
    }
    bool written = WriteAll(fd, text) && ::fsync(fd) == 0;
    // close() stands first so that the descriptor is released even after a failed write; its own
    // failure counts as well.
    written = ::close(fd) == 0 && written;
    if (!written) {
        LOG_ERROR("Failed to write '{}'", part);
        RemoveFile(part);
        return false;
    }
    if (!RenameFile(part, state)) {
        RemoveFile(part);
        return false;
    }
    // The copy and its record lie in the same directory, so one sync covers both entries.
    return SyncPath(fs::path(tempPath).parent_path(), true);
}

// Tries a rename first, which swaps the file in one step and uses up the copy. Otherwise it
// overwrites the file and syncs it before the copy may go. A false result leaves copy and record
// in place, so the replacement can be tried again.
bool AttachmentFileStore::ReplaceFromTempFile(const Attachment& attachment, const std::string& tempPath) const
{
    const std::string file = FileOf(attachment);
    const bool renamed = RenameFile(tempPath, file);
    // An external file may lie on another file system, where a rename can't reach.
    if (!renamed && (!CopyFileWithOverwrite(tempPath, file) || !SyncPath(file, false))) return false;
    // The file is replaced from here on, whatever fails below. Its new entry is made durable
    // before the record that would redo the replacement goes.
    SyncPath(fs::path(file).parent_path(), true);
    // The copy goes before its record. If the run stops in between, a record without a copy is
    // left, the same picture as after a rename: the new contents are already in place.
    if (!renamed) RemoveFile(tempPath);
    RemoveFile(StatePath(tempPath));
    return true;
}

// The opposite order to ReplaceFromTempFile: removing the copy first could leave a record alone,
// which would look like a finished replacement.
void AttachmentFileStore::RemoveTempFile(const std::string& tempPath) const
{
    RemoveFile(StatePath(tempPath));
    RemoveFile(tempPath);
}

// Reads back what WriteTempState left, one entry per record, in no particular order. Records that
// can't be parsed are listed too, with `readable` false, and their flags and crypt data must then
// not be used. A missing scratch directory gives an empty list.
std::vector<AttachmentFileStore::TempState> AttachmentFileStore::ListTempStates() const
{
    std::vector<TempState> states;
    const std::string suffix = std::string(kTempSuffix) + kStateSuffix;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(GetScratchPath(), ec)) {
        const std::string name = entry.path().filename().string();
        if (name.size() <= suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
            continue;
        }
        const std::string number = name.substr(0, name.size() - suffix.size());
        TempState state;
        const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), state.id);
        // Accepts only names this class would write: "42.tmp.state" gives 42, but "042.tmp.state"
        // is passed over because 42 prints back as "42". Id 0 is refused as well.
        if (error != std::errc() || end != number.data() + number.size() || state.id == 0 ||
            std::to_string(state.id) != number) {
            continue;
        }
        state.tempPath = (fs::path(GetScratchPath()) / (number + kTempSuffix)).string();
        std::error_code statusError;
        // Links are not followed, so a link under the copy's name does not count as a copy.
        state.copyExists = fs::is_regular_file(fs::symlink_status(state.tempPath, statusError));
        state.readable = ParseState(entry.path().string(), state.flags, state.cryptData);
        states.push_back(std::move(state));
    }
    return states;
}

// `keep` holds temp paths, and each one protects its record too. They are compared as text, so
// they must be spelled as CopyToTempFile and ListTempStates give them. A conversion still running
// must be among them, or it loses its copy.
void AttachmentFileStore::ClearScratch(const std::vector<std::string>& keep) const
{
    std::error_code ec;
    std::vector<fs::path> leftovers;
    for (const auto& entry : fs::directory_iterator(GetScratchPath(), ec)) {
        const std::string path = entry.path().string();
        const bool kept = std::any_of(keep.begin(), keep.end(),
                                      [&](const std::string& temp) { return path == temp || path == StatePath(temp); });
        if (!kept) leftovers.push_back(entry.path());
    }
    // Removal waits until the listing is done, since changing a directory while iterating over it
    // leaves open which entries are still seen.
    for (const auto& path : leftovers) {
        std::error_code removeError;
        fs::remove_all(path, removeError);
        if (removeError) {
            LOG_ERROR("Failed to remove '{}': {}", path.string(), removeError.message());
        } else {
            LOG_INFO("Removed '{}' left by an interrupted conversion", path.string());
        }
    }
}

void AttachmentFileStore::FillAttachmentPaths(std::vector<std::shared_ptr<Attachment>>& attachments) const
{
    for (const auto& attachment : attachments) {
        // Id 0 is left alone, as are paths already set, which may be those of external files.
        // Whether the file exists is not checked.
        if (attachment && attachment->GetId() != 0 && attachment->GetPath().empty()) {
            attachment->SetPath(GetAttachmentFilePath(*attachment));
        }
    }
}

std::shared_ptr<Attachment> AttachmentFileStore::ImportLetterToAttachment(const std::string& directory,
                                                                          const std::string& name,
                                                                          const std::string& fileName,
                                                                          const LetterMessage& message,
                                                                          const Letter& letter) const
{
    if (directory.empty()) {
        LOG_ERROR("Error get path to attachments dir");
        return nullptr;
    }
    if (!Exists(directory)) {
        LOG_ERROR("Directory: '{}' is not exists, creating...", directory);
        if (!CreateDirectories(directory)) return nullptr;
    }

    const bool encrypted = letter.IsEncrypted();
    // A view into `message`, not a copy: the raw bytes for an encrypted letter, the text for a
    // plain one. An encrypted body is thus written out as it is, without decrypting.
    const std::string_view body =
        encrypted ? std::string_view(reinterpret_cast<const char*>(message.data.data()), message.data.size())
                  : std::string_view(message.text);
    if (body.empty()) {
        LOG_ERROR("Message of letter is empty, nothing to add");
        return nullptr;
    }

    // `fileName` names the file on disk and is reduced to its last component, while `name` goes to
    // the attachment. An existing file of that name is truncated.
    const std::optional<std::string> safeName = SafeFileName(fileName);
    if (!safeName) {
        LOG_ERROR("Error open file for saving letter message as attachment");
        return nullptr;
    }
    const std::string path = (fs::path(directory) / *safeName).string();
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        if (!out.is_open()) {
            LOG_ERROR("Error open file for saving letter message as attachment");
            return nullptr;
        }
        out.write(body.data(), static_cast<std::streamsize>(body.size()));
        // Flushing before the test brings out write errors that buffering would hide until the
        // stream closes. The enclosing block closes the file before FromFile reads it.
        out.flush();
        if (!out) {
            LOG_ERROR("Error write message letter to file");
            return nullptr;
        }
    }

    std::shared_ptr<Attachment> attachment = Attachment::FromFile(path, name);
    if (!attachment) {
        LOG_ERROR("Error get attachment ptr object");
        return nullptr;
    }
    attachment->SetLetterId(letter.GetId());
    LOG_DEBUG("\u0410dd an email as an attachment");
    return attachment;
}

// Sets the modification time in whole seconds and leaves the access time alone. This is best
// effort: the result is dropped, so a wrong time never fails a save or an export.
void AttachmentFileStore::SetFileTime(int64_t seconds, const std::string& path)
{
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(seconds);
    times[1].tv_nsec = 0;
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// Copies to the first free name, then decrypts the copy in place, so the stored file stays
// encrypted. The name really used may differ from `target`, and the caller learns only success or
// failure.
bool AttachmentFileStore::CopyAttachmentFile(const Attachment& attachment, const std::string& source,
                                             const std::string& target,
                                             const std::shared_ptr<EncryptionManager>& manager)
{
    const fs::path given(target);
    std::string stem;
    std::string extension;
    SplitName(given.filename().string(), stem, extension);

    fs::path free = given;
    // With "report.pdf" taken, this tries "report (1).pdf", then "report (2).pdf". Each try starts
    // from the original stem, so the numbers don't pile up.
    for (unsigned counter = 1; Exists(free); ++counter) {
        free = given.parent_path() / fmt::format("{} ({}){}", stem, counter, extension);
    }
    const std::string out = free.string();

    const std::string directory = free.parent_path().string();
    if (!directory.empty() && !CreateDirectories(directory)) return false;
    // Never overwrites: a file that appeared in the meantime makes the copy fail.
    if (!CopyFileWithMode(source, out, kExportedFileMode, false)) return false;

    if (attachment.IsEncrypted()) {
        // A missing manager is turned into an ordinary failure status, so the encrypted copy is
        // cleaned up by the same branch as after a failed decryption.
        const EncryptionStatus status =
            manager ? manager->DecryptAttachment(attachment.GetId(), out, attachment.GetCryptData().ToArray())
                    : ProviderIsNull;
        if (status != Success) {
            // Whatever the library left may be partly plain.
            if (!manager || !manager->SafeRemoveFile(out)) RemoveFile(out);
            return false;
        }
        // The library may have written the file anew.
        if (::chmod(out.c_str(), kExportedFileMode) != 0) {
            LOG_ERROR("Failed to set the mode of '{}': {}", out, std::strerror(errno));
        }
    }
    // Done last, because decrypting rewrites the file and would reset its time.
    SetFileTime(attachment.GetDate(), out);
    return true;
}

} // namespace cv
