#pragma once

#include <memory>
#include <stdexcept>

#include "vpnsim/vpn_api.h"

namespace cv {

// Binding failure; what() is the dynamic loader's message.
class VpnSdkLibraryError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Binds "libvpn_api.so" once per process. The accessors create the instance on
// first use (throwing VpnSdkLibraryError when the library or one of its entries
// can't be bound; the next use tries again) and call the library's entry anew
// each time, holding a reference so the library stays loaded during the call.
class VpnSdkLibraryLoader {
public:
    ~VpnSdkLibraryLoader();
    VpnSdkLibraryLoader(const VpnSdkLibraryLoader&) = delete;
    VpnSdkLibraryLoader& operator=(const VpnSdkLibraryLoader&) = delete;

    static VpnApi* GetVpnApi();
    static OrvkCorvaneApi* GetCorvaneApi();
    static EncryptionApi* GetEncryptionApi();
    static int32_t GetCorvaneApiVersion();

private:
    friend std::shared_ptr<VpnSdkLibraryLoader> GetVpnSdkLibraryLoader();
    VpnSdkLibraryLoader() = default;

    void* handle_ = nullptr;
    GetVpnApiFunc get_vpn_api_ = nullptr;
    GetCorvaneApiFunc get_corvane_api_ = nullptr;
    GetEncryptionApiFunc get_encryption_api_ = nullptr;
    GetCorvaneApiVersionFunc get_corvane_api_version_ = nullptr;
};

// The process-wide instance, created at the first call.
std::shared_ptr<VpnSdkLibraryLoader> GetVpnSdkLibraryLoader();

} // namespace cv
