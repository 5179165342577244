// The status bar's entry, following the service's status events.
#pragma once

#include <QObject>

#include "home/home_page/status_message.h"

namespace cvgui {

class HomePageStatusModel : public QObject {
    Q_OBJECT
public:
    // Asks the service for its status, then follows its events.
    explicit HomePageStatusModel(QObject* parent = nullptr);
    ~HomePageStatusModel() override;

    const StatusMessage& statusMessage() const { return message_; }
    void setStatusMessage(StatusMessage message);

signals:
    void changed();

private:
    void onEvent(int eventType, int value);

    StatusMessage message_;
};

} // namespace cvgui
