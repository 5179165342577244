// An encryption table that forwards to the real VPN library and keeps account of every buffer
// the library hands out, so tests can tell that each one is given back exactly once. It can also
// drop one of the two buffers of a text encryption, a reply the real library never gives.
#pragma once

#include <map>
#include <mutex>

#include "core/vpn_sdk_library_loader.h"
#include "vpnsim/vpn_api.h"

namespace cvtest {

// Sits between the code under test and the library: the static functions put into table_ forward
// to real_ and keep live_ and the counters up to date under mutex_. Plain function pointers carry
// no context, so they reach that state through the single instance returned by Get().
class EncryptionTap {
public:
    // CryptData also takes effect in EncryptFile; Cipher matters to EncryptText alone.
    enum class Drop { None, Cipher, CryptData };

    static EncryptionTap& Get()
    {
        static EncryptionTap tap;
        return tap;
    }

    // Fills the table on the first call and returns the same pointer every time. The forwarding
    // functions use real_ unchecked, so they rely on having been reached through this call.
    EncryptionApi* Table()
    {
        std::call_once(once_, [this] {
            real_ = cv::GetVpnSdkLibraryLoader()->GetEncryptionApi();
            table_.EncryptFile = &EncryptFile;
            table_.DecryptFile = &DecryptFile;
            table_.EncryptText = &EncryptText;
            table_.DecryptText = &DecryptText;
            table_.FreeBlob = &FreeBlob;
        });
        return &table_;
    }

    // Forgets blobs that are still out: one handed out before a reset and given back after it
    // counts as a bad free and does not reach the library.
    void Reset(Drop drop = Drop::None)
    {
        std::lock_guard lock(mutex_);
        drop_ = drop;
        live_.clear();
        nullFrees = badFrees = libraryCalls = frees = 0;
    }

    size_t Live()
    {
        std::lock_guard lock(mutex_);
        return live_.size();
    }

    int nullFrees = 0;
    int badFrees = 0;
    int libraryCalls = 0;
    int frees = 0;

private:
    void Track(EncryptionBlob* blob)
    {
        if (blob != nullptr) ++live_[blob];
    }

    static CorvaneApiReturnCode EncryptFile(uint32_t node, const char* path, EncryptionBlob** data)
    {
        EncryptionTap& tap = Get();
        const CorvaneApiReturnCode rc = tap.real_->EncryptFile(node, path, data);
        std::lock_guard lock(tap.mutex_);
        ++tap.libraryCalls;
        tap.Track(*data);
        if (tap.drop_ == Drop::CryptData && *data != nullptr) {
            // The caller gets the library's return code together with a null buffer. The free
            // bypasses the tap's own FreeBlob, so the drop shows up in neither frees nor Live().
            tap.live_.erase(*data);
            tap.real_->FreeBlob(*data);
            *data = nullptr;
        }
        return rc;
    }

    static CorvaneApiReturnCode DecryptFile(uint32_t node, const char* path, const EncryptionData* data)
    {
        EncryptionTap& tap = Get();
        {
            std::lock_guard lock(tap.mutex_);
            // No buffer is handed out here, so only the call is counted, and the lock ends before
            // the library runs.
            ++tap.libraryCalls;
        }
        return tap.real_->DecryptFile(node, path, data);
    }

    static CorvaneApiReturnCode EncryptText(uint32_t node, const EncryptionData* text, EncryptionBlob** cipher,
                                            EncryptionBlob** data)
    {
        EncryptionTap& tap = Get();
        const CorvaneApiReturnCode rc = tap.real_->EncryptText(node, text, cipher, data);
        std::lock_guard lock(tap.mutex_);
        ++tap.libraryCalls;
        tap.Track(*cipher);
        tap.Track(*data);
        // None gives a null pointer and skips the block below. Otherwise the chosen output is
        // freed and nulled while the other stays tracked, so Live() grows by one instead of two.
        EncryptionBlob** dropped = tap.drop_ == Drop::Cipher ? cipher : tap.drop_ == Drop::CryptData ? data : nullptr;
        if (dropped != nullptr && *dropped != nullptr) {
            tap.live_.erase(*dropped);
            tap.real_->FreeBlob(*dropped);
            *dropped = nullptr;
        }
        return rc;
    }

    static CorvaneApiReturnCode DecryptText(uint32_t node, const EncryptionData* cipher, EncryptionBlob** text,
                                            const EncryptionData* data)
    {
        EncryptionTap& tap = Get();
        const CorvaneApiReturnCode rc = tap.real_->DecryptText(node, cipher, text, data);
        std::lock_guard lock(tap.mutex_);
        ++tap.libraryCalls;
        tap.Track(*text);
        return rc;
    }

    // Giving back one blob twice yields frees 2 and badFrees 1, and the library sees only the
    // first call. Null is counted but still forwarded.
    static void FreeBlob(EncryptionBlob* blob)
    {
        EncryptionTap& tap = Get();
        {
            std::lock_guard lock(tap.mutex_);
            ++tap.frees;
            if (blob == nullptr) {
                ++tap.nullFrees;
            } else {
                const auto it = tap.live_.find(blob);
                if (it == tap.live_.end()) {
                    ++tap.badFrees; // never handed out, or given back before
                    return;
                }
                // Must come before the library's free: once freed, the address may be handed out
                // again to another thread, and that new entry would be erased instead.
                tap.live_.erase(it);
            }
        }
        tap.real_->FreeBlob(blob);
    }

    std::once_flag once_;
    EncryptionApi* real_ = nullptr;
    EncryptionApi table_{};
    std::mutex mutex_;
    Drop drop_ = Drop::None;
    std::map<EncryptionBlob*, int> live_;
};

} // namespace cvtest
