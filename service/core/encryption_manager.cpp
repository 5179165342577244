/*
 * Encrypts and decrypts letter bodies and attachment files through a provider taken from the
 * factory, and overwrites files with random bytes before removal. Encryption uses the default
 * provider and stores its type as a version next to the bytes that provider returned; decryption
 * reads the version back to create the matching provider. The four crypt operations do their work
 * in a lambda that sets a status, and a failure found there is then queued as an event on the bus
 * and logged. Shredding uses neither provider nor bus, only the seed source, which a mutex guards.
 */
#include "core/encryption_manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <random>

#include "core/file_utils.h"
#include "core/logger.h"
#include "encryption.pb.h"
#include "events.pb.h"

namespace cv {

namespace {

// Keys of the map inside the crypt data. Encryption and decryption must use the same key, since a
// failed lookup ends in CryptDataError.
constexpr uint32_t kLetterBodyKey = corvane_api::ENCRYPTED_LETTER_BODY;
constexpr uint32_t kAttachmentKey = corvane_api::ENCRYPTED_ATTACHMENT;
// Bit in the letter's flags. When it is set, DecryptLetter leaves the body alone and still reports
// success.
constexpr uint32_t kMessageInAttachment = 1;

// Guards the path below, which may be replaced while another thread is shredding.
std::mutex randomSourceLock;
std::string randomSource = "/dev/urandom";

// Returns a copy, so the lock is not held while the source is opened and read.
std::string GetRandomSource()
{
    std::lock_guard lock(randomSourceLock);
    return randomSource;
}

// Protobuf keeps bytes fields in std::string. The iterator range carries zero bytes over, where a
// C string would end at the first one.
std::string ToBlob(const ByteVector& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

ByteVector ToBytes(const std::string& blob)
{
    return ByteVector(blob.begin(), blob.end());
}

ByteVector Serialize(const corvane_api::DbCryptData& data)
{
    ByteVector out(data.ByteSizeLong());
    // An empty message needs no write, and data() of an empty vector may be null.
    if (!out.empty()) data.SerializeToArray(out.data(), static_cast<int>(out.size()));
    return out;
}

std::string ErrnoText(int error)
{
    return std::strerror(error);
}

// One 32-bit seed from the random source; false when it can't be read.
bool ReadSeed(uint32_t& seed)
{
    const std::string source = GetRandomSource();
    const int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        LOG_ERROR("Failed to open random source '{}': {}", source, ErrnoText(errno));
        return false;
    }
    size_t got = 0;
    auto* out = reinterpret_cast<unsigned char*>(&seed);
    // A read may return fewer bytes than asked for, so the loop goes on until all four are there.
    // A source that holds only three bytes gives 3, then 0, and fails.
    while (got < sizeof(seed)) {
        const ssize_t n = ::read(fd, out + got, sizeof(seed) - got);
        if (n > 0) {
            got += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            // End of file sets no errno, so it gets its own text instead of a leftover error.
            LOG_ERROR("Failed to read random source '{}': {}", source, n == 0 ? "end of file" : ErrnoText(errno));
            ::close(fd);
            return false;
        }
    }
    ::close(fd);
    return true;
}

// Repeats the write until nothing is left, moving past the part already accepted. On failure errno
// is still that of the write, and ShredFile logs it.
bool WriteAll(int fd, const unsigned char* data, size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

} // namespace

const char* EncryptionStatusText(uint32_t status)
{
    // Indexed by the status value, so the order must follow EncryptionStatus: CryptDataError is 4
    // and finds the fifth text. A value of 7 or more falls outside the table.
    static const std::array<const char*, 7> texts{
        "Success",          "Fail",           "Files access error", "File allocation error",
        "Crypt data error", "Provider error", "Provider is null"};
    return status < texts.size() ? texts[status] : "Unknown error";
}

void SetShredRandomSource(const std::string& path)
{
    std::lock_guard lock(randomSourceLock);
    randomSource = path;
}

// Creating the bus starts its dispatcher thread. The factory may be null; the crypt operations
// then end in ProviderIsNull.
EncryptionManager::EncryptionManager(std::shared_ptr<IEncryptionProviderFactory> factory)
    : factory_(std::move(factory)), bus_(std::make_shared<Eventful<unsigned int>>())
{
}

// Resetting the bus joins its dispatcher thread, so destruction waits for a handler that is still
// running.
EncryptionManager::~EncryptionManager()
{
    // The bus goes first: its dispatcher must not outlive what the handlers reach.
    bus_.reset();
    factory_.reset();
}

void EncryptionManager::AddEventHandler(void* subscriber, EventHandler<unsigned int> handler)
{
    bus_->AddEventHandler(subscriber, std::move(handler));
}

// Outside a handler this waits for the delivery in progress to finish, so the caller must not hold
// a lock that a handler needs.
void EncryptionManager::DelEventHandler(void* subscriber)
{
    bus_->DelEventHandler(subscriber);
}

// Replaces the letter's message data with the encrypted text and attaches crypt data holding the
// provider type and the provider's own bytes. DecryptLetter needs both.
EncryptionStatus EncryptionManager::EncryptLetter(const std::shared_ptr<Letter>& letter)
{
    // Without a letter there is no id to report, so this failure produces no event.
    if (!letter) {
        LOG_ERROR("Failed to encrypt letter: no letter given");
        return Fail;
    }
    const uint32_t id = letter->GetId();
    const std::string& number = letter->GetRegNumber();
    LOG_DEBUG("Try to encrypt letter '{}@{}'", id, number);

    EncryptionStatus status = Success;
    const std::string& text = letter->GetMessage().text;
    // Empty text is no error. The provider is skipped, and the letter gets empty data and an empty
    // map entry, which DecryptLetter takes as nothing to decrypt.
    if (text.empty()) LOG_WARNING("Letter '{}@{}' has empty message", id, number);

    // The lambda lets each failed step return early and still reach the event and the log line
    // after it.
    [&] {
        std::shared_ptr<IEncryptionProvider> provider = factory_ ? factory_->GetDefaultProvider() : nullptr;
        if (!provider) {
            status = ProviderIsNull;
            LOG_ERROR("Invalid encryption provider for letter '{}@{}'", id, number);
            return;
        }
        LOG_DEBUG("Default encryption provider encryption of letter '{}@{}' is '{}'", id, number, provider->GetName());

        // This type is what DecryptLetter later passes to CreateProvider, so it must belong to the
        // provider that encrypts here. Letters stay tied to their own provider even if the default
        // changes.
        const uint32_t type = factory_->GetDefaultProviderType();
        CryptData cryptData;
        cryptData.GetData().set_version(static_cast<corvane_api::EncryptionApiVersion>(type));
        LOG_DEBUG("Setting crypt data, provider: {}, name '{}'", type, provider->GetName());

        ByteVector encrypted;
        ByteVector bodyData;
        if (!text.empty()) {
            const ProviderResult result = provider->EncryptText(text, encrypted, bodyData);
            if (result.status != Success) {
                // The code is looked up only for ProviderError; the log line at the end names the
                // status in every case.
                if (result.status == ProviderError) {
                    LOG_ERROR("Provider error code: {}, message '{}'", result.code,
                              provider->GetErrorMessage(result.code));
                }
                status = result.status;
                return;
            }
        }
        // The letter is changed only from here on, after the provider has succeeded, so a failed
        // encryption leaves it as it was.
        letter->SetMessageData(encrypted, false);
        LOG_DEBUG("Letter encrypted successfully '{}@{}'", id, number);
        LOG_DEBUG("Setting crypt data from provider, data type: {}", kLetterBodyKey);
        (*cryptData.GetData().mutable_data())[kLetterBodyKey] = ToBlob(bodyData);
        letter->SetCryptData(cryptData);
    }();

    if (status != Success) {
        // Only queues the event. Handlers run on the bus's dispatcher thread, possibly after this
        // method has returned.
        bus_->ProduceEvent(corvane_api::LETTER_ENCRYPTION_FAILED, id);
        LOG_ERROR("Failed to encrypt letter '{}@{}', status: '{}' ", id, number, EncryptionStatusText(status));
    }
    return status;
}

// Picks the provider by the version stored with the letter, not the current default, and sets the
// text only when decryption succeeded.
EncryptionStatus EncryptionManager::DecryptLetter(const std::shared_ptr<Letter>& letter)
{
    if (!letter) {
        LOG_ERROR("Failed to decrypt letter: no letter given");
        return Fail;
    }
    const uint32_t id = letter->GetId();
    const std::string& number = letter->GetRegNumber();
    LOG_DEBUG("Try to decrypt letter '{}@{}'", id, number);

    EncryptionStatus status = Success;
    [&] {
        const CryptData& cryptData = letter->GetCryptData();
        std::shared_ptr<IEncryptionProvider> provider =
            factory_ ? factory_->CreateProvider(static_cast<uint32_t>(cryptData.GetVersion())) : nullptr;
        if (!provider) {
            status = ProviderIsNull;
            LOG_ERROR("Invalid encryption provider for letter '{}@{}'", id, number);
            return;
        }
        LOG_DEBUG("Encryption provider for decryption of letter '{}@{}' is '{}'", id, number, provider->GetName());
        // Checked after the provider, so a letter with this flag still fails when its version has
        // no provider.
        if (letter->GetFlags() & kMessageInAttachment) return;

        const auto& entries = cryptData.GetData().data();
        const auto entry = entries.find(kLetterBodyKey);
        // A missing entry is an error, unlike an empty one, because EncryptLetter writes the entry
        // even for an empty text.
        if (entry == entries.end()) {
            status = CryptDataError;
            LOG_ERROR("Failed to get crypt data for provider for decryption letter '{}@{}'", id, number);
            return;
        }
        LOG_DEBUG("Got letter body crypt data for provider");
        // Success with nothing to do: the message text is not set.
        if (entry->second.empty()) return;

        std::string text;
        const ProviderResult result = provider->DecryptText(letter->GetMessage().data, text, ToBytes(entry->second));
        if (result.status == Success) {
            letter->SetMessageText(text, false);
            LOG_DEBUG("Letter decrypted successfully '{}@{}'", id, number);
            return;
        }
        if (result.status == ProviderError) {
            LOG_ERROR("Provider error code: {}, message '{}'", result.code, provider->GetErrorMessage(result.code));
        }
        status = result.status;
    }();

    if (status != Success) {
        bus_->ProduceEvent(corvane_api::LETTER_DECRYPTION_FAILED, id);
        LOG_ERROR("Failed to decrypt letter '{}@{}', status: '{}' ", id, number, EncryptionStatusText(status));
    }
    return status;
}

// Works like EncryptLetter, but hands the result back as one serialized message that the caller
// must keep for DecryptAttachment.
EncryptionStatus EncryptionManager::EncryptAttachment(uint32_t attachmentId, const std::string& path,
                                                      ByteVector& cryptData)
{
    LOG_DEBUG("Try to encrypt file '{}'", path);
    EncryptionStatus status = Success;
    [&] {
        std::shared_ptr<IEncryptionProvider> provider = factory_ ? factory_->GetDefaultProvider() : nullptr;
        if (!provider) {
            status = ProviderIsNull;
            LOG_WARNING("Failed to get default provider for encryption of file '{}'", path);
            return;
        }
        LOG_DEBUG("Default encryption provider for encryption of file '{}' is '{}'", path, provider->GetName());
        const uint32_t type = factory_->GetDefaultProviderType();
        corvane_api::DbCryptData data;
        data.set_version(static_cast<corvane_api::EncryptionApiVersion>(type));
        LOG_DEBUG("Setting crypt data, provider: {}, name '{}'", type, provider->GetName());

        ByteVector fileData;
        const ProviderResult result = provider->EncryptFile(path, fileData);
        if (result.status != Success) {
            if (result.status == ProviderError) {
                LOG_ERROR("Provider error code: {}, message '{}'", result.code, provider->GetErrorMessage(result.code));
            }
            status = result.status;
            return;
        }
        LOG_DEBUG("Setting crypt data from provider, data type: {}", kAttachmentKey);
        (*data.mutable_data())[kAttachmentKey] = ToBlob(fileData);
        // The last step, so the caller's buffer keeps its old content on every failure.
        cryptData = Serialize(data);
    }();

    if (status != Success) {
        bus_->ProduceEvent(corvane_api::ATTACHMENT_ENCRYPTION_FAILED, attachmentId);
        LOG_ERROR("Failed to encrypt file '{}', status: '{}' ", path, EncryptionStatusText(status));
    }
    return status;
}

EncryptionStatus EncryptionManager::DecryptAttachment(uint32_t attachmentId, const std::string& path,
                                                      const ByteVector& cryptData)
{
    LOG_DEBUG("Try to decrypt file '{}'", path);
    EncryptionStatus status = Success;
    [&] {
        corvane_api::DbCryptData data;
        // Parsing has to come first, because the version that selects the provider is inside these
        // bytes.
        if (!data.ParseFromArray(cryptData.data(), static_cast<int>(cryptData.size()))) {
            status = CryptDataError;
            LOG_ERROR("Failed to parse crypt data from array for decryption file '{}'", path);
            return;
        }
        std::shared_ptr<IEncryptionProvider> provider =
            factory_ ? factory_->CreateProvider(static_cast<uint32_t>(data.version())) : nullptr;
        if (!provider) {
            status = ProviderIsNull;
            LOG_WARNING("Failed to get provider for decryption of file '{}'", path);
            return;
        }
        LOG_DEBUG("Encryption provider for decryption of file '{}' is '{}'", path, provider->GetName());
        const auto entry = data.data().find(kAttachmentKey);
        // Only a missing entry is refused. An empty one still goes to the provider, unlike the
        // empty body entry in DecryptLetter.
        if (entry == data.data().end()) {
            status = CryptDataError;
            LOG_WARNING("Failed to get crypt data for provider for decryption file '{}'", path);
            return;
        }
        LOG_DEBUG("Got attachment crypt data for provider");
        const ProviderResult result = provider->DecryptFile(path, ToBytes(entry->second));
        if (result.status == Success) return;
        if (result.status == ProviderError) {
            LOG_ERROR("Provider error code: {}, message '{}'", result.code, provider->GetErrorMessage(result.code));
        }
        status = result.status;
    }();

    if (status != Success) {
        bus_->ProduceEvent(corvane_api::ATTACHMENT_DECRYPTION_FAILED, attachmentId);
        LOG_ERROR("Failed to decrypt file '{}', status: '{}' ", path, EncryptionStatusText(status));
    }
    return status;
}

// Makes one pass of random bytes over the file's current length and syncs it. The file keeps its
// name and size, and an empty file succeeds with nothing written.
bool EncryptionManager::ShredFile(const std::string& path) const
{
    LOG_DEBUG("Shredding file '{}'", path);
    struct stat st {};
    // lstat describes a link itself rather than its target, which is what lets the next check see
    // it.
    if (::lstat(path.c_str(), &st) != 0) {
        LOG_ERROR("File '{}' does not exists", path);
        return false;
    }
    if (S_ISLNK(st.st_mode)) {
        // Overwriting through a link would destroy a file that was never ours to remove.
        LOG_ERROR("File '{}' is a symbolic link, not shredded", path);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        LOG_ERROR("File '{}' not found or cannot open", path);
        return false;
    }
    // The path may name something else by now: O_NOFOLLOW fails on a link, and O_NONBLOCK keeps
    // the open from waiting on a special file. There is no O_TRUNC, because freeing the old blocks
    // could send the new bytes elsewhere.
    const int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        LOG_ERROR("File '{}' not found or cannot open", path);
        return false;
    }
    struct stat opened {};
    // Repeats the type check on the opened file itself; the length used below comes from the same
    // descriptor.
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
        LOG_ERROR("File '{}' not found or cannot open", path);
        ::close(fd);
        return false;
    }

    // The seed is read before the first write, so an unreadable source leaves the content intact.
    uint32_t seed = 0;
    if (!ReadSeed(seed)) {
        ::close(fd);
        return false;
    }
    std::mt19937 generator(seed);
    // Draws int because the standard does not allow character types for this distribution.
    std::uniform_int_distribution<int> byte(0, 255);

    const uint64_t length = static_cast<uint64_t>(opened.st_size);
    std::array<unsigned char, 64 * 1024> chunk{};
    uint64_t done = 0;
    bool ok = true;
    while (done < length) {
        // A file of 150000 bytes is written as 65536, 65536 and 18928. The generator runs on from
        // chunk to chunk, so they do not repeat one another.
        const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), length - done));
        for (size_t i = 0; i < n; ++i) chunk[i] = static_cast<unsigned char>(byte(generator));
        if (!WriteAll(fd, chunk.data(), n)) {
            ok = false;
            break;
        }
        done += n;
    }
    // Without the sync, a removal right after could discard the new bytes while they are still
    // only in the page cache.
    if (ok && length > 0 && ::fdatasync(fd) != 0) ok = false;
    // Saved before close, which may change errno.
    const int error = errno;
    if (::close(fd) != 0 && ok) ok = false;
    if (!ok) {
        LOG_ERROR("Failed to overwrite file '{}': {}", path, ErrnoText(error));
        return false;
    }
    return true;
}

bool EncryptionManager::SafeRemoveFile(const std::string& path) const
{
    LOG_DEBUG("Safe remove file '{}'", path);
    // If shredding fails the file stays in place under its name, though part of it may already be
    // overwritten.
    if (!ShredFile(path)) return false;
    return RemoveFile(path);
}

} // namespace cv
