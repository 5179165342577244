// A stand-in for the service core around one transport: it stores what the transport reports, the way
// the service files letters and receipts, and records every event for the tests to wait on.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "core/eventful.h"
#include "core/letter.h"
#include "core/transport.h"
#include "store/storage.h"

namespace cvtest {

// At most one of the two pointers is set, and both stay null when the payload holds neither a
// letter nor a receipt. They are shared with whoever else holds the record, so a later change to
// it shows here too, except for letters recorded through CopyOf.
struct TransportEvent {
    cv::EventType type;
    std::shared_ptr<cv::Letter> letter;
    std::shared_ptr<cv::Receipt> receipt;
};

class StoringCore {
public:
    StoringCore(std::shared_ptr<cv::Storage> storage, uint32_t self) : storage_(std::move(storage)), self_(self) {}
    // The transport keeps a bare pointer to this object as the handler's argument, so the handler
    // must come off before the members go.
    ~StoringCore() { Unsubscribe(); }
    StoringCore(const StoringCore&) = delete;
    StoringCore& operator=(const StoringCore&) = delete;

    void Subscribe(const std::shared_ptr<cv::Transport>& transport)
    {
        // Set before the handler goes in, because FileIncomingLetter needs it to send receipts.
        // The reference is weak, so a test that drops its own pointer really ends the transport.
        transport_ = transport;
        transport->AddEventHandler(this, [](void* self, cv::EventType type, const cv::EntityVariant& payload) {
            static_cast<StoringCore*>(self)->OnEvent(type, payload);
        });
    }

    // Does nothing on a second call or once the transport is gone, so a test may call it and the
    // destructor may call it again.
    void Unsubscribe()
    {
        if (auto transport = transport_.lock()) {
            transport->DelEventHandler(this);
        }
        transport_.reset();
    }

    // When false, NEW_LETTER is recorded as the transport handed it over (a copy) and the letter is
    // stored in the inbox as it came, without a delivery receipt going back. The transport leaves
    // the envelope of a letter nobody stored in the library.
    void SetFileLetters(bool file) { fileLetters_ = file; }

    std::vector<TransportEvent> Events() const
    {
        std::lock_guard lock(mutex_);
        return events_;
    }

    size_t Count(cv::EventType type) const
    {
        std::lock_guard lock(mutex_);
        size_t n = 0;
        for (const auto& e : events_) {
            n += e.type == type ? 1 : 0;
        }
        return n;
    }

    // Keeps the order of arrival, which lets tests pick the first, second or last event of a type
    // by index.
    std::vector<TransportEvent> OfType(cv::EventType type) const
    {
        std::lock_guard lock(mutex_);
        std::vector<TransportEvent> out;
        for (const auto& e : events_) {
            if (e.type == type) {
                out.push_back(e);
            }
        }
        return out;
    }

    bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(60))
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] {
            // The condition may call Count or OfType, which take the same mutex, so it has to run
            // with the lock released: a std::mutex must not be locked twice by one thread.
            lock.unlock();
            const bool ok = done();
            lock.lock();
            return ok;
        });
    }

    // Counts events since this object was made, not since the call, so a test that goes on with
    // the same core passes a running total.
    bool WaitForCount(cv::EventType type, size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(60))
    {
        return WaitFor([&] { return Count(type) >= count; }, timeout);
    }

    uint32_t Self() const { return self_; }

private:
    void OnEvent(cv::EventType type, const cv::EntityVariant& payload)
    {
        TransportEvent event{type, nullptr, nullptr};
        if (const auto* letter = std::get_if<std::shared_ptr<cv::Letter>>(&payload)) {
            event.letter = *letter;
        } else if (const auto* receipt = std::get_if<std::shared_ptr<cv::Receipt>>(&payload)) {
            event.receipt = *receipt;
        }
        // Storing comes before recording, so whoever sees an event through Count or Events looks
        // at the store after the attempt to save it.
        switch (type) {
            case cv::EventType::NEW_LETTER:
                if (event.letter && fileLetters_) {
                    FileIncomingLetter(event.letter);
                } else if (event.letter) {
                    const auto handed = event.letter;
                    // Copied before SetFolderId and SaveLetter touch the original, so the record
                    // shows the letter as it arrived.
                    event.letter = CopyOf(*handed);
                    handed->SetFolderId(storage_->GetRootMailFolderId(corvane_api::INBOX_FOLDER));
                    storage_->SaveLetter(handed, false);
                }
                break;
            case cv::EventType::LETTER_UPDATED: storage_->SaveLetter(event.letter, false); break;
            case cv::EventType::NEW_RECEIPT:
            case cv::EventType::RECEIPT_UPDATED: SaveReceipt(event.receipt); break;
            default: break;
        }
        {
            std::lock_guard lock(mutex_);
            events_.push_back(event);
        }
        changed_.notify_all();
    }

    static std::shared_ptr<cv::Letter> CopyOf(const cv::Letter& letter)
    {
        auto copy = std::make_shared<cv::Letter>(letter);
        // The copy gets receipts of its own, so nothing done later to those of the original
        // reaches the recorded letter.
        std::vector<std::shared_ptr<cv::Receipt>> receipts;
        for (const auto& receipt : letter.GetReceipts()) {
            receipts.push_back(std::make_shared<cv::Receipt>(*receipt));
        }
        copy->SetReceipts(receipts);
        return copy;
    }

    void FileIncomingLetter(const std::shared_ptr<cv::Letter>& letter)
    {
        letter->SetFolderId(storage_->GetRootMailFolderId(corvane_api::INBOX_FOLDER));
        const auto receipts = letter->GetReceipts();
        for (const auto& receipt : receipts) {
            // Only a sent receipt addressed to this node is answered, and only the first one. The
            // answer swaps sender and receiver and carries the name of the envelope it answers.
            if (receipt->GetType() == corvane_api::LETTER_SENT && receipt->GetReceiverId() == self_) {
                letter->AddReceipt(std::make_shared<cv::Receipt>(corvane_api::LETTER_DELIVERED, std::string(),
                                                                 static_cast<int64_t>(std::time(nullptr)), self_,
                                                                 receipt->GetSenderId(), receipt->GetName()));
                break;
            }
        }
        // A letter that was not stored sends no delivery receipt back.
        if (!storage_->SaveLetter(letter, false)) {
            return;
        }
        if (auto transport = transport_.lock()) {
            for (const auto& receipt : letter->GetReceipts()) {
                if (receipt->GetType() == corvane_api::LETTER_DELIVERED) {
                    transport->SendReceipt(receipt);
                }
            }
        }
    }

    void SaveReceipt(const std::shared_ptr<cv::Receipt>& receipt)
    {
        if (!receipt) {
            return;
        }
        // A receipt that does not know its letter is matched by the envelope name it answers.
        // Without a name or a match it is not stored, though OnEvent still records the event.
        if (receipt->GetLetterId() == 0) {
            if (receipt->GetLetterEnvelopeName().empty()) {
                return;
            }
            const uint32_t letterId = storage_->GetLetterIdByReceipt(receipt->GetLetterEnvelopeName());
            if (letterId == 0) {
                return;
            }
            receipt->SetLetterId(letterId);
        }
        storage_->SaveReceipt(receipt);
    }

    std::shared_ptr<cv::Storage> storage_;
    uint32_t self_;
    std::weak_ptr<cv::Transport> transport_;
    // Atomic because a test sets it on its own thread while events may be handled on another.
    std::atomic<bool> fileLetters_{true};
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<TransportEvent> events_;
};

} // namespace cvtest
