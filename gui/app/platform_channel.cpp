/*
 * Routes calls both ways between the GUI and its host. Incoming calls are split into domain and
 * method and handed to the subscribers of that domain; outgoing ones are joined into the same form
 * and given to the host function. Subscribers are kept as plain pointers that the channel does not
 * own, so each must unregister before it is destroyed.
 */
#include "app/platform_channel.h"

#include <algorithm>

#include "tools/log.h"

namespace cvgui {
namespace {

Logger& logger()
{
    static Logger instance = Log::getByClassName(QStringLiteral("PlatformChannel"));
    return instance;
}

} // namespace

PlatformChannel& PlatformChannel::instance()
{
    static PlatformChannel channel;
    return channel;
}

void PlatformChannel::registerSubscriber(PlatformChannelSubscriber* subscriber)
{
    auto& set = subscribers_[subscriber->domain()];
    // Registering twice keeps one entry, so a subscriber gets each call once.
    if (std::find(set.begin(), set.end(), subscriber) == set.end()) set.push_back(subscriber);
}

void PlatformChannel::unRegister(PlatformChannelSubscriber* subscriber)
{
    const auto it = subscribers_.find(subscriber->domain());
    if (it == subscribers_.end()) return;
    std::erase(it->second, subscriber);
    // Dropping the empty domain keeps the lookup in handleIncoming a plain test for subscribers.
    if (it->second.empty()) subscribers_.erase(it);
}

bool PlatformChannel::isRegistered(const PlatformChannelSubscriber* subscriber) const
{
    // Compares addresses only and never follows the pointer, so it can be asked about a subscriber
    // that has already been destroyed.
    for (const auto& [domain, set] : subscribers_) {
        if (std::find(set.begin(), set.end(), subscriber) != set.end()) return true;
    }
    return false;
}

ChannelReply PlatformChannel::handleIncoming(const QString& call, const QVariantList& arguments)
{
    const QStringList parts = call.split(QLatin1Char('.'));
    // "window.close" gives two parts and passes; "close" gives one and "a.b.c" three, and both are
    // answered with the error.
    if (parts.size() != 2) {
        const QString error = QStringLiteral("Method \"%1\" parsing error. Should be: \"domain.method\"").arg(call);
        logger().error(error);
        return ChannelReply{false, {}, error};
    }
    const auto it = subscribers_.find(parts[0]);
    // A default reply has ok set to true, so a call to a domain nobody listens to counts as a
    // success with no value.
    if (it == subscribers_.end()) return {};
    // A subscriber may leave the channel while handling the call.
    const std::vector<PlatformChannelSubscriber*> snapshot = it->second;
    for (PlatformChannelSubscriber* subscriber : snapshot) {
        // Checked again before each call, because an earlier subscriber in the snapshot may have
        // removed or destroyed this one.
        if (isRegistered(subscriber)) subscriber->handleMethod(parts[1], arguments);
    }
    return {};
}

void PlatformChannel::invoke(const QString& domain, const QString& method, const QVariantList& arguments,
                             ReplyCallback done)
{
    const QString call = domain + QLatin1Char('.') + method;
    logger().info(QStringLiteral("invokeMethod: ") + call);
    // Without a host the failure is reported through done before invoke returns, so callers must
    // be ready for an immediate reply.
    if (!host_) {
        if (done) done(ChannelReply{false, {}, QStringLiteral("No host window for ") + call});
        return;
    }
    host_(call, arguments, std::move(done));
}

} // namespace cvgui
