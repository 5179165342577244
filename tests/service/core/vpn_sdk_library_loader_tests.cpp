// The loader binds whatever "libvpn_api.so" the dynamic loader finds. Each test
// needs a process in which no such library is loaded yet (ctest runs every test
// in a process of its own); otherwise it is skipped.
#include "core/vpn_sdk_library_loader.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <string>

namespace {

bool AlreadyLoaded()
{
    void* handle = dlopen("libvpn_api.so", RTLD_NOW | RTLD_NOLOAD);
    if (handle != nullptr) dlclose(handle);
    return handle != nullptr;
}

// Loads a library by path; its soname then satisfies the loader's plain name.
void* Preload(const std::string& path)
{
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(handle, nullptr) << dlerror();
    return handle;
}

TEST(VpnSdkLibraryLoaderTest, MissingLibraryFailsEveryAccessorAndIsTriedAgainLater)
{
    if (AlreadyLoaded()) GTEST_SKIP() << "libvpn_api.so is loaded in this process";
    const std::function<void()> accessors[] = {
        [] { cv::VpnSdkLibraryLoader::GetVpnApi(); },
        [] { cv::VpnSdkLibraryLoader::GetCorvaneApi(); },
        [] { cv::VpnSdkLibraryLoader::GetEncryptionApi(); },
        [] { cv::VpnSdkLibraryLoader::GetCorvaneApiVersion(); },
        [] { cv::GetVpnSdkLibraryLoader(); },
    };
    for (const auto& accessor : accessors) {
        try {
            accessor();
            ADD_FAILURE() << "bound a library that is not there";
        } catch (const cv::VpnSdkLibraryError& error) {
            EXPECT_NE(std::string(error.what()).find("libvpn_api.so"), std::string::npos) << error.what();
        }
    }

    // Once the library can be found, the next use binds it.
    std::string network = std::filesystem::temp_directory_path() / "vpn-loader-test-XXXXXX";
    ASSERT_NE(mkdtemp(network.data()), nullptr);
    setenv("CORVANE_VPN_NETWORK", network.c_str(), 1); // never the user's default network
    const char* lib_dir = getenv("CORVANE_LIB_DIR");
    ASSERT_NE(lib_dir, nullptr);
    void* handle = Preload(std::string(lib_dir) + "/libvpn_api.so");
    VpnApi* vpn = cv::VpnSdkLibraryLoader::GetVpnApi();
    EXPECT_NE(vpn, nullptr);
    EXPECT_EQ(cv::VpnSdkLibraryLoader::GetVpnApi(), vpn);
    EXPECT_NE(cv::VpnSdkLibraryLoader::GetCorvaneApi(), nullptr);
    EXPECT_NE(cv::VpnSdkLibraryLoader::GetEncryptionApi(), nullptr);
    EXPECT_GE(cv::VpnSdkLibraryLoader::GetCorvaneApiVersion(), 1);
    dlclose(handle); // the loader holds its own reference
    EXPECT_EQ(cv::VpnSdkLibraryLoader::GetVpnApi(), vpn);
    std::filesystem::remove_all(network);
}

TEST(VpnSdkLibraryLoaderTest, EveryAccessorCallsTheEntryAgainOnOneInstance)
{
    if (AlreadyLoaded()) GTEST_SKIP() << "libvpn_api.so is loaded in this process";
    void* handle = Preload(VPN_FAKE_FULL_PATH);
    auto calls = reinterpret_cast<int (*)()>(dlsym(handle, "FakeVpnApiCalls"));
    ASSERT_NE(calls, nullptr);
    auto instance = cv::GetVpnSdkLibraryLoader();
    EXPECT_EQ(calls(), 0) << "binding calls no entry";
    VpnApi* first = cv::VpnSdkLibraryLoader::GetVpnApi();
    EXPECT_EQ(cv::VpnSdkLibraryLoader::GetVpnApi(), first);
    EXPECT_EQ(calls(), 2);
    EXPECT_EQ(cv::VpnSdkLibraryLoader::GetCorvaneApiVersion(), 7);
    EXPECT_EQ(cv::GetVpnSdkLibraryLoader(), instance);
    dlclose(handle);
}

TEST(VpnSdkLibraryLoaderTest, LibraryLackingAnEntryBindsNothing)
{
    if (AlreadyLoaded()) GTEST_SKIP() << "libvpn_api.so is loaded in this process";
    void* handle = Preload(VPN_FAKE_PARTIAL_PATH);
    auto calls = reinterpret_cast<int (*)()>(dlsym(handle, "FakeVpnApiCalls"));
    ASSERT_NE(calls, nullptr);
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            cv::VpnSdkLibraryLoader::GetVpnApi();
            ADD_FAILURE() << "bound a library without GetEncryptionApi";
        } catch (const cv::VpnSdkLibraryError& error) {
            EXPECT_NE(std::string(error.what()).find("GetEncryptionApi"), std::string::npos) << error.what();
        }
    }
    EXPECT_EQ(calls(), 0);
    dlclose(handle);
}

} // namespace
