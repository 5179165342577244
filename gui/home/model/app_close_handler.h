// The application's close and restart: every registered listener (an open
// editor, say) may refuse, asked one after the other without blocking the
// event loop; only when all agree does the application end.
#pragma once

#include <functional>
#include <utility>
#include <vector>

namespace cvgui {

class AppCloseHandler {
public:
    // A listener answers once, possibly later (after a question to the user):
    // true lets the application close.
    using Reply = std::function<void(bool mayClose)>;
    using Listener = std::function<void(Reply reply)>;
    // Ends the application (restart: start it again once it has ended).
    using ExitAction = std::function<void(bool restart)>;

    static AppCloseHandler& instance();

    // One listener per owner, in the order of registration.
    void addListener(const void* owner, Listener listener);
    void removeListener(const void* owner);
    bool hasListener(const void* owner) const;

    void close() { startSequence(false); }
    void restart() { startSequence(true); }
    bool isClosing() const { return running_; }

    void setExitAction(ExitAction action) { exitAction_ = std::move(action); }

private:
    struct Entry {
        const void* owner;
        Listener listener;
    };

    void startSequence(bool restart);
    void askNext(std::vector<Entry> pending, std::size_t index, bool restart, unsigned sequence);
    void finish(bool restart);

    std::vector<Entry> listeners_;
    ExitAction exitAction_;
    bool running_ = false;
    unsigned sequence_ = 0;
};

} // namespace cvgui
