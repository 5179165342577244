#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <grpcpp/grpcpp.h>

namespace corvane_bridge {

inline constexpr const char* kServicePathPrefix = "/corvane_api.CorvaneApiService/";

struct Timeouts {
    std::atomic<std::uint32_t> call_ms{60'000};
    std::atomic<std::uint32_t> start_ms{15'000};
};
Timeouts& GetTimeouts();

// Where the service listens: CORVANE_SERVICE_ADDRESS when set, else a unix
// socket in a private per-user directory; lock_path (empty with an explicit
// address) serialises starting the service among processes.
struct Endpoint {
    std::string address;
    std::string lock_path;
};
std::optional<Endpoint> ResolveEndpoint();

// A channel with short reconnect back-off and its own connections, so that a
// service that comes back is found within a second.
std::shared_ptr<grpc::Channel> MakeChannel(const std::string& address);

// One unary call of raw message bytes; never waits past `timeout`.
grpc::Status UnaryCall(const std::shared_ptr<grpc::Channel>& channel, const std::string& path, std::string_view request,
                       std::string* response, std::chrono::milliseconds timeout);

// The link to the service shared by every call of the process.
class ServiceLink {
public:
    static ServiceLink& Instance();

    // A channel to a service that answers its health check. When nothing
    // answers at the address and `may_start`, starts corvane_service from the
    // bridge's own directory and waits (bounded) until it serves. nullptr on failure.
    // `address`, when given, receives the address the channel leads to.
    std::shared_ptr<grpc::Channel> Connect(bool may_start, std::string* address = nullptr);

    // Lets go of the connection to a service that is stopping, so that it need
    // not wait for us to notice before it can end.
    void Forget();

    // The channel of the current address, without probing or starting anything.
    std::shared_ptr<grpc::Channel> CurrentChannel(std::string* address = nullptr);

private:
    std::shared_ptr<grpc::Channel> ChannelFor(const std::string& address); // mutex_ held

    std::mutex mutex_;
    std::string address_;
    std::shared_ptr<grpc::Channel> channel_;
};

} // namespace corvane_bridge
