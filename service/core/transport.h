#pragma once

#include <memory>
#include <vector>

#include "core/eventful.h"
#include "core/letter.h"

namespace cv {

// Carries letters and receipts between this node and the other nodes of the VPN. Handlers of its bus
// receive NEW_LETTER, NEW_RECEIPT, LETTER_UPDATED and RECEIPT_UPDATED with the record concerned.
class Transport : public IEventConsumer<EntityVariant> {
public:
    ~Transport() override = default;

    void AddEventHandler(void* subscriber, EventHandler<EntityVariant> handler) override = 0;
    void DelEventHandler(void* subscriber) override = 0;

    virtual void SendLetter(std::shared_ptr<Letter> letter) = 0;
    virtual std::vector<std::shared_ptr<Letter>> GetNewIncomingLetters() = 0;
    virtual void SendReceipt(std::shared_ptr<Receipt> receipt) = 0;
    virtual std::vector<std::shared_ptr<Receipt>> GetNewIncomingReceipts() = 0;
    virtual void Pause() = 0;
    virtual void Resume() = 0;
};

} // namespace cv
