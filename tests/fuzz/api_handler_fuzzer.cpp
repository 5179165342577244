// Any bytes as the request of any unary call, sent over a real channel to the
// service's gRPC server running in this process: every call must be answered
// (with any status) and the server must stay up.
//
// Input: one byte choosing the method (among the unary methods of the service
// definition, less the excluded ones below), then the request bytes as sent on
// the wire.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/stubs/logging.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/api_service.h"
#include "core/mass_encryption_controller.h"
#include "migration/migration_controller.h"
#include "api_service.pb.h"
#include "fuzz_util.h"
#include "vpnsim/network.h"

namespace {

using cv::fuzz::Fail;

// Calls that end the service, stream, or take paths of the client's machine to
// read or write (a fuzzer must not write files anywhere it names).
const std::set<std::string> kExcluded = {
    "SubscribeToEventsViaFuncCallback", "StopCore",   "ExportAttachment",
    "ExportAttachmentToFile",           "CreateAttachment", "StartMigration",
};

constexpr auto kCallDeadline = std::chrono::seconds(20);

struct Server {
    std::vector<std::string> methods;
    std::shared_ptr<grpc::Channel> channel;
    std::unique_ptr<grpc::GenericStub> stub;
    std::thread thread;

    Server() {
        const auto run = cv::fuzz::RunDir::Path();
        const auto net = run / "net";
        if (!cv::vpnsim::CreateNetwork(net.string(),
                                       {{0x0A000001, "One", true, true}, {0x0A000002, "Two", true, true}}, nullptr)) {
            Fail("network");
        }
        ::setenv("CORVANE_VPN_NETWORK", net.c_str(), 1);
        ::setenv("CORVANE_VPN_NODE", "0A000001", 1);

        // Keeps the service definition linked in.
        static const void* volatile definition = &descriptor_table_api_5fservice_2eproto;
        (void)definition;
        const auto* service =
            google::protobuf::DescriptorPool::generated_pool()->FindServiceByName("corvane_api.CorvaneApiService");
        if (service == nullptr) Fail("no service definition");
        for (int i = 0; i < service->method_count(); ++i) {
            const auto* m = service->method(i);
            if (!m->client_streaming() && !m->server_streaming() && kExcluded.count(m->name()) == 0) {
                methods.push_back("/" + service->full_name() + "/" + m->name());
            }
        }

        const std::string address = "unix:" + (run / "api.sock").string();
        thread = std::thread([address] { cv::StartApiService(address); });
        channel = grpc::CreateChannel(address, grpc::InsecureChannelCredentials());
        if (!channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(30))) {
            Fail("server did not start");
        }
        stub = std::make_unique<grpc::GenericStub>(channel);
        // Stopped before the statics the server uses are destroyed: those made
        // on first use later (Core's destructor reaches these) are made now.
        cv::GetMassEncryptionController();
        cv::GetMigrationController();
        std::atexit([] { Get().Stop(); });
    }

    // The way a client ends the service; the server thread then returns.
    void Stop();

    static Server& Get() {
        static Server* server = new Server();
        return *server;
    }
};

grpc::Status Call(Server& server, const std::string& method, const std::string& bytes) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + kCallDeadline);
    grpc::Slice slice(bytes);
    grpc::ByteBuffer request(&slice, 1);
    grpc::ByteBuffer response;
    grpc::CompletionQueue queue;
    auto reader = server.stub->PrepareUnaryCall(&context, method, request, &queue);
    reader->StartCall();
    grpc::Status status;
    reader->Finish(&response, &status, reinterpret_cast<void*>(1));
    void* tag = nullptr;
    bool ok = false;
    if (!queue.Next(&tag, &ok) || !ok) Fail("call not completed: " + method);
    queue.Shutdown();
    while (queue.Next(&tag, &ok)) {
    }
    return status;
}

void Server::Stop() {
    if (Call(*this, "/corvane_api.CorvaneApiService/StopCore", "").ok() && thread.joinable()) {
        thread.join();
    } else {
        thread.detach();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = [] {
        google::protobuf::SetLogHandler([](google::protobuf::LogLevel, const char*, int, const std::string&) {});
        return true;
    }();
    (void)quiet;
    if (size == 0) return 0;
    Server& server = Server::Get();
    const std::string& method = server.methods[data[0] % server.methods.size()];
    const grpc::Status status =
        Call(server, method, std::string(reinterpret_cast<const char*>(data + 1), size - 1));
    // The client's log level is the service's; the run stays quiet.
    cv::SetLogLevel(cv::kLogLevelError - 1);
    if (status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED) Fail("no answer in time: " + method);
    if (status.error_code() == grpc::StatusCode::UNAVAILABLE) Fail("server gone after: " + method);
    return 0;
}
