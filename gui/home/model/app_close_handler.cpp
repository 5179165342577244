/*
 * Runs a close or restart as a chain of questions to the registered listeners. startSequence()
 * hands a copy of the list to askNext(), which calls one listener and continues only from inside
 * its reply, so an answer may come at once or much later. A refusal ends the chain; running out of
 * listeners leads to finish() and the exit action. running_ keeps a second request from starting
 * meanwhile.
 */
#include "home/model/app_close_handler.h"

#include <QString>

#include <algorithm>
#include <memory>

#include "tools/log.h"

namespace cvgui {
namespace {

Logger& logger()
{
    static Logger instance = Log::getByClassName(QStringLiteral("AppCloseHandler"));
    return instance;
}

} // namespace

AppCloseHandler& AppCloseHandler::instance()
{
    static AppCloseHandler handler;
    return handler;
}

void AppCloseHandler::addListener(const void* owner, Listener listener)
{
    // The first registration of an owner stays; an empty listener is refused because calling it
    // would throw.
    if (!listener || hasListener(owner)) return;
    listeners_.push_back({owner, std::move(listener)});
}

void AppCloseHandler::removeListener(const void* owner)
{
    std::erase_if(listeners_, [owner](const Entry& entry) { return entry.owner == owner; });
}

bool AppCloseHandler::hasListener(const void* owner) const
{
    return std::any_of(listeners_.begin(), listeners_.end(),
                       [owner](const Entry& entry) { return entry.owner == owner; });
}

void AppCloseHandler::startSequence(bool restart)
{
    logger().debug(QStringLiteral("[PLATFORM CHANNEL EVENT] Application close"));
    if (running_) {
        logger().debug(QStringLiteral("Skip application close event, because the previous one is still in progress"));
        return;
    }
    running_ = true;
    // The new number makes late replies from an earlier sequence recognisable.
    askNext(listeners_, 0, restart, ++sequence_);
}

void AppCloseHandler::askNext(std::vector<Entry> pending, std::size_t index, bool restart, unsigned sequence)
{
    // A listener removed meanwhile (its editor closed) is no longer asked.
    while (index < pending.size() && !hasListener(pending[index].owner)) ++index;
    if (index == pending.size()) {
        finish(restart);
        return;
    }
    // Copied out first, because the next lambda moves pending away.
    auto listener = pending[index].listener;
    // Shared, so that all copies of the Reply see the same flag.
    auto answered = std::make_shared<bool>(false);
    Reply reply = [this, pending = std::move(pending), index, restart, sequence, answered](bool mayClose) mutable {
        // Only the first answer of the sequence that asked counts.
        if (*answered || sequence != sequence_ || !running_) return;
        *answered = true;
        if (!mayClose) {
            logger().info(QStringLiteral("Application close rejected by listener"));
            running_ = false;
            return;
        }
        askNext(std::move(pending), index + 1, restart, sequence);
    };
    try {
        listener(std::move(reply));
    } catch (...) {
        logger().error(QStringLiteral("Application close listener failed"));
        // A listener that throws counts as a refusal, and its later reply is ignored.
        running_ = false;
    }
}

void AppCloseHandler::finish(bool restart)
{
    logger().debug(QStringLiteral("Make application close (restart=%1)").arg(restart ? "true" : "false"));
    // Cleared before the exit action, which therefore sees isClosing() as false.
    running_ = false;
    if (exitAction_) exitAction_(restart);
}

} // namespace cvgui
