// The close handler's place on the platform channel: "window.close" from
// the host starts the close sequence; once every listener agreed, the
// handler asks the host for a restart when wanted and then ends the
// application.
#pragma once

#include <functional>

#include "app/platform_channel.h"

namespace cvgui {

class AppCloseChannel : public PlatformChannelSubscriber {
public:
    // quit: the toolkit's request to end the application.
    explicit AppCloseChannel(std::function<void()> quit);
    ~AppCloseChannel() override;
    AppCloseChannel(const AppCloseChannel&) = delete;
    AppCloseChannel& operator=(const AppCloseChannel&) = delete;

    QString domain() const override { return QStringLiteral("window"); }
    void handleMethod(const QString& method, const QVariantList& arguments) override;

private:
    void exit(bool restart);
    void end();

    std::function<void()> quit_;
};

} // namespace cvgui
