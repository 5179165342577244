/*
 * Opens the VPN library, looks up its four entries and shares the result through one
 * reference-counted instance. The instance is published only after every lookup has succeeded, so
 * a half-bound one can't be seen by a caller.
 */
#include "core/vpn_sdk_library_loader.h"

#include <dlfcn.h>

#include <mutex>
#include <string>

namespace cv {
namespace {

constexpr const char* kLibraryName = "libvpn_api.so";

std::mutex g_create_mutex;
std::shared_ptr<VpnSdkLibraryLoader> g_instance; // guarded by g_create_mutex

std::string LastDlError(const char* fallback)
{
    // The text is null when no error is pending, for example when a symbol exists but its address
    // is null; the fallback then stands in.
    const char* text = dlerror();
    return text != nullptr ? text : fallback;
}

template <typename Func>
Func LookUp(void* handle, const char* name)
{
    // Clears an older error, so the text read after a failure belongs to this lookup.
    dlerror();
    void* address = dlsym(handle, name);
    if (address == nullptr) {
        throw VpnSdkLibraryError(LastDlError(name));
    }
    return reinterpret_cast<Func>(address);
}

} // namespace

VpnSdkLibraryLoader::~VpnSdkLibraryLoader()
{
    if (handle_ != nullptr) {
        dlclose(handle_);
    }
}

std::shared_ptr<VpnSdkLibraryLoader> GetVpnSdkLibraryLoader()
{
    std::lock_guard lock(g_create_mutex);
    if (g_instance) {
        return g_instance;
    }
    // The constructor is private and open to this friend function, but not to std::make_shared.
    std::shared_ptr<VpnSdkLibraryLoader> loader(new VpnSdkLibraryLoader());
    loader->handle_ = dlopen(kLibraryName, RTLD_LAZY);
    if (loader->handle_ == nullptr) {
        throw VpnSdkLibraryError(LastDlError(kLibraryName));
    }
    // A failed lookup drops `loader`, whose destructor closes the handle again.
    loader->get_vpn_api_ = LookUp<GetVpnApiFunc>(loader->handle_, "GetVpnApi");
    loader->get_corvane_api_ = LookUp<GetCorvaneApiFunc>(loader->handle_, "GetCorvaneApi");
    loader->get_encryption_api_ = LookUp<GetEncryptionApiFunc>(loader->handle_, "GetEncryptionApi");
    loader->get_corvane_api_version_ = LookUp<GetCorvaneApiVersionFunc>(loader->handle_, "GetCorvaneApiVersion");
    g_instance = loader;
    return g_instance;
}

VpnApi* VpnSdkLibraryLoader::GetVpnApi()
{
    // The creation mutex is free again once this returns, so the library's entry runs outside it.
    auto self = GetVpnSdkLibraryLoader();
    return self->get_vpn_api_ != nullptr ? self->get_vpn_api_() : nullptr;
}

OrvkCorvaneApi* VpnSdkLibraryLoader::GetCorvaneApi()
{
    auto self = GetVpnSdkLibraryLoader();
    return self->get_corvane_api_ != nullptr ? self->get_corvane_api_() : nullptr;
}

EncryptionApi* VpnSdkLibraryLoader::GetEncryptionApi()
{
    auto self = GetVpnSdkLibraryLoader();
    return self->get_encryption_api_ != nullptr ? self->get_encryption_api_() : nullptr;
}

int32_t VpnSdkLibraryLoader::GetCorvaneApiVersion()
{
    auto self = GetVpnSdkLibraryLoader();
    return self->get_corvane_api_version_ != nullptr ? self->get_corvane_api_version_() : 0;
}

} // namespace cv
