#pragma once

#include <atomic>

#include "core/encryption_provider.h"

#include "vpnsim/vpn_api.h"

namespace cv {

// Provider that hands every operation to the VPN library's encryption table.
class EncryptionApiProvider final : public IEncryptionProvider {
public:
    static constexpr const char* kName = "Encryption Api v1";

    explicit EncryptionApiProvider(EncryptionApi* table, uint32_t ownNodeId = 0);
    ~EncryptionApiProvider() = default;
    EncryptionApiProvider(const EncryptionApiProvider&) = delete;
    EncryptionApiProvider& operator=(const EncryptionApiProvider&) = delete;

    ProviderResult EncryptText(const std::string& text, ByteVector& encrypted, ByteVector& cryptData) override;
    ProviderResult DecryptText(const ByteVector& encrypted, std::string& text, const ByteVector& cryptData) override;
    ProviderResult EncryptFile(const std::string& path, ByteVector& cryptData) override;
    ProviderResult DecryptFile(const std::string& path, const ByteVector& cryptData) override;
    const char* GetName() const override { return kName; }
    const char* GetErrorMessage(uint32_t code) const override;

    // Reads the own node id through a private address book; keeps 0 when it is unknown.
    void InitSelfId();
    uint32_t GetOwnNodeId() const { return ownNodeId_.load(); }

private:
    // The own node id, asking the library again while it is unknown; 0 refuses encryption.
    uint32_t OwnNodeIdForEncryption();

    EncryptionApi* table_;
    std::atomic<uint32_t> ownNodeId_;
};

} // namespace cv
