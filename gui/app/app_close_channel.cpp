/*
 * Links the close handler to the platform channel. An incoming "close" starts the handler's
 * sequence, which comes back through the exit action set here; that action either ends at once or
 * first asks the host for a restart and ends when the host agrees.
 */
#include "app/app_close_channel.h"

#include "home/model/app_close_handler.h"
#include "tools/log.h"

namespace cvgui {
namespace {

Logger& logger()
{
    static Logger instance = Log::getByClassName(QStringLiteral("AppCloseHandler"));
    return instance;
}

} // namespace

AppCloseChannel::AppCloseChannel(std::function<void()> quit) : quit_(std::move(quit))
{
    PlatformChannel::instance().registerSubscriber(this);
    // The action captures this, so the destructor has to clear it before the object goes.
    AppCloseHandler::instance().setExitAction([this](bool restart) { exit(restart); });
}

AppCloseChannel::~AppCloseChannel()
{
    AppCloseHandler::instance().setExitAction({});
    PlatformChannel::instance().unRegister(this);
}

void AppCloseChannel::handleMethod(const QString& method, const QVariantList&)
{
    // Other method names of the domain are ignored without an error.
    if (method == QStringLiteral("close")) AppCloseHandler::instance().close();
}

void AppCloseChannel::exit(bool restart)
{
    if (!restart) {
        end();
        return;
    }
    // The reply callback also captures this, so the channel object must still exist when the host
    // answers.
    PlatformChannel::instance().invoke(QStringLiteral("window"), QStringLiteral("restart"), {},
                                       [this](const ChannelReply& reply) {
                                           if (!reply.ok) {
                                               // The application stays open.
                                               logger().error(QStringLiteral("Restart failed: ") + reply.error);
                                               return;
                                           }
                                           logger().debug(QStringLiteral("Restart result: ") + reply.value.toString());
                                           end();
                                       });
}

void AppCloseChannel::end()
{
    // Leaves the channel before quitting, so later window calls no longer reach this object. The
    // destructor unregisters again, which is harmless because unRegister accepts an absent
    // subscriber.
    PlatformChannel::instance().unRegister(this);
    if (quit_) quit_();
}

} // namespace cvgui
