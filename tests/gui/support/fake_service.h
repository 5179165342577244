// FakeService: the bridge's entries answered inside the test process, so the
// GUI's whole call path (buffers, wire bytes, event port) runs for real while
// each service method is a handler written with the message classes.
//
//   cvtest::FakeService fake;                 // corvaneApi() now calls it
//   fake.on("GetLetters", [](const corvane_api::GetLettersRequest& request) {
//     corvane_api::LetterList list;           // return a message: answered
//     list.add_items()->set_id(7);
//     return list;                            // std::nullopt: a failed call
//   });
//   fake.on("GetWorkDir", [] { corvane_api::WorkDirResponse r; r.set_work_dir("/w"); return r; });
//   fake.on("SaveLetter", [](const corvane_api::Letter&) { return true; });  // request only
//   fake.fail("GetStatus");                   // the bridge answers 0
//   cvgui::corvaneApi().getLetters(3, 0, 30);
//   fake.calls();                             // every call with its request bytes
//   fake.lastRequest<corvane_api::GetLettersRequest>("GetLetters");
//   fake.emitEvent(5, 0);                     // posted to the GUI thread
//   fake.waitForDeliveries(1);                // runs the loop until delivered
//
// A method without a handler fails, as the bridge does for an unknown one.
// Calls and events must come from the GUI thread except emitEvent, which may
// come from any thread.
#pragma once

#include <google/protobuf/message_lite.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <type_traits>
#include <vector>

#include "api/corvane_api.h"
#include "api/corvane_api_native.h"

namespace cvtest {

namespace detail {
template <typename F>
struct CallableTraits : CallableTraits<decltype(&F::operator())> {
};
template <typename C, typename R, typename... A>
struct CallableTraits<R (C::*)(A...) const> {
    using Result = R;
    using Args = std::tuple<std::decay_t<A>...>;
    static constexpr std::size_t arity = sizeof...(A);
};
template <typename T>
struct IsOptional : std::false_type {
};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {
};
} // namespace detail

class FakeService {
public:
    struct Call {
        std::string method;
        std::optional<std::string> request; // nullopt: no request bytes were sent
        bool wantedResponse = false;

        template <typename T>
        T requestAs() const
        {
            T message;
            if (request) message.ParseFromString(*request);
            return message;
        }
    };

    // What a handler answers: the bridge's result and the response bytes.
    struct Answer {
        std::uint8_t result = 1;
        std::string bytes;
        std::optional<std::uint64_t> reportedLength; // a length that differs from the bytes
    };
    using RawHandler = std::function<Answer(const Call&)>;

    // Installs itself as the binding of corvaneApi() while it lives. With
    // `startEvents`, event delivery is registered at once, as when any model
    // already subscribed.
    explicit FakeService(bool startEvents = true);
    ~FakeService();
    FakeService(const FakeService&) = delete;
    FakeService& operator=(const FakeService&) = delete;

    cvgui::CorvaneApiNative& native() { return *native_; }

    void onRaw(const std::string& method, RawHandler handler);
    // handler: () or (const Request&) returning a message (answered),
    // std::optional<message> (nullopt fails), bool (no response; false fails)
    // or nothing (succeeds with no response).
    template <typename F>
    void on(const std::string& method, F handler);
    // Always answers this message.
    template <typename Response>
    void answer(const std::string& method, const Response& response)
    {
        const std::string bytes = response.SerializeAsString();
        onRaw(method, [bytes](const Call&) { return Answer{1, bytes, std::nullopt}; });
    }
    // Succeeds with no response bytes.
    void succeed(const std::string& method);
    // The bridge answers 0.
    void fail(const std::string& method);
    // Removes every handler.
    void clearHandlers();

    std::vector<Call> calls() const;
    std::vector<std::string> methods() const;
    std::size_t count(const std::string& method) const;
    void clearCalls();
    template <typename T>
    T lastRequest(const std::string& method) const
    {
        for (auto it = calls_.rbegin(); it != calls_.rend(); ++it) {
            if (it->method == method) return it->requestAs<T>();
        }
        return T();
    }

    // The bridge's side of event delivery.
    bool eventsInited() const;
    bool eventsSubscribed() const;
    std::int64_t subscribedPort() const;
    std::int64_t subscribedHandlerId() const;
    // Makes the next corvane_events_init / corvane_events_subscribe fail.
    void failEventsInit(bool fail);
    void failEventsSubscribe(bool fail);
    // Posts one event through the registered port; false when nothing is
    // registered or the port refused. Any thread.
    bool emitEvent(int eventType, int value);
    // Runs the GUI loop until `count` events emitted by this fake in all were
    // executed.
    bool waitForDeliveries(std::size_t count, int timeoutMs = 5000);
    std::size_t executed() const;

    // The entries, as a stand-in library hands them out.
    static std::uint8_t entryCall(const char* method, std::uint64_t requestLength, const std::uint8_t* request,
                                  std::uint64_t* responseLength, std::uint8_t** response);

private:
    template <typename Message>
    static Answer Encode(const Message& message)
    {
        return Answer{1, message.SerializeAsString(), std::nullopt};
    }
    template <typename R>
    static Answer ToAnswer(R&& result)
    {
        using Result = std::decay_t<R>;
        if constexpr (std::is_same_v<Result, bool>) {
            return Answer{static_cast<std::uint8_t>(result ? 1 : 0), {}, std::nullopt};
        } else if constexpr (detail::IsOptional<Result>::value) {
            return result ? Encode(*result) : Answer{0, {}, std::nullopt};
        } else {
            return Encode(result);
        }
    }

    std::unique_ptr<cvgui::CorvaneApiNative> native_;
    std::unique_ptr<cvgui::ScopedNativeOverride> override_;
    std::map<std::string, RawHandler> handlers_;
    std::vector<Call> calls_;
    std::size_t executedBefore_ = 0;
};

template <typename F>
void FakeService::on(const std::string& method, F handler)
{
    using Traits = detail::CallableTraits<F>;
    if constexpr (Traits::arity == 0) {
        onRaw(method, [handler](const Call&) {
            if constexpr (std::is_void_v<typename Traits::Result>) {
                handler();
                return Answer{1, {}, std::nullopt};
            } else {
                return ToAnswer(handler());
            }
        });
    } else {
        using Request = std::tuple_element_t<0, typename Traits::Args>;
        onRaw(method, [handler](const Call& call) {
            if constexpr (std::is_void_v<typename Traits::Result>) {
                handler(call.requestAs<Request>());
                return Answer{1, {}, std::nullopt};
            } else {
                return ToAnswer(handler(call.requestAs<Request>()));
            }
        });
    }
}

// Contacts as the service answers them: the list (ids and names) and one contact.
inline corvane_api::ContactList contactList(const std::vector<std::pair<quint32, std::string>>& items)
{
    corvane_api::ContactList list;
    for (const auto& [id, name] : items) {
        auto* c = list.add_items();
        c->set_id(id);
        c->set_name(name);
    }
    return list;
}

inline corvane_api::Contact contact(quint32 id, const std::string& name)
{
    corvane_api::Contact c;
    c.set_id(id);
    c.set_name(name);
    return c;
}

} // namespace cvtest
