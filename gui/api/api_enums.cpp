/*
 * Translates the GUI's log level numbers into the service's, which are ordered differently: 0
 * gives LL_VERBOSE (4), and a number without a case gives LL_DEBUG.
 */
#include "api/api_enums.h"

namespace cvgui {

CoreLogLevel mappingLogLevel(int guiLevel)
{
    switch (guiLevel) {
        case 0: return CoreLogLevel::LL_VERBOSE;
        case 1: return CoreLogLevel::LL_DEBUG;
        case 2: return CoreLogLevel::LL_INFO;
        case 3: return CoreLogLevel::LL_WARNING;
        case 4: return CoreLogLevel::LL_ERROR;
        case 5: return CoreLogLevel::LL_DEEP;
        case 6: return CoreLogLevel::LL_DETAIL;
        default: return CoreLogLevel::LL_DEBUG;
    }
}

} // namespace cvgui
