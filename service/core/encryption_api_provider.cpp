/*
 * Adapts the VPN library's table of encryption functions to the provider interface. Encryption
 * runs under this node's id and packs that id with the library's crypt data into one record;
 * decryption takes the id back from the record, so the two must agree on its format. Library
 * buffers are copied into vectors and released by guards. The table may be null, and each
 * operation checks this before using it. One shared provider is created on first request, and the
 * factory returns it both by type number and as the default.
 */
#include "core/encryption_api_provider.h"

#include <exception>
#include <mutex>

#include "core/logger.h"
#include "core/vpn_api_addrbook.h"
#include "core/vpn_sdk_library_loader.h"
#include "encryption.pb.h"

namespace cv {

namespace {

// CreateProvider accepts this number and GetDefaultProviderType reports it, so the reported
// default can always be turned back into a provider.
constexpr uint32_t kEncryptionApiV1 = 1;

const char* MessageOf(const CorvaneApiReturnCode& rc)
{
    // The library may leave the message null, which must not reach the log formatter as a string.
    return rc.message != nullptr ? rc.message : "";
}

EncryptionData InputOf(const void* data, size_t size)
{
    // Only borrows the bytes, so the source buffer must stay alive and unchanged until the library
    // call returns.
    EncryptionData input{};
    input.data = static_cast<const uint8_t*>(data);
    input.size = size;
    return input;
}

ByteVector BytesOf(const EncryptionBlob& blob)
{
    // Copies the bytes, so the result stays valid after the guard has released the library's
    // buffer. A null or empty blob gives an empty vector.
    if (blob.data == nullptr || blob.size == 0) return {};
    return ByteVector(blob.data, blob.data + blob.size);
}

ByteVector Serialize(const corvane_api::CryptDataV1& record)
{
    ByteVector out(record.ByteSizeLong());
    if (!out.empty()) record.SerializeToArray(out.data(), static_cast<int>(out.size()));
    return out;
}

// Gives a library buffer back on every path, also when it is null.
class BlobGuard {
public:
    // The table must not be null, because the destructor calls through it. That is why the
    // operations test table_ before they declare a guard.
    explicit BlobGuard(EncryptionApi* table) : table_(table) {}
    ~BlobGuard() { table_->FreeBlob(blob); }
    BlobGuard(const BlobGuard&) = delete;
    BlobGuard& operator=(const BlobGuard&) = delete;

    // The library stores its buffer here through the address of this field.
    EncryptionBlob* blob = nullptr;

private:
    EncryptionApi* table_;
};

} // namespace

EncryptionApiProvider::EncryptionApiProvider(EncryptionApi* table, uint32_t ownNodeId)
    : table_(table), ownNodeId_(ownNodeId)
{
}

// Gives no text for any code; the library's messages are logged where a call fails, while the
// return code is still at hand.
const char* EncryptionApiProvider::GetErrorMessage(uint32_t) const
{
    return "";
}

// Reads the own node from the VPN address book. Failure is only logged and leaves the stored id as
// it was, so callers must check the id afterwards. An exception leaves self null and so ends in
// the same check as a missing contact.
void EncryptionApiProvider::InitSelfId()
{
    ContactPtr self;
    try {
        VpnApiAddrBook book;
        book.Update();
        self = book.GetSelf();
    } catch (const std::exception& e) {
        LOG_ERROR("Failed to read own node: {}", e.what());
    }
    // Zero stands for an unknown id throughout this class, so it is never stored as a result.
    if (!self || self->GetId() == 0) {
        LOG_ERROR("Failed to get self contact");
        return;
    }
    ownNodeId_.store(self->GetId());
}

uint32_t EncryptionApiProvider::OwnNodeIdForEncryption()
{
    uint32_t id = ownNodeId_.load();
    if (id != 0) return id;
    // The id may not have been readable when the provider was created, so each encryption tries
    // again until one is found. After that the stored value is used without another address book
    // read.
    InitSelfId();
    id = ownNodeId_.load();
    if (id == 0) LOG_ERROR("Own node id is unknown, encryption refused");
    return id;
}

ProviderResult EncryptionApiProvider::EncryptText(const std::string& text, ByteVector& encrypted, ByteVector& cryptData)
{
    LOG_VERBOSE("decrypted message size {}", text.size());
    if (table_ == nullptr) {
        LOG_ERROR("Failed to encrypt text, code: {}, message: '{}'", 0u, "no encryption interface");
        return {ProviderError, 0};
    }
    // Refuses before the library is called, so no record is written with node id 0, which
    // decryption could not use to find the right node.
    const uint32_t nodeId = OwnNodeIdForEncryption();
    if (nodeId == 0) return {ProviderError, 0};

    const EncryptionData input = InputOf(text.data(), text.size());
    // Declared in this order so that the cipher buffer is given back before the crypt data.
    BlobGuard data(table_);
    BlobGuard cipher(table_);
    const CorvaneApiReturnCode rc = table_->EncryptText(nodeId, &input, &cipher.blob, &data.blob);
    if (rc.code != 0) {
        LOG_ERROR("Failed to encrypt text, code: {}, message: '{}'", rc.code, MessageOf(rc));
        return {ProviderError, rc.code};
    }
    // Success from the library is not enough: both buffers must exist too. The code 0 beside
    // ProviderError shows that the library reported no error of its own.
    if (cipher.blob == nullptr) {
        LOG_ERROR("Failed to get destination blob");
        return {ProviderError, 0};
    }
    if (data.blob == nullptr) {
        LOG_ERROR("Failed to get encryption data");
        return {ProviderError, 0};
    }
    ByteVector cipherBytes = BytesOf(*cipher.blob);
    LOG_VERBOSE("Store node id '{}' in provider context", nodeId);
    corvane_api::CryptDataV1 record;
    record.set_node_id(nodeId);
    const ByteVector dataBytes = BytesOf(*data.blob);
    record.set_data(dataBytes.data(), dataBytes.size());
    // The outputs are assigned only at this point, so the failure returns above leave the caller's
    // vectors untouched. The two belong together: the cipher text cannot be decrypted here without
    // this record.
    cryptData = Serialize(record);
    encrypted = std::move(cipherBytes);
    return {Success, 0};
}

ProviderResult EncryptionApiProvider::DecryptText(const ByteVector& encrypted, std::string& text,
                                                  const ByteVector& cryptData)
{
    LOG_VERBOSE("encrypted message size {}", encrypted.size());
    if (table_ == nullptr) {
        LOG_ERROR("Failed to decrypt text, code: {}, message: '{}'", 0u, "no encryption interface");
        return {ProviderError, 0};
    }
    BlobGuard plain(table_);
    corvane_api::CryptDataV1 record;
    // CryptDataError means that the stored record could not be parsed and the library was never
    // asked; ProviderError covers the other failures.
    if (!record.ParseFromArray(cryptData.data(), static_cast<int>(cryptData.size()))) {
        LOG_ERROR("Failed to parse provider crypt data from array for decryption of message");
        return {CryptDataError, 0};
    }
    LOG_INFO("Node id for message decryption is '{}'", record.node_id());
    const EncryptionData input = InputOf(encrypted.data(), encrypted.size());
    // Points into the record, which therefore has to outlive the call below.
    const EncryptionData data = InputOf(record.data().data(), record.data().size());
    // Uses the id saved at encryption, not the current own id. A text encrypted under node 7 is
    // still decrypted with 7 if this node's id is now 9.
    const CorvaneApiReturnCode rc = table_->DecryptText(record.node_id(), &input, &plain.blob, &data);
    if (rc.code != 0) {
        LOG_ERROR("Failed to decrypt text, code: {}, message: '{}'", rc.code, MessageOf(rc));
        return {ProviderError, rc.code};
    }
    if (plain.blob == nullptr) {
        LOG_ERROR("Failed to get destination blob");
        return {ProviderError, 0};
    }
    const ByteVector bytes = BytesOf(*plain.blob);
    // Replaces the previous text and copies by length, so NUL bytes inside the message are kept.
    text.assign(bytes.begin(), bytes.end());
    return {Success, 0};
}

ProviderResult EncryptionApiProvider::EncryptFile(const std::string& path, ByteVector& cryptData)
{
    LOG_DEBUG("Encrypt file {}", path);
    if (table_ == nullptr) {
        LOG_ERROR("Failed to encrypt file '{}', code: {}, messages: '{}'", path, 0u, "no encryption interface");
        return {ProviderError, 0};
    }
    const uint32_t nodeId = OwnNodeIdForEncryption();
    if (nodeId == 0) return {ProviderError, 0};

    BlobGuard data(table_);
    // Unlike text, the file is passed by path alone and no cipher buffer comes back, only the
    // crypt data needed to decrypt it later.
    const CorvaneApiReturnCode rc = table_->EncryptFile(nodeId, path.c_str(), &data.blob);
    if (rc.code != 0) {
        LOG_ERROR("Failed to encrypt file '{}', code: {}, messages: '{}'", path, rc.code, MessageOf(rc));
        return {ProviderError, rc.code};
    }
    if (data.blob == nullptr) {
        LOG_ERROR("Failed to get encryption data");
        return {ProviderError, 0};
    }
    corvane_api::CryptDataV1 record;
    record.set_node_id(nodeId);
    const ByteVector dataBytes = BytesOf(*data.blob);
    record.set_data(dataBytes.data(), dataBytes.size());
    // Set only on success, so a failed call leaves the caller's earlier crypt data in place.
    cryptData = Serialize(record);
    return {Success, 0};
}

ProviderResult EncryptionApiProvider::DecryptFile(const std::string& path, const ByteVector& cryptData)
{
    LOG_DEBUG("Decrypt file {}", path);
    if (table_ == nullptr) {
        LOG_ERROR("Failed to decrypt file '{}', code: {}, message: '{}'", path, 0u, "no encryption interface");
        return {ProviderError, 0};
    }
    corvane_api::CryptDataV1 record;
    // Parsed before the library is given the path, so an unreadable record ends the operation
    // without a decryption attempt on the file.
    if (!record.ParseFromArray(cryptData.data(), static_cast<int>(cryptData.size()))) {
        LOG_ERROR("Failed to parse provider crypt data from array for decryption of file");
        return {CryptDataError, 0};
    }
    LOG_INFO("Node id for file decryption is '{}'", record.node_id());
    const EncryptionData data = InputOf(record.data().data(), record.data().size());
    const CorvaneApiReturnCode rc = table_->DecryptFile(record.node_id(), path.c_str(), &data);
    if (rc.code != 0) {
        LOG_ERROR("Failed to decrypt file '{}', code: {}, message: '{}'", path, rc.code, MessageOf(rc));
        return {ProviderError, rc.code};
    }
    return {Success, 0};
}

std::shared_ptr<IEncryptionProvider> GetEncryptionApiProvider()
{
    static std::once_flag once;
    static std::shared_ptr<EncryptionApiProvider> instance;
    try {
        // Concurrent first callers wait here until one of them has finished. The instance is
        // assigned last, after the first attempt to read the own id, so no caller gets a
        // half-prepared provider. An unknown id does not prevent creation, since encryption looks
        // it up again.
        std::call_once(once, [] {
            auto provider = std::make_shared<EncryptionApiProvider>(GetVpnSdkLibraryLoader()->GetEncryptionApi());
            provider->InitSelfId();
            instance = std::move(provider);
        });
    } catch (const std::exception& e) {
        // Nothing is published; the next call tries again.
        LOG_ERROR("Failed to create encryption provider: {}", e.what());
        return nullptr;
    }
    return instance;
}

std::shared_ptr<IEncryptionProvider> EncryptionProviderFactory::CreateProvider(uint32_t type) const
{
    // Any other number, including 0, gives null, so the caller has to check the result.
    if (type == kEncryptionApiV1) return GetEncryptionApiProvider();
    return nullptr;
}

std::shared_ptr<IEncryptionProvider> EncryptionProviderFactory::GetDefaultProvider() const
{
    return GetEncryptionApiProvider();
}

uint32_t EncryptionProviderFactory::GetDefaultProviderType() const
{
    return kEncryptionApiV1;
}

} // namespace cv
