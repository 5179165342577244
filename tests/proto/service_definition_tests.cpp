// The service's method table: names, order (which is the registration
// index), request and response types, streaming kind and call paths.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/server_callback_handlers.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api_service.grpc.pb.h"
#include "api_service.pb.h"

namespace {

// One expected row of the service, with fully qualified protobuf type names as the descriptor
// reports them. The rows serve twice: the descriptor test compares them with the generated service
// definition, and the fixture tests turn their names into call paths for a real in-process server
// whose handlers answer with their own index. A row's position in the table is therefore part of
// the expectation, just like its strings.
struct MethodRow {
    const char* name;
    const char* request;
    const char* response;
};

// Zero-based position of the one server-streaming row, SubscribeToEventsViaFuncCallback. The
// descriptor test, the handler setup and the unary loop all branch on it, so it must change
// whenever a row is added or removed ahead of that entry.
constexpr int kStreamingIndex = 39;

const std::vector<MethodRow>& Methods()
{
    // Built once on first use and kept for the life of the program, so the returned reference
    // stays valid across tests. Inserting a row in the middle shifts each later index, which also
    // affects kStreamingIndex and the literal indices in the stub test below.
    static const std::vector<MethodRow> rows = {
        {"GetMailFolders", "google.protobuf.Empty", "corvane_api.MailFolderList"},
        {"GetMailFoldersTypeForCreateFolder", "google.protobuf.Empty", "corvane_api.MailFolderTypeList"},
        {"CreateMailFolder", "corvane_api.CreateMailFolderRequest", "corvane_api.CreateMailFolderResponse"},
        {"RemoveMailFolder", "corvane_api.GetByIdRequest", "corvane_api.RemoveMailFolderResponse"},
        {"RenameMailFolder", "corvane_api.RenameMailFolderRequest", "corvane_api.RenameMailFolderResponse"},
        {"GetMailFolderPredefinedType", "corvane_api.MailFolderPredefinedTypeRequest",
         "corvane_api.MailFolderPredefinedTypeResponse"},
        {"ClearMailFolder", "corvane_api.GetByIdRequest", "corvane_api.ClearMailFolderResponse"},
        {"MoveMailFolder", "corvane_api.MoveMailFolderRequest", "corvane_api.MoveMailFolderResponse"},
        {"GetMailFoldersTypeForMoveFolder", "corvane_api.GetByIdRequest", "corvane_api.MailFolderTypeList"},
        {"GetUserDefinedMailFoldersCount", "google.protobuf.Empty", "corvane_api.MailFolderCountResponse"},
        {"GetLetters", "corvane_api.GetLettersRequest", "corvane_api.LetterList"},
        {"GetLettersCount", "corvane_api.LettersFilterRequest", "corvane_api.LettersCountResponse"},
        {"GetAllLettersCount", "google.protobuf.Empty", "corvane_api.LettersCountResponse"},
        {"GetLetterFlags", "corvane_api.GetByIdRequest", "corvane_api.LetterFlagsResponse"},
        {"GetLetter", "corvane_api.GetByIdRequest", "corvane_api.Letter"},
        {"SaveLetter", "corvane_api.Letter", "google.protobuf.Empty"},
        {"SendLetter", "corvane_api.Letter", "google.protobuf.Empty"},
        {"RemoveLetter", "corvane_api.GetByIdRequest", "google.protobuf.Empty"},
        {"GetMailFoldersTypeForMoveLetters", "corvane_api.GetByIdRequest", "corvane_api.MailFolderTypeList"},
        {"GetMailFoldersTypeForMoveLetterWithCheckType", "corvane_api.MailFoldersTypeForMoveLetterRequest",
         "corvane_api.MailFolderTypeList"},
        {"MoveLetterToMailFolder", "corvane_api.MoveLetterToMailFolderRequest", "google.protobuf.Empty"},
        {"MoveLetterToMailFolderAndHandleResponse", "corvane_api.MoveLetterToMailFolderRequest",
         "corvane_api.MoveItemResponse"},
        {"MoveAllLettersToMailFolder", "corvane_api.MoveAllLettersToMailFolderRequest", "corvane_api.MoveItemResponse"},
        {"MoveSelectedLettersToMailFolder", "corvane_api.MoveSelectedLettersToMailFolderRequest",
         "corvane_api.MoveItemResponse"},
        {"MarkLetterAsRead", "corvane_api.MarkLetterAsReadRequest", "google.protobuf.Empty"},
        {"GetLetterReceipts", "corvane_api.GetByIdRequest", "corvane_api.ReceiptList"},
        {"GetReceipt", "corvane_api.GetByIdRequest", "corvane_api.Receipt"},
        {"GetContacts", "google.protobuf.Empty", "corvane_api.ContactList"},
        {"GetContact", "corvane_api.GetByIdRequest", "corvane_api.Contact"},
        {"GetSelfContact", "google.protobuf.Empty", "corvane_api.Contact"},
        {"GetLetterAttachments", "corvane_api.GetByIdRequest", "corvane_api.AttachmentList"},
        {"DuplicateLetterAttachments", "corvane_api.GetByIdRequest", "corvane_api.AttachmentList"},
        {"GetAttachment", "corvane_api.GetByIdRequest", "corvane_api.Attachment"},
        {"CreateAttachment", "corvane_api.CreateAttachmentRequest", "corvane_api.Attachment"},
        {"RemoveAttachment", "corvane_api.GetByIdRequest", "google.protobuf.Empty"},
        {"ExportAttachment", "corvane_api.ExportAttachmentRequest", "google.protobuf.Empty"},
        {"ExportAttachmentToFile", "corvane_api.ExportAttachmentRequest", "google.protobuf.Empty"},
        {"GetParameterValue", "corvane_api.ParameterValueRequest", "corvane_api.ParameterValueResponse"},
        {"UpdateParameterValue", "corvane_api.UpdateParameterValueRequest", "google.protobuf.Empty"},
        {"SubscribeToEventsViaFuncCallback", "corvane_api.SubscribeToEventsRequest", "corvane_api.Event"},
        {"UnsubscribeFromEventsViaFuncCallback", "corvane_api.UnsubscribeFromEventsRequest", "google.protobuf.Empty"},
        {"StopCore", "google.protobuf.Empty", "google.protobuf.Empty"},
        {"GetWorkDir", "google.protobuf.Empty", "corvane_api.WorkDirResponse"},
        {"SetLogLevel", "corvane_api.SetLogLevelRequest", "google.protobuf.Empty"},
        {"GetStatus", "google.protobuf.Empty", "corvane_api.CorvaneStatusResponse"},
        {"GetMaxLenLetterMessage", "corvane_api.LetterMessageLenRequest", "corvane_api.LetterMessageLenResponse"},
        {"GetMigrationProcessState", "google.protobuf.Empty", "corvane_api.MigrationProcessStateResponse"},
        {"GetMigrationStageInfo", "google.protobuf.Empty", "corvane_api.MigrationStageInfoResponse"},
        {"GetMigrationStatistics", "google.protobuf.Empty", "corvane_api.MigrationStatisticsResponse"},
        {"StartMigration", "corvane_api.StartMigrationRequest", "corvane_api.StartMigrationResponse"},
        {"StopMigration", "google.protobuf.Empty", "corvane_api.StopMigrationResponse"},
        {"EncryptLetter", "corvane_api.EncryptLetterRequest", "google.protobuf.Empty"},
        {"DecryptLetter", "corvane_api.DecryptLetterRequest", "google.protobuf.Empty"},
        {"GetMassEncryptionProcessState", "google.protobuf.Empty", "corvane_api.MassEncryptionProcessStateResponse"},
        {"GetMassEncryptionProcessInfo", "google.protobuf.Empty", "corvane_api.MassEncryptionProcessInfoResponse"},
        {"GetMassEncryptionStatistics", "google.protobuf.Empty", "corvane_api.MassEncryptionStatisticsResponse"},
        {"StartEncryption", "corvane_api.StartEncryptionRequest", "corvane_api.StartEncryptionResponse"},
        {"StartDecryption", "google.protobuf.Empty", "corvane_api.StartEncryptionResponse"},
        {"StopEncryption", "google.protobuf.Empty", "corvane_api.StopEncryptionResponse"},
    };
    return rows;
}

// Builds the path a gRPC client sends, a slash, the full service name, a slash and the method
// name: "GetLetter" gives "/corvane_api.CorvaneApiService/GetLetter". The prefix is written out by
// hand on purpose, so the descriptor test has something independent to compare the generated names
// with.
std::string PathOf(const std::string& method)
{
    return "/corvane_api.CorvaneApiService/" + method;
}

// Looks the service up by name in the pool of descriptors linked into the program. The result is
// null if the name isn't registered there, so callers assert on it before use; the pool owns the
// descriptor and it must not be deleted.
const google::protobuf::ServiceDescriptor* ServiceDescriptor()
{
    // The service file holds no message, so nothing else pulls its descriptor in.
    static const void* volatile anchor = &descriptor_table_api_5fservice_2eproto;
    (void)anchor;
    return google::protobuf::DescriptorPool::generated_pool()->FindServiceByName("corvane_api.CorvaneApiService");
}

TEST(ServiceDefinition, MethodsAreDeclaredInOrderWithTheirTypes)
{
    const auto* service = ServiceDescriptor();
    ASSERT_NE(service, nullptr);
    // Both counts are asserted, not merely expected, because the loop indexes the table by the
    // descriptor's method number. With 59 on both sides, each index from 0 to 58 is valid in both.
    ASSERT_EQ(service->method_count(), 59);
    ASSERT_EQ(Methods().size(), 59u);
    for (int i = 0; i < service->method_count(); ++i) {
        const auto* method = service->method(i);
        const MethodRow& want = Methods()[static_cast<size_t>(i)];
        SCOPED_TRACE(std::to_string(i) + " " + want.name);
        EXPECT_EQ(method->name(), want.name);
        EXPECT_EQ(method->input_type()->full_name(), want.request);
        EXPECT_EQ(method->output_type()->full_name(), want.response);
        EXPECT_FALSE(method->client_streaming());
        // Exactly one method may stream from the server: the comparison is true only at i == 39,
        // so a second streaming method fails here as surely as a missing one.
        EXPECT_EQ(method->server_streaming(), i == kStreamingIndex);
        // Ties the hand-written prefix in PathOf to the generated service name, which the
        // path-based tests below depend on.
        EXPECT_EQ("/" + service->full_name() + "/" + method->name(), PathOf(want.name));
    }
    // Pins the last entry and the streaming entry by literal name, so a mistake made in both the
    // loop's table and the constant is still noticed.
    EXPECT_EQ(service->method(58)->name(), "StopEncryption");
    EXPECT_EQ(service->method(kStreamingIndex)->name(), "SubscribeToEventsViaFuncCallback");
}

// Replaces every registered handler, by index, with one that reports its
// index, so a call by path shows where the generated base registered it.
class IndexReportingService : public corvane_api::CorvaneApiService::Service {
public:
    // Swaps the handlers while the object is being built, before the fixture registers it with a
    // ServerBuilder. The marking function is a protected member of grpc::Service, which is why
    // this has to be a derived class. The service takes ownership of each handler created with
    // new.
    IndexReportingService()
    {
        using grpc::ByteBuffer;
        // The bound has to equal the number of methods the generated base registered, since the
        // index selects an existing entry; SetUp asserts the count before constructing this class.
        for (int i = 0; i < 59; ++i) {
            if (i == kStreamingIndex) {
                // A streaming method needs a handler that returns a write reactor. Each call gets
                // its own EventWriter, which deletes itself when the call is over.
                MarkMethodRawCallback(
                    i, new grpc::internal::CallbackServerStreamingHandler<ByteBuffer, ByteBuffer>(
                           [](grpc::CallbackServerContext*, const ByteBuffer*) { return new EventWriter(); }));
                continue;
            }
            // Using ByteBuffer for both request and response means nothing is parsed, so the same
            // handler type fits methods with different message types. The index is captured by
            // value because the lambda runs long after the loop has ended.
            MarkMethodRawCallback(i, new grpc::internal::CallbackUnaryHandler<ByteBuffer, ByteBuffer>(
                                         [i](grpc::CallbackServerContext* ctx, const ByteBuffer*, ByteBuffer*) {
                                             // The default reactor belongs to the call's context,
                                             // so unlike EventWriter it is neither allocated nor
                                             // deleted here.
                                             auto* reactor = ctx->DefaultReactor();
                                             // The index travels in the status message, since the
                                             // reply body is not delivered with an error status. A
                                             // call that reaches the handler at 17 ends with the
                                             // message "index 17".
                                             reactor->Finish(grpc::Status(grpc::StatusCode::FAILED_PRECONDITION,
                                                                          "index " + std::to_string(i)));
                                             return reactor;
                                         }));
        }
    }

private:
    // Writes two events, then ends the stream.
    class EventWriter : public grpc::ServerWriteReactor<grpc::ByteBuffer> {
    public:
        // Starts the first write at once; from then on each completed write triggers the next
        // through OnWriteDone, so only one write is outstanding at a time.
        EventWriter() { WriteNext(); }
        void OnWriteDone(bool ok) override
        {
            // A failed write means the stream can't carry more, so the call is finished instead of
            // queuing another event.
            if (!ok) return Finish(grpc::Status::CANCELLED);
            WriteNext();
        }
        // The last callback gRPC makes on a reactor, and so the only point where it can delete
        // itself.
        void OnDone() override { delete this; }

    private:
        // Sends the event chosen by sent_, or finishes the stream. The calls run as: sent_ 0
        // writes FOLDER_CREATED with id 40, sent_ 1 writes FOLDER_REMOVED with id 41, and sent_ 2
        // finishes with OK.
        void WriteNext()
        {
            if (sent_ == 2) return Finish(grpc::Status::OK);
            corvane_api::Event event;
            event.set_event_type(sent_ == 0 ? corvane_api::FOLDER_CREATED : corvane_api::FOLDER_REMOVED);
            event.set_event_data_id(static_cast<uint32_t>(40 + sent_));
            ++sent_;
            // The handler is raw, so the event has to be serialized by hand; the typed client stub
            // parses these bytes back into an Event.
            const std::string bytes = event.SerializeAsString();
            grpc::Slice slice(bytes);
            buffer_ = grpc::ByteBuffer(&slice, 1);
            StartWrite(&buffer_);
        }
        // Kept as a member because StartWrite only receives a pointer: the buffer must stay alive
        // and unchanged until OnWriteDone, well after WriteNext has returned.
        grpc::ByteBuffer buffer_;
        int sent_ = 0;
    };
};

// Runs each test against a fresh server holding an IndexReportingService, reached through an
// in-process channel, so no port is opened.
class ServiceRegistration : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(ServiceDescriptor(), nullptr);
        // Checked before the service is constructed, because its constructor replaces handlers for
        // indices 0 to 58.
        ASSERT_EQ(ServiceDescriptor()->method_count(), 59);
        service_ = std::make_unique<IndexReportingService>();
        grpc::ServerBuilder builder;
        builder.RegisterService(service_.get());
        server_ = builder.BuildAndStart();
        ASSERT_NE(server_, nullptr);
        channel_ = server_->InProcessChannel(grpc::ChannelArguments());
    }
    void TearDown() override
    {
        // TearDown runs even when an assertion in SetUp has failed, in which case there may be no
        // server to stop.
        if (server_) server_->Shutdown();
    }

    // Sends a unary call to an arbitrary path, without a generated stub, and waits for its status.
    // This allows paths no stub would produce.
    grpc::Status CallUnary(const std::string& path)
    {
        grpc::GenericStub stub(channel_);
        grpc::ClientContext ctx;
        // Bounds the wait below: if no answer comes, the call ends with a deadline error after 30
        // seconds instead of hanging the test.
        ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
        grpc::Slice empty_message(""); // a buffer without slices may not be sent
        grpc::ByteBuffer request(&empty_message, 1), response;
        std::promise<grpc::Status> done;
        stub.UnaryCall(&ctx, path, grpc::StubOptions(), &request, &response,
                       [&done](grpc::Status s) { done.set_value(std::move(s)); });
        // Blocks until the callback has delivered the status. The context and both buffers are
        // locals that the call uses by pointer, so returning earlier would leave it with dangling
        // pointers.
        return done.get_future().get();
    }

    // The server uses the service by raw pointer, so the service must outlive it. Members are
    // destroyed in reverse order, which releases the channel first, then the server, then the
    // service.
    std::unique_ptr<IndexReportingService> service_;
    std::unique_ptr<grpc::Server> server_;
    std::shared_ptr<grpc::Channel> channel_;
};

TEST_F(ServiceRegistration, EveryUnaryPathReachesTheHandlerAtItsIndex)
{
    for (size_t i = 0; i < Methods().size(); ++i) {
        // The streaming handler writes events instead of reporting an index; its own test below
        // covers it.
        if (static_cast<int>(i) == kStreamingIndex) continue;
        const std::string path = PathOf(Methods()[i].name);
        SCOPED_TRACE(path);
        const grpc::Status status = CallUnary(path);
        EXPECT_EQ(status.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
        // The message proves which handler ran, not merely that one did: the path for
        // "StopEncryption" must come back as "index 58".
        EXPECT_EQ(status.error_message(), "index " + std::to_string(i));
    }
}

TEST_F(ServiceRegistration, UnknownPathsAreNotServed)
{
    // Three near misses: a method that doesn't exist, a real method in the wrong case, and a real
    // method without the package prefix. Paths match as exact strings, so each must be refused.
    const char* paths[] = {"/corvane_api.CorvaneApiService/NoSuchMethod",
                           "/corvane_api.CorvaneApiService/getmailfolders", "/CorvaneApiService/GetMailFolders"};
    for (const char* path : paths) {
        SCOPED_TRACE(path);
        EXPECT_EQ(CallUnary(path).error_code(), grpc::StatusCode::UNIMPLEMENTED);
    }
}

TEST_F(ServiceRegistration, GeneratedStubStreamsEventsFromTheStreamingIndex)
{
    auto stub = corvane_api::CorvaneApiService::NewStub(channel_);
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    corvane_api::SubscribeToEventsRequest request;
    // The value has no effect on the result, as the replacement handler ignores the request.
    request.set_handler_ptr(7);
    auto reader = stub->SubscribeToEventsViaFuncCallback(&ctx, request);
    std::vector<std::pair<int, uint32_t>> got;
    corvane_api::Event event;
    while (reader->Read(&event)) got.emplace_back(event.event_type(), event.event_data_id());
    // Read returns false at the end of the stream without saying why, so the final status is
    // needed to tell a normal end from a failure.
    EXPECT_TRUE(reader->Finish().ok());
    const std::vector<std::pair<int, uint32_t>> want = {{corvane_api::FOLDER_CREATED, 40},
                                                        {corvane_api::FOLDER_REMOVED, 41}};
    // Compares the whole sequence, so a lost, extra or reordered event fails.
    EXPECT_EQ(got, want);
}

TEST_F(ServiceRegistration, GeneratedStubUsesTheSamePathsAsTheServiceBase)
{
    auto stub = corvane_api::CorvaneApiService::NewStub(channel_);
    // Pairs an expected index with a call through the typed stub. The call takes the context as a
    // parameter because a ClientContext can serve only one call.
    struct Case {
        int index;
        std::function<grpc::Status(grpc::ClientContext*)> call;
    };
    // Serves as the request in some cases and as the response in others. The lambdas hold it by
    // reference, which is fine as they run within this scope.
    google::protobuf::Empty empty;
    // Samples the first and last methods, one from the middle, and index 40, directly after the
    // streaming method, where an off-by-one around that entry would show.
    const Case cases[] = {
        {0,
         [&](grpc::ClientContext* c) {
             corvane_api::MailFolderList r;
             return stub->GetMailFolders(c, empty, &r);
         }},
        {17, [&](grpc::ClientContext* c) { return stub->RemoveLetter(c, corvane_api::GetByIdRequest(), &empty); }},
        {40,
         [&](grpc::ClientContext* c) {
             return stub->UnsubscribeFromEventsViaFuncCallback(c, corvane_api::UnsubscribeFromEventsRequest(), &empty);
         }},
        {58,
         [&](grpc::ClientContext* c) {
             corvane_api::StopEncryptionResponse r;
             return stub->StopEncryption(c, empty, &r);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Methods()[static_cast<size_t>(c.index)].name);
        grpc::ClientContext ctx;
        const grpc::Status status = c.call(&ctx);
        // Each call ends in an error by design, so the message is what counts: RemoveLetter
        // through the stub must report "index 17".
        EXPECT_EQ(status.error_message(), "index " + std::to_string(c.index));
    }
}

} // namespace
