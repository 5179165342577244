/*
 * Derives one service status from a set of VPN problem flags and reports when it changes. Both
 * update methods change the flags within the scope of a StatusChangedHolder, which compares the
 * status at the scope's start and end. updateLock_ spans the whole update and its report, while
 * flagsLock_ is taken inside it for single accesses, so GetStatus can be called from the callback.
 */
#include "core/status.h"

#include <exception>

#include "core/logger.h"
#include "core/vpn_sdk_library_loader.h"

namespace cv {

const std::vector<CvStatus>& GetStatusPriorityList()
{
    // With flags 2 and 32 both set (34), GetStatus returns VPN_KEYS_ABSENT, as it comes first.
    // UNKNOWN is 0 and can't match the bit test there.
    static const std::vector<CvStatus> list{CvStatus::VPN_KEYS_ABSENT, CvStatus::VPN_STOPPED, CvStatus::GOOD,
                                            CvStatus::UNKNOWN};
    return list;
}

StatusChangedHolder::StatusChangedHolder(std::function<CvStatus()> getter, std::function<void(CvStatus)> callback)
    : getter_(std::move(getter)), callback_(std::move(callback)), status_(getter_().GetValue())
{
}

StatusChangedHolder::~StatusChangedHolder()
{
    const CvStatus now = getter_();
    if (now.GetValue() == status_) return;
    LOG_DEBUG("Status change: {} => {}", status_, now.GetValue());
    // The callback must not throw, since an exception leaving a destructor ends the program.
    if (callback_) callback_(now);
}

CvStatusController::CvStatusController(ChangeCallback callback) : callback_(std::move(callback)) {}

CvStatus CvStatusController::GetStatus() const
{
    uint16_t flags;
    {
        std::lock_guard lock(flagsLock_);
        flags = flags_;
    }
    for (const CvStatus& status : GetStatusPriorityList()) {
        if (status.GetValue() & flags) return status;
    }
    return CvStatus::GOOD;
}

void CvStatusController::SetFlag(uint16_t flag)
{
    std::lock_guard lock(flagsLock_);
    flags_ |= flag;
}

void CvStatusController::ClearFlag(uint16_t flag)
{
    std::lock_guard lock(flagsLock_);
    flags_ &= static_cast<uint16_t>(~flag);
}

void CvStatusController::UpdateVpnStatus()
{
    std::lock_guard update(updateLock_);
    // Declared after the lock and so destroyed before it: the report goes out with updateLock_
    // still held, on the early return too.
    StatusChangedHolder holder([this] { return GetStatus(); }, callback_);

    VpnState state{};
    bool answered = false;
    try {
        VpnApi* api = GetVpnSdkLibraryLoader()->GetVpnApi();
        answered = api != nullptr && api->GetVpnState != nullptr && api->GetVpnState(&state) == 0;
    } catch (const std::exception&) {
        // A library that can't be bound answers nothing; that counts as a failed probe.
        answered = false;
    }

    // Without an answer or without keys both flags are set, whatever vpn_running says.
    if (!answered || state.keys_present == 0) {
        SetFlag(CvStatus::VPN_KEYS_ABSENT);
        SetFlag(CvStatus::VPN_STOPPED);
        return;
    }
    ClearFlag(CvStatus::VPN_KEYS_ABSENT);
    if (state.vpn_running != 0) {
        ClearFlag(CvStatus::VPN_STOPPED);
    } else {
        SetFlag(CvStatus::VPN_STOPPED);
    }
}

void CvStatusController::UpdateByVpnEvent(unsigned int code)
{
    std::lock_guard update(updateLock_);
    StatusChangedHolder holder([this] { return GetStatus(); }, callback_);
    // Each listed code touches one flag: code 2 turns flags 34 into 2, which is reported as
    // VPN_STOPPED. Other codes change nothing.
    switch (code) {
        case 1:
        case 5: SetFlag(CvStatus::VPN_STOPPED); break;
        case 2: ClearFlag(CvStatus::VPN_KEYS_ABSENT); break;
        case 3: SetFlag(CvStatus::VPN_KEYS_ABSENT); break;
        case 4: ClearFlag(CvStatus::VPN_STOPPED); break;
        default: break;
    }
}

} // namespace cv
