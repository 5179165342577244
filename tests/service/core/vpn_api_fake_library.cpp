// Stand-in for libvpn_api.so in the loader tests: counts entry calls, and
// built without VPN_FAKE_FULL it lacks GetEncryptionApi (a broken library the
// real one can't imitate).
#include "vpnsim/vpn_api.h"

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
int g_vpn_api_calls = 0;
VpnApi g_vpn_api{};
OrvkCorvaneApi g_corvane_api{};
#ifdef VPN_FAKE_FULL
EncryptionApi g_encryption_api{};
#endif
} // namespace

FAKE_EXPORT VpnApi* GetVpnApi()
{
    ++g_vpn_api_calls;
    return &g_vpn_api;
}
FAKE_EXPORT OrvkCorvaneApi* GetCorvaneApi()
{
    return &g_corvane_api;
}
#ifdef VPN_FAKE_FULL
FAKE_EXPORT EncryptionApi* GetEncryptionApi()
{
    return &g_encryption_api;
}
#endif
FAKE_EXPORT int32_t GetCorvaneApiVersion()
{
    return 7;
}
FAKE_EXPORT int FakeVpnApiCalls()
{
    return g_vpn_api_calls;
}
