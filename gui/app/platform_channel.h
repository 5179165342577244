// The channel between the GUI and the window that hosts it: calls named
// domain.method go to the subscribers of their domain, and the GUI's own
// calls go to the host.
#pragma once

#include <QList>
#include <QString>
#include <QVariant>

#include <functional>
#include <map>
#include <vector>

namespace cvgui {

class PlatformChannelSubscriber {
public:
    virtual ~PlatformChannelSubscriber() = default;
    virtual QString domain() const = 0;
    virtual void handleMethod(const QString& method, const QVariantList& arguments) = 0;
};

// The answer of a call: a value, or the error text of a failed call.
struct ChannelReply {
    bool ok = true;
    QVariant value;
    QString error;
};

class PlatformChannel {
public:
    static constexpr const char* kName = "cvChannel";
    using ReplyCallback = std::function<void(const ChannelReply&)>;
    // The host's side: answers each call of the GUI once.
    using Host = std::function<void(const QString& call, const QVariantList& arguments, ReplyCallback reply)>;

    static PlatformChannel& instance();

    void registerSubscriber(PlatformChannelSubscriber* subscriber);
    void unRegister(PlatformChannelSubscriber* subscriber);
    bool isRegistered(const PlatformChannelSubscriber* subscriber) const;

    // A call from the host.
    ChannelReply handleIncoming(const QString& call, const QVariantList& arguments = {});
    // A call to the host; the reply comes through done.
    void invoke(const QString& domain, const QString& method, const QVariantList& arguments, ReplyCallback done);

    void setHost(Host host) { host_ = std::move(host); }

private:
    PlatformChannel() = default;

    // Domains in insertion order of their subscribers.
    std::map<QString, std::vector<PlatformChannelSubscriber*>> subscribers_;
    Host host_;
};

} // namespace cvgui
