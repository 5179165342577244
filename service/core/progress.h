#pragma once

#include <atomic>
#include <cstdint>

namespace cv {

// Progress records: written by one thread, read by others while they change. Each field is
// atomic on its own; a reader may briefly see fields of two different moments.
class MassEncryptionProcessInfo {
public:
    MassEncryptionProcessInfo() = default;

    void Reset()
    {
        totalSteps_.exchange(1);
        completedSteps_.exchange(0);
    }
    uint32_t GetTotalSteps() const { return totalSteps_.load(); }
    void SetTotalSteps(uint32_t steps) { totalSteps_.exchange(steps); }
    uint32_t GetCompletedSteps() const { return completedSteps_.load(); }
    void SetCompletedSteps(uint32_t steps) { completedSteps_.exchange(steps); }

private:
    std::atomic<uint32_t> totalSteps_{1};
    std::atomic<uint32_t> completedSteps_{0};
};

class MigrationStageInfo {
public:
    static constexpr int32_t kNoStage = -1;

    MigrationStageInfo() = default;

    void Reset() { StartStage(kNoStage); }
    void StartStage(int32_t tag)
    {
        stageTag_.exchange(tag);
        totalSteps_.exchange(1);
        completedSteps_.exchange(0);
    }
    int32_t GetStageTag() const { return stageTag_.load(); }
    uint32_t GetTotalSteps() const { return totalSteps_.load(); }
    void SetTotalSteps(uint32_t steps) { totalSteps_.exchange(steps); }
    uint32_t GetCompletedSteps() const { return completedSteps_.load(); }
    void SetCompletedSteps(uint32_t steps) { completedSteps_.exchange(steps); }

private:
    std::atomic<int32_t> stageTag_{kNoStage};
    std::atomic<uint32_t> totalSteps_{1};
    std::atomic<uint32_t> completedSteps_{0};
};

} // namespace cv
