#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/encryption_provider.h"
#include "core/eventful.h"
#include "core/letter.h"

namespace cv {

// Text of an encryption status ("Unknown error" for values outside the table).
const char* EncryptionStatusText(uint32_t status);

// Source of the seed that shredding draws from. Tests point it at a path that can't be read.
void SetShredRandomSource(const std::string& path);

// The service's single entry to encryption of stored letters and attachment files.
class EncryptionManager : public IEventConsumer<unsigned int> {
public:
    explicit EncryptionManager(std::shared_ptr<IEncryptionProviderFactory> factory);
    ~EncryptionManager() override;
    EncryptionManager(const EncryptionManager&) = delete;
    EncryptionManager& operator=(const EncryptionManager&) = delete;

    void AddEventHandler(void* subscriber, EventHandler<unsigned int> handler) override;
    void DelEventHandler(void* subscriber) override;

    EncryptionStatus EncryptLetter(const std::shared_ptr<Letter>& letter);
    EncryptionStatus DecryptLetter(const std::shared_ptr<Letter>& letter);
    EncryptionStatus EncryptAttachment(uint32_t attachmentId, const std::string& path, ByteVector& cryptData);
    EncryptionStatus DecryptAttachment(uint32_t attachmentId, const std::string& path, const ByteVector& cryptData);

    // Overwrites a regular file with random bytes; true when it was overwritten. Never follows
    // a symbolic link.
    bool ShredFile(const std::string& path) const;
    // Shreds, then removes the file; true when both worked.
    bool SafeRemoveFile(const std::string& path) const;

private:
    std::shared_ptr<IEncryptionProviderFactory> factory_;
    std::shared_ptr<Eventful<unsigned int>> bus_;
};

} // namespace cv
