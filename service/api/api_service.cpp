#include "api/api_service.h"

#include <atomic>
#include <chrono>
#include <climits>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_set>

#include <grpcpp/grpcpp.h>
#include <grpcpp/health_check_service_interface.h>

#include "api/api_daemon.h"
#include "api/api_events_manager.h"
#include "api_service.grpc.pb.h"
#include "core/file_utils.h"
#include "core/logger.h"

namespace cv {
namespace {

using corvane_api_service::EventReactorManager;

constexpr int kIdleCountdownStart = 900;
constexpr int kNewVersionRepeatTicks = 300;
constexpr auto kWatchdogTick = std::chrono::seconds(1);
constexpr auto kShutdownDeadline = std::chrono::seconds(5);
constexpr std::uint32_t kMaxLetterMessageLen = 100000;

class ApiService final : public corvane_api::CorvaneApiService::CallbackService {
 public:
  ApiService() = default;
  ~ApiService() override {
    if (watchdog_.joinable()) watchdog_.join();
  }

  void StartWatchdog() { watchdog_ = std::thread([this] { WatchdogThread(); }); }
  void RequestStop() { stop_.exchange(true); }

  std::size_t SubscribersCount() { return manager_.GetReactorsCount(); }
  void AnnounceNewVersion() {
    new_version_.store(true);
    manager_.NotifyAll(corvane_api::NEW_VERSION_AVAILABLE, 0);
  }

  grpc::ServerUnaryReactor* FinishCall(grpc::CallbackServerContext* context,
                                       const grpc::Status& status) {
    idle_countdown_.exchange(kIdleCountdownStart);
    grpc::ServerUnaryReactor* reactor = context->DefaultReactor();
    reactor->Finish(status);
    return reactor;
  }

  grpc::ServerUnaryReactor* FinishAborted(grpc::CallbackServerContext* context) {
    return FinishCall(context, grpc::Status(grpc::StatusCode::ABORTED, ""));
  }

  grpc::ServerWriteReactor<corvane_api::Event>* SubscribeToEventsViaFuncCallback(
      grpc::CallbackServerContext* /*context*/,
      const corvane_api::SubscribeToEventsRequest* request) override {
    if (!IsCallAllowed("SubscribeToEventsViaFuncCallback")) return nullptr;
    return manager_.Subscribe(request->handler_ptr());
  }

  grpc::ServerUnaryReactor* UnsubscribeFromEventsViaFuncCallback(
      grpc::CallbackServerContext* context,
      const corvane_api::UnsubscribeFromEventsRequest* request,
      google::protobuf::Empty* /*response*/) override {
    if (!IsCallAllowed("UnsubscribeFromEventsViaFuncCallback")) return FinishAborted(context);
    manager_.Unsubscribe(request->handler_ptr());
    return FinishCall(context, grpc::Status::OK);
  }

  grpc::ServerUnaryReactor* StopCore(grpc::CallbackServerContext* context,
                                     const google::protobuf::Empty* /*request*/,
                                     google::protobuf::Empty* /*response*/) override {
    if (!IsCallAllowed("StopCore")) return FinishAborted(context);
    stop_.exchange(true);
    return FinishCall(context, grpc::Status::OK);
  }

  grpc::ServerUnaryReactor* GetWorkDir(grpc::CallbackServerContext* context,
                                       const google::protobuf::Empty* /*request*/,
                                       corvane_api::WorkDirResponse* response) override {
    if (!IsCallAllowed("GetWorkDir")) return FinishAborted(context);
    response->set_work_dir(GetPlatformWorkDir());
    return FinishCall(context, grpc::Status::OK);
  }

  grpc::ServerUnaryReactor* SetLogLevel(grpc::CallbackServerContext* context,
                                        const corvane_api::SetLogLevelRequest* request,
                                        google::protobuf::Empty* /*response*/) override {
    if (!IsCallAllowed("SetLogLevel")) return FinishAborted(context);
    // Levels above the signed range still mean "every line", not "none".
    const std::uint32_t level = request->log_level();
    cv::SetLogLevel(level > INT32_MAX ? INT32_MAX : static_cast<LogLevel>(level));
    return FinishCall(context, grpc::Status::OK);
  }

  grpc::ServerUnaryReactor* GetMaxLenLetterMessage(
      grpc::CallbackServerContext* context, const corvane_api::LetterMessageLenRequest* /*request*/,
      corvane_api::LetterMessageLenResponse* response) override {
    if (!IsCallAllowed("GetMaxLenLetterMessage")) return FinishAborted(context);
    response->set_max_message_len(kMaxLetterMessageLen);
    return FinishCall(context, grpc::Status::OK);
  }

 private:
  void WatchdogThread();

  EventReactorManager manager_;
  std::thread watchdog_;
  std::atomic<int> idle_countdown_{kIdleCountdownStart};
  std::atomic<bool> stop_{false};
  std::atomic<bool> new_version_{false};
  int repeat_counter_ = 0;  // watchdog thread only
};

std::mutex g_holder_mutex;
std::unique_ptr<ApiService> g_service;
std::unique_ptr<grpc::Server> g_server;

void ApiService::WatchdogThread() {
  while (!stop_.load()) {
    if (NewVersionCheckPending.exchange(false)) NotifyAboutNewVersion();
    if (manager_.GetReactorsCount() == 0 && idle_countdown_.fetch_sub(1) - 1 < 0) break;
    if (new_version_.load() && ++repeat_counter_ >= kNewVersionRepeatTicks) {
      repeat_counter_ = 0;
      if (manager_.GetReactorsCount() > 0) {
        manager_.NotifyAll(corvane_api::NEW_VERSION_AVAILABLE, 0);
      } else {
        stop_.store(true);
      }
    }
    std::this_thread::sleep_for(kWatchdogTick);
  }
  ShutdownApiServer();
}

}  // namespace

void StartApiService(const std::string& address) {
  grpc::EnableDefaultHealthCheckService(true);

  std::unique_lock lock(g_holder_mutex);
  auto builder = std::make_unique<grpc::ServerBuilder>();
  builder->AddListeningPort(address, grpc::InsecureServerCredentials());

  auto service = std::make_unique<ApiService>();
  ApiService* raw_service = service.get();
  raw_service->StartWatchdog();
  g_service = std::move(service);

  builder->RegisterService(raw_service);
  g_server = builder->BuildAndStart();
  if (!g_server) {
    LOG_ERROR("Failed to create gRPC server");
    builder.reset();
    std::unique_ptr<ApiService> failed = std::move(g_service);
    lock.unlock();
    failed->RequestStop();
    failed.reset();  // joins the watchdog, which ends within a tick
    return;
  }
  builder.reset();
  grpc::Server* server = g_server.get();
  lock.unlock();

  LOG_INFO("CV API service has started on socket: {}", address);
  server->Wait();

  std::unique_ptr<grpc::Server> ended_server;
  std::unique_ptr<ApiService> ended_service;
  {
    std::lock_guard guard(g_holder_mutex);
    ended_server = std::move(g_server);
    ended_service = std::move(g_service);
  }
  ended_server.reset();
  ended_service.reset();
  LOG_INFO("CV API service has ended");
}

void ShutdownApiServer() {
  std::lock_guard lock(g_holder_mutex);
  if (g_server) g_server->Shutdown(std::chrono::system_clock::now() + kShutdownDeadline);
}

void HandleNewVersionInstalled() {
  std::lock_guard lock(g_holder_mutex);
  if (!g_service) return;
  if (g_service->SubscribersCount() > 0) {
    g_service->AnnounceNewVersion();
  } else {
    g_service->RequestStop();
  }
}

bool IsCallAllowed(const std::string& name) {
  static const std::unordered_set<std::string> always_allowed = {
      "GetMailFolders", "GetSelfContact", "SubscribeToEventsViaFuncCallback",
      "UnsubscribeFromEventsViaFuncCallback", "StopCore", "GetWorkDir", "SetLogLevel",
      "GetStatus", "GetMaxLenLetterMessage"};
  // The status comes from Core; until the service has one, no status is in
  // the error category.
  const bool error_status = false;
  if (!error_status || always_allowed.count(name) != 0) {
    LOG_VERBOSE("Call '{}' allowed", name);
    return true;
  }
  LOG_ERROR("Call '{}' is not allowed due to error status", name);
  return false;
}

}  // namespace cv
