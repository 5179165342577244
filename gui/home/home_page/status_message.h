// The status bar's entries: what the service's status means to the user.
#pragma once

#include <QString>

#include "api.pb.h"

namespace cvgui {

class StatusMessage {
public:
    enum Kind { GOOD, CV_API_ERROR, VPN_STOPPED, VPN_KEYS_ABSENT, NEW_VERSION };

    StatusMessage(Kind kind = GOOD) : kind_(kind) {}

    // VPN stopped and keys absent have their own entries; an unreachable
    // service (status 0) gives the library error; everything else is good.
    static StatusMessage valueOf(corvane_api::CorvaneStatus status);

    Kind kind() const { return kind_; }
    // Empty for GOOD: no bar.
    QString text() const;
    bool hasAction() const { return kind_ == NEW_VERSION; }
    // The new version's restart: stops the service and restarts the application.
    void runAction() const;

    bool operator==(const StatusMessage& other) const { return kind_ == other.kind_; }

    static QString text(Kind kind);

private:
    Kind kind_;
};

} // namespace cvgui
