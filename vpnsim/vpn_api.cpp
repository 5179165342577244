#include "vpnsim/vpn_api.h"

extern "C" int32_t GetCorvaneApiVersion() { return 1; }
