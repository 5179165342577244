/*
 * Ends a bus's dispatcher thread by setting its stop flag, waking it and joining it, and logs
 * exceptions thrown by handlers.
 */
#include "core/eventful.h"

#include "core/logger.h"

namespace cv {

void StopWorker(WorkerBlock& worker)
{
    {
        std::lock_guard lock(worker.mutex);
        worker.stop = true;
    }
    worker.condition.notify_all();
    if (worker.thread.joinable()) {
        worker.thread.join();
    }
}

void LogEventHandlerFailure(EventType type, const char* what)
{
    LOG_ERROR("Event handler failed on event {}: {}", static_cast<int>(type), what);
}

} // namespace cv
