#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace cv {

// The service's status value, one member of the schema's CorvaneStatus enumeration.
class CvStatus {
public:
    static constexpr uint16_t UNKNOWN = 0;
    static constexpr uint16_t GOOD = 1;
    static constexpr uint16_t VPN_STOPPED = 2;
    static constexpr uint16_t VPN_KEYS_ABSENT = 32;

    static constexpr uint16_t TYPE_GOOD_ = 0x01;
    static constexpr uint16_t TYPE_WARNING_ = 0x0E;
    static constexpr uint16_t TYPE_ERROR_ = 0xF0;

    // Categories returned by GetType.
    static constexpr int TYPE_GOOD = 0;
    static constexpr int TYPE_WARNING = 1;
    static constexpr int TYPE_ERROR = 2;
    static constexpr int TYPE_UNKNOWN = 3;

    constexpr CvStatus() = default;
    constexpr CvStatus(uint16_t value) : value_(value) {}

    constexpr uint16_t GetValue() const { return value_; }
    constexpr int GetType() const
    {
        if (value_ & TYPE_GOOD_) return TYPE_GOOD;
        if (value_ & TYPE_WARNING_) return TYPE_WARNING;
        if (value_ & TYPE_ERROR_) return TYPE_ERROR;
        return TYPE_UNKNOWN;
    }

    friend constexpr bool operator==(CvStatus a, CvStatus b) { return a.value_ == b.value_; }

private:
    uint16_t value_ = UNKNOWN;
};

// Statuses in the order in which they win over each other.
const std::vector<CvStatus>& GetStatusPriorityList();

// Reports a change of the derived status when an update's scope ends.
class StatusChangedHolder {
public:
    StatusChangedHolder(std::function<CvStatus()> getter, std::function<void(CvStatus)> callback);
    ~StatusChangedHolder();
    StatusChangedHolder(const StatusChangedHolder&) = delete;
    StatusChangedHolder& operator=(const StatusChangedHolder&) = delete;

private:
    std::function<CvStatus()> getter_;
    std::function<void(CvStatus)> callback_;
    uint16_t status_;
};

// Keeps the VPN problem flags and reports every change of the status derived from them. The
// change callback runs on the updating thread while updates are held back, so it must not
// update this controller itself (reading the status is fine).
class CvStatusController {
public:
    using ChangeCallback = std::function<void(CvStatus)>;

    explicit CvStatusController(ChangeCallback callback);
    CvStatusController(const CvStatusController&) = delete;
    CvStatusController& operator=(const CvStatusController&) = delete;

    CvStatus GetStatus() const;

    // Probes the VPN library and sets the flags from its answer.
    void UpdateVpnStatus();
    // Sets or clears one flag by a VPN event code.
    void UpdateByVpnEvent(unsigned int code);

private:
    void SetFlag(uint16_t flag);
    void ClearFlag(uint16_t flag);

    uint16_t flags_ = 0;
    ChangeCallback callback_;
    mutable std::mutex flagsLock_;
    // Whole updates, their report included, run one at a time, so the reports arrive in the
    // order of the changes and the last one reported is the status in force.
    std::mutex updateLock_;
};

} // namespace cv
