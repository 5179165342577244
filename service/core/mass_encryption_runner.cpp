/*
 * Encrypts or decrypts the stored letters on one long-lived worker thread. The runner's state goes
 * from Idle through Reserved and Running, and through Stopping if cancelled, back to Idle. Launch
 * wakes the thread, which calls the manager's Run; that hands the store to MassEncryptionProcess,
 * which pages through the letters and reports to the callback. A cancel is a shared atomic flag
 * looked at before each letter, so it takes effect between letters. Callers go through TryReserve,
 * manager setup with PrepareRun, SetManager and Launch, in that order.
 */
#include "core/mass_encryption_runner.h"

#include <algorithm>
#include <exception>
#include <stdexcept>

#include "core/logger.h"
#include "letter.pb.h"
#include "store/storage.h"

namespace cv {

namespace {

constexpr const char* kEncryptionLogName = "corvane_encryption";
constexpr uint64_t kPageSize = 100;
constexpr const char* kMandatoryStateKey = "encryption.mandatory_state";
constexpr const char* kProcessedLettersKey = "encryption.stats.successfully_processed_letters";
// A mandatory run stores 1 before its first letter and 2 only after getting through without a
// stop, a failure or a left-out letter. After another kind of end the 1 stays in the store.
constexpr int32_t kMandatoryStarted = 1;
constexpr int32_t kMandatoryCompleted = 2;

} // namespace

// ---- MassEncryptionProcess --------------------------------------------------

MassEncryptionResult MassEncryptionProcess::Run(const std::shared_ptr<Storage>& storage, EncryptionActionType action,
                                                bool mandatory)
{
    // Once the finish is reported the next job may set its own callback.
    const auto callback = callback_;
    // Needs a callback set beforehand; the pointer is used without a check.
    callback->ReportStart();
    MassEncryptionResult result = corvane_api::MASS_ENCRYPTION_FAILED;
    try {
        // A missing store takes the same path as a failure inside the run, so this start report is
        // followed by a finish report too.
        if (!storage) {
            throw std::runtime_error("Mass encryption has no storage");
        }
        result = ProcessLetters(*storage, action, mandatory);
    } catch (const std::exception& e) {
        // The finish report still goes out: its listeners resume what the job's start paused.
        LOG_ERROR("{}", e.what());
        result = corvane_api::MASS_ENCRYPTION_FAILED;
        if (storage) {
            // Letters saved before the failure still get counted. A second failure is only logged,
            // so it can't hold back the finish report.
            try {
                WriteStatistics(*storage);
            } catch (const std::exception& inner) {
                LOG_ERROR("{}", inner.what());
            }
        }
    }
    callback->ReportFinish(result);
    return result;
}

// Stores the count of the latest run, not a sum over runs, as the manager's Run sets it back to
// zero.
void MassEncryptionProcess::WriteStatistics(Storage& storage)
{
    storage.UpdateParameter(kProcessedLettersKey, static_cast<int32_t>(context_->processed));
}

MassEncryptionResult MassEncryptionProcess::ProcessLetters(Storage& storage, EncryptionActionType action,
                                                           bool mandatory)
{
    // Selects the letters that still need the action: those without the flag when encrypting,
    // those with it when decrypting. A saved letter stops matching, so the selection shrinks while
    // the run goes on.
    const bool exclude = action == ENCRYPTION_ACTION_ENCRYPT;
    const uint32_t flag = corvane_api::Encrypted;
    // What the plain letters leave in the store's files is cleared once, at the run's end.
    struct EncryptionRun {
        explicit EncryptionRun(Storage& storage) : storage(storage) { storage.BeginEncryptionRun(); }
        // Runs on each way out once the run has begun, exceptions included, and after the closing
        // statistics are written.
        ~EncryptionRun() { storage.EndEncryptionRun(); }
        Storage& storage;
    } run(storage);
    if (mandatory) {
        storage.UpdateParameter(kMandatoryStateKey, kMandatoryStarted);
    }
    const uint64_t total64 = storage.GetLettersCountByFlags(flag, exclude);
    const auto total = static_cast<uint32_t>(total64);
    uint32_t handled = 0;
    callback_->ReportTotalSteps(total);

    MassEncryptionResult result = corvane_api::MASS_ENCRYPTION_SUCCESS;
    bool stopped = false;
    // Letters the store left out of a page (a body it could not decrypt) keep matching the
    // filter and stay in front of the rest in row order; later pages start behind them.
    uint64_t leftOut = 0;
    // Rounded up: 250 letters give (250 + 99) / 100 = 3 pages. The number is fixed here, so
    // letters added during the run bring no extra pages.
    const uint64_t pages = (total64 + kPageSize - 1) / kPageSize;
    for (uint64_t page = 0; page < pages && !stopped; ++page) {
        const uint64_t matching = storage.GetLettersCountByFlags(flag, exclude);
        // How many letters this page should return. Say 250 match and the first page returns 98 of
        // 100: leftOut becomes 2 and, after 98 saves, 152 still match. The second page then
        // expects min(100, 152 - 2) = 100 and the third min(100, 52 - 2) = 50.
        const uint64_t window = matching > leftOut ? std::min(kPageSize, matching - leftOut) : 0;
        // The offset is leftOut and not a multiple of the page size: saved letters drop out of the
        // filter and the rest move up, so a growing offset would skip letters.
        LetterList letters = storage.GetLettersRangeByFlags(flag, LettersPack{leftOut, kPageSize}, exclude);
        if (letters.size() < window) {
            leftOut += window - letters.size();
        }
        for (auto& letter : letters) {
            // Looked at before the letter is changed, so a cancelled run leaves the letter at hand
            // as it was.
            if (context_->cancelled.load()) {
                result = corvane_api::MASS_ENCRYPTION_CANCELLED;
                stopped = true;
            } else {
                if (action == ENCRYPTION_ACTION_ENCRYPT) {
                    letter->AddFlags(flag);
                } else {
                    letter->RemoveFlags(flag);
                }
                if (storage.SaveLetter(letter, false)) {
                    ++context_->processed;
                } else {
                    result = corvane_api::MASS_ENCRYPTION_FAILED;
                    stopped = true;
                }
            }
            // Counts steps, including the one at which the run stopped, whereas `processed` counts
            // saved letters only.
            ++handled;
            callback_->ReportProgress(handled, total);
            if (stopped) {
                break;
            }
        }
        letters.clear();
    }
    // Left-out letters turn a run that otherwise got through into a failure. Setting `stopped`
    // keeps the mandatory state from being written as completed while such letters remain.
    if (!stopped && leftOut > 0) {
        LOG_ERROR("{} letters could not be loaded for {}", leftOut,
                  action == ENCRYPTION_ACTION_ENCRYPT ? "encryption" : "decryption");
        result = corvane_api::MASS_ENCRYPTION_FAILED;
        stopped = true;
    }
    if (!stopped && mandatory) {
        storage.UpdateParameter(kMandatoryStateKey, kMandatoryCompleted);
    }
    WriteStatistics(storage);
    return result;
}

// ---- MassEncryptionManager --------------------------------------------------

MassEncryptionManager::MassEncryptionManager() : context_(std::make_shared<MassEncryptionContext>()), process_(context_)
{
}

void MassEncryptionManager::SetStorage(std::shared_ptr<Storage> storage)
{
    storage_ = std::move(storage);
}

EncryptionActionType MassEncryptionManager::GetActionType()
{
    return actionType_.load();
}

void MassEncryptionManager::SetActionType(EncryptionActionType action)
{
    actionType_.store(action);
}

void MassEncryptionManager::SetMandatory(bool mandatory)
{
    mandatory_ = mandatory;
}

void MassEncryptionManager::SetCallback(std::shared_ptr<IMassEncryptionCallback> callback)
{
    process_.SetCallback(std::move(callback));
}

MassEncryptionResult MassEncryptionManager::Run()
{
    // Reset here rather than in PrepareRun, because the counter is not atomic and this code runs
    // on the job's thread.
    context_->processed = 0;
    // The job keeps the store only while it runs.
    std::shared_ptr<Storage> storage = std::move(storage_);
    storage_.reset();
    return process_.Run(storage, actionType_.load(), mandatory_);
}

bool MassEncryptionManager::Cancel()
{
    bool expected = false;
    // Only the first cancel after PrepareRun flips the flag and returns true; a repeat finds it
    // set and returns false.
    return context_->cancelled.compare_exchange_strong(expected, true);
}

void MassEncryptionManager::PrepareRun()
{
    context_->cancelled.store(false);
}

// ---- MassEncryptionRunner ---------------------------------------------------

MassEncryptionRunner::MassEncryptionRunner()
{
    // Started in the body, when the mutex and the conditions, which are declared after thread_,
    // already exist.
    thread_ = std::thread([this] { ThreadMain(); });
}

MassEncryptionRunner::~MassEncryptionRunner()
{
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex, so the thread can't check its wait condition, miss the flag and
        // then sleep through the notification.
        stop_ = true;
    }
    condition_.notify_all();
    // Called outside the scope above, since TryCancel locks the same non-recursive mutex. It makes
    // a running job end early, so the join below does not wait for all its letters.
    TryCancel();
    if (thread_.joinable()) {
        thread_.join();
    }
    manager_.reset();
}

bool MassEncryptionRunner::TryReserve()
{
    uint32_t expected = Idle;
    return state_.compare_exchange_strong(expected, Reserved);
}

void MassEncryptionRunner::Release()
{
    {
        std::lock_guard lock(mutex_);
        state_.store(Idle);
    }
    // StopAndWait also waits out a reservation that never became a job, so it has to be woken here
    // too.
    idleCondition_.notify_all();
}

void MassEncryptionRunner::SetManager(std::shared_ptr<IMassEncryptionManager> manager)
{
    std::lock_guard lock(mutex_);
    manager_ = std::move(manager);
}

void MassEncryptionRunner::Launch()
{
    bool launched = false;
    {
        std::lock_guard lock(mutex_);
        uint32_t expected = Reserved;
        // Does nothing unless the runner is Reserved. The change is made under the mutex so that
        // the worker can't miss it between its check and its sleep.
        launched = state_.compare_exchange_strong(expected, Running);
    }
    if (launched) {
        condition_.notify_all();
    }
}

MassEncryptionCancellationResult MassEncryptionRunner::TryCancel()
{
    // The job's end takes the same mutex, so a cancel reaches the job it was meant for or none.
    std::lock_guard lock(mutex_);
    uint32_t expected = Running;
    // A failed exchange leaves the state it found in `expected`, which the branches below tell
    // apart. Idle and Reserved both count as not running.
    if (state_.compare_exchange_strong(expected, Stopping)) {
        LOG_INFO("Stopping encryption thread...");
        if (manager_) {
            manager_->Cancel();
        }
        return corvane_api::MASS_ENCRYPTION_CANCELLATION_SUCCESS;
    }
    if (expected == Stopping) {
        LOG_WARNING("Encryption thread is already being stopped.");
        return corvane_api::MASS_ENCRYPTION_ALREADY_CANCELLED;
    }
    LOG_WARNING("Encryption thread is not running.");
    return corvane_api::MASS_ENCRYPTION_NOT_RUNNING;
}

// Must not be called on the job's own thread, for instance inside a callback report: busy_ stays
// true until that report returns, so the wait would never end.
void MassEncryptionRunner::StopAndWait()
{
    std::unique_lock lock(mutex_);
    uint32_t expected = Running;
    // Repeats TryCancel's steps instead of calling it, because mutex_ is already held here. A job
    // that is Stopping already is only waited for.
    if (state_.compare_exchange_strong(expected, Stopping)) {
        LOG_INFO("Stopping encryption thread...");
        if (manager_) {
            manager_->Cancel();
        }
    }
    // The job's whole turn, not only its marked end: it still holds the store until then.
    idleCondition_.wait(lock, [this] { return state_.load() == Idle && !busy_; });
}

void MassEncryptionRunner::MarkFinished()
{
    {
        std::lock_guard lock(mutex_);
        // Tells ThreadMain that the state no longer belongs to the job whose turn is still ending.
        finished_ = true;
        state_.store(Idle);
    }
    idleCondition_.notify_all();
}

void MassEncryptionRunner::ThreadMain()
{
    LogNameScope scope(kEncryptionLogName);
    for (;;) {
        bool stop = false;
        {
            std::unique_lock lock(mutex_);
            // A job stopped before this thread woke is Stopping already; it still runs (and ends
            // at once as cancelled), or the runner would never return to idle.
            condition_.wait(lock, [this] {
                const uint32_t state = state_.load();
                return state == Running || state == Stopping || stop_;
            });
            stop = stop_;
            busy_ = !stop;
            finished_ = false;
        }
        if (stop) {
            return;
        }
        // Runs without the mutex, which cancels and the job's own MarkFinished need in the
        // meantime.
        PerformEncryption();
        {
            std::lock_guard lock(mutex_);
            // A job that ended without its finish report is ended here.
            if (!finished_) {
                // Skipped for a marked job, because the state may by now be Reserved or Running
                // for the next one, and Idle would lose it. If it is Running, the next wait
                // returns at once, without needing a new notification.
                state_.store(Idle);
            }
            finished_ = false;
            busy_ = false;
        }
        idleCondition_.notify_all();
    }
}

void MassEncryptionRunner::PerformEncryption()
{
    std::shared_ptr<IMassEncryptionManager> manager;
    {
        std::lock_guard lock(mutex_);
        // The copy lets the mutex go during the long run and keeps this manager alive even if
        // SetManager replaces it.
        manager = manager_;
    }
    // An exception leaving the thread's function would end the whole process. Caught here, the job
    // is closed by ThreadMain instead.
    try {
        if (manager) {
            manager->Run();
        }
    } catch (const std::exception& e) {
        LOG_ERROR("{}", e.what());
    } catch (...) {
        LOG_ERROR("{}", "unknown exception");
    }
    LOG_INFO("Encryption thread stopped.");
}

} // namespace cv
