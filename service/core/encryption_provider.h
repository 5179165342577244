#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace cv {

using ByteVector = std::vector<uint8_t>;

// Status of one encryption operation.
enum EncryptionStatus : uint32_t {
    Success = 0,
    Fail = 1,
    FilesAccessError = 2,
    FileAllocationError = 3,
    CryptDataError = 4,
    ProviderError = 5,
    ProviderIsNull = 6,
};

struct ProviderResult {
    EncryptionStatus status = Success;
    // The library's return code when its call failed, else 0.
    uint32_t code = 0;
};

// Encrypts and decrypts letter bodies and attachment files. Out arguments are replaced as a
// whole on success and left untouched on failure; nothing is thrown.
class IEncryptionProvider {
public:
    virtual ProviderResult EncryptText(const std::string& text, ByteVector& encrypted, ByteVector& cryptData) = 0;
    virtual ProviderResult DecryptText(const ByteVector& encrypted, std::string& text, const ByteVector& cryptData) = 0;
    virtual ProviderResult EncryptFile(const std::string& path, ByteVector& cryptData) = 0;
    virtual ProviderResult DecryptFile(const std::string& path, const ByteVector& cryptData) = 0;
    virtual const char* GetName() const = 0;
    virtual const char* GetErrorMessage(uint32_t code) const = 0;

protected:
    ~IEncryptionProvider() = default;
};

// Maps a crypt-data version to its provider.
class IEncryptionProviderFactory {
public:
    // Empty for an unknown type.
    virtual std::shared_ptr<IEncryptionProvider> CreateProvider(uint32_t type) const = 0;
    virtual std::shared_ptr<IEncryptionProvider> GetDefaultProvider() const = 0;
    virtual uint32_t GetDefaultProviderType() const = 0;

protected:
    ~IEncryptionProviderFactory() = default;
};

class EncryptionProviderFactory final : public IEncryptionProviderFactory {
public:
    std::shared_ptr<IEncryptionProvider> CreateProvider(uint32_t type) const override;
    std::shared_ptr<IEncryptionProvider> GetDefaultProvider() const override;
    uint32_t GetDefaultProviderType() const override;
};

// The process-wide provider over the VPN library's encryption table; empty when the
// library can't be bound.
std::shared_ptr<IEncryptionProvider> GetEncryptionApiProvider();

} // namespace cv
