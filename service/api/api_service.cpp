/*
 * Runs the gRPC server of the mail service and answers its calls from Core and its store.
 * StartApiService blocks: it keeps one service object and one server in globals under
 * g_holder_mutex and waits until the server is shut down. A unary call passes the gate, does its
 * work on the library's thread or on a call worker, and ends in FinishCall, which also refills the
 * idle countdown. A watchdog thread ticks about once a second and shuts the server down on
 * request, after an idle period, or when a new version is installed and nobody is subscribed. Open
 * event streams hold off the idle stop.
 */
#include "api/api_service.h"

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <deque>
#include <functional>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <unordered_set>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <grpcpp/health_check_service_interface.h>

#include "api/api_converters.h"
#include "api/api_daemon.h"
#include "api/api_events_manager.h"
#include "api_service.grpc.pb.h"
#include "core/addr_book.h"
#include "core/core.h"
#include "core/logger.h"
#include "store/db_search.h"

namespace cv {
namespace {

using corvane_api_service::EventReactorManager;
using grpc::CallbackServerContext;
using grpc::ServerUnaryReactor;
using Empty = google::protobuf::Empty;

// Counted in watchdog ticks of one second: 900 gives about 15 minutes without a finished call or
// an open event stream before the service ends.
constexpr int kIdleCountdownStart = 900;
// Also in ticks: subscribers hear of a new version again about every 5 minutes.
constexpr int kNewVersionRepeatTicks = 300;
constexpr auto kWatchdogTick = std::chrono::seconds(1);
// Time that running calls get to finish once the server shuts down; gRPC cancels what is left
// after it.
constexpr auto kShutdownDeadline = std::chrono::seconds(5);
constexpr std::uint32_t kMaxLetterMessageLen = 100000;

// Test settings: only these exact names shorten the periods or replace the
// installed-version command; without them the shipped defaults apply.
constexpr const char* kTestIdleSecondsVar = "CORVANE_TEST_API_IDLE_SECONDS";
constexpr const char* kTestRepeatSecondsVar = "CORVANE_TEST_API_NEW_VERSION_REPEAT_SECONDS";
constexpr const char* kTestVersionCommandVar = "CORVANE_TEST_API_INSTALLED_VERSION_COMMAND";
constexpr const char* kTestReceiveSecondsVar = "CORVANE_TEST_API_RECEIVE_PERIOD_SECONDS";

// The periods in force, read once before the service is built. The watchdog counts idle and
// repeat; receive is handed to Core.
struct WatchdogPeriods {
    int idle = kIdleCountdownStart;
    int repeat = kNewVersionRepeatTicks;
    int receive = static_cast<int>(Core::kReceivePeriodSeconds);
};

// A whole number of seconds from 1 to the default; anything else is ignored.
std::optional<int> TestPeriod(const char* name, int maximum)
{
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return std::nullopt;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    // Rejects text without digits (end stays at its start), trailing characters as in "12x", and
    // values out of range: for the idle period "900" passes, "0" and "901" don't. A number too
    // large for long comes back from strtol as the largest long and fails the range check too, so
    // the cast below loses nothing.
    if (*end != '\0' || value < 1 || value > maximum) {
        LOG_WARNING("Ignoring {}='{}': not a number of seconds from 1 to {}", name, text, maximum);
        return std::nullopt;
    }
    LOG_WARNING("Test setting {}={} in force", name, value);
    return static_cast<int>(value);
}

// Starts from the defaults and replaces each one on its own, so a bad value for one setting leaves
// the others in force.
WatchdogPeriods ReadTestSettings()
{
    WatchdogPeriods periods;
    if (auto idle = TestPeriod(kTestIdleSecondsVar, kIdleCountdownStart)) periods.idle = *idle;
    if (auto repeat = TestPeriod(kTestRepeatSecondsVar, kNewVersionRepeatTicks)) periods.repeat = *repeat;
    if (auto receive = TestPeriod(kTestReceiveSecondsVar, periods.receive)) periods.receive = *receive;
    if (const char* command = std::getenv(kTestVersionCommandVar); command != nullptr && *command != '\0') {
        LOG_WARNING("Test setting {}='{}' in force", kTestVersionCommandVar, command);
        impl::SetInstalledVersionCommand(command);
    }
    return periods;
}

// The Core whose status the call gate reads; set for the lifetime of the
// service object, which outlives every call.
std::atomic<Core*> g_gate_core{nullptr};

// Calls the gate lets through even while Core is in an error status, so a client can still read
// the status, follow events and stop the service. The names are compared with the handlers'
// __func__: a handler that is renamed must be renamed here too, or it becomes gated. The set is
// built once, on first use, and only read afterwards, so concurrent calls can share it.
const std::unordered_set<std::string>& AlwaysAllowed()
{
    static const std::unordered_set<std::string> names = {"GetMailFolders",
                                                          "GetSelfContact",
                                                          "SubscribeToEventsViaFuncCallback",
                                                          "UnsubscribeFromEventsViaFuncCallback",
                                                          "StopCore",
                                                          "GetWorkDir",
                                                          "SetLogLevel",
                                                          "GetStatus",
                                                          "GetMaxLenLetterMessage"};
    return names;
}

// The reactor of the call that this call worker is running, if any.
thread_local ServerUnaryReactor* t_workerReactor = nullptr;

// Implements the calls on top of Core and its store. The unary handlers share one shape: ask the
// gate, do the work, fill the response, finish the call once. A result such as a refused move
// travels inside the response with status OK where the response has a field for it; where the
// response is Empty, a failure can show only as the call's status. ApiService below derives from
// this class to choose the thread a handler runs on.
class ApiHandlers : public corvane_api::CorvaneApiService::CallbackService {
public:
    // The manager takes Core as its event bus, so core_ must be initialised first; the order of
    // the member declarations, not of this list, ensures that.
    explicit ApiHandlers(const WatchdogPeriods& periods)
        : core_(periods.receive == static_cast<int>(Core::kReceivePeriodSeconds)
                    ? std::make_shared<Core>()
                    : std::make_shared<Core>(std::chrono::seconds(periods.receive))),
          manager_(core_), periods_(periods), idle_countdown_(periods.idle)
    {
        g_gate_core.store(core_.get());
    }
    ~ApiHandlers() override
    {
        // A server shut down from outside leaves the watchdog counting down.
        RequestStop();
        // joinable is false when StartWatchdog was never called, and joining would then throw. The
        // join must come before the members are destroyed, because the watchdog uses them until it
        // ends.
        if (watchdog_.joinable()) watchdog_.join();
        g_gate_core.store(nullptr);
    }

    // To be called once: assigning to watchdog_ while it still holds a running thread would end
    // the process.
    void StartWatchdog()
    {
        watchdog_ = std::thread([this] { WatchdogThread(); });
    }
    // May be called from any thread, the watchdog's included, and more than once. It returns
    // without waiting for the shutdown, which the watchdog carries out.
    void RequestStop()
    {
        stop_.exchange(true);
        WakeWatchdog();
    }

    std::size_t SubscribersCount() { return manager_.GetReactorsCount(); }
    // Tells the current subscribers at once. The flag then stays set, so the watchdog repeats the
    // event, or stops the service when a repeat is due and nobody is subscribed any more.
    void AnnounceNewVersion()
    {
        new_version_.store(true);
        manager_.NotifyAll(corvane_api::NEW_VERSION_AVAILABLE, 0);
    }

    // The way every unary call ends, refused ones included. The response must be complete before
    // this: after Finish, gRPC may send it and release the context, the request and the response.
    // Refilling the countdown at the end of a call gives even a long call a full idle period after
    // it. The returned pointer is only the handler's result; on a call worker it is dropped.
    ServerUnaryReactor* FinishCall(CallbackServerContext* context, const grpc::Status& status)
    {
        idle_countdown_.exchange(periods_.idle);
        // A call answered on a call worker has its reactor already: asking the context for it
        // again would make it anew.
        ServerUnaryReactor* reactor = t_workerReactor != nullptr ? t_workerReactor : context->DefaultReactor();
        reactor->Finish(status);
        return reactor;
    }

    ServerUnaryReactor* FinishAborted(CallbackServerContext* context)
    {
        return FinishCall(context, grpc::Status(grpc::StatusCode::ABORTED, ""));
    }

    ServerUnaryReactor* FinishOk(CallbackServerContext* context) { return FinishCall(context, grpc::Status::OK); }

    // A filter the store can't answer: refused, with the reason for the client.
    ServerUnaryReactor* FinishInvalid(CallbackServerContext* context, const std::string& reason)
    {
        return FinishCall(context, grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, reason));
    }

    // A search stops once its caller is gone or past its deadline: nobody waits for its answer.
    static std::function<bool()> CallGaveUp(CallbackServerContext* context)
    {
        // The context is held as a plain pointer, so the test may be used only while the call is
        // unfinished. A client that set no deadline has one at the far end of time, and then
        // cancellation alone ends its search.
        return [context] { return context->IsCancelled() || context->deadline() <= std::chrono::system_clock::now(); };
    }

    // A search cut short has no answer: the call ends as its caller's end made it.
    ServerUnaryReactor* FinishGaveUp(CallbackServerContext* context)
    {
        // gRPC may report a call past its deadline as cancelled too, so the deadline is tested
        // first and CANCELLED is left for a caller who went away earlier.
        if (context->deadline() <= std::chrono::system_clock::now()) {
            LOG_INFO("Search stopped at the deadline");
            return FinishCall(context,
                              grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "Search stopped at the deadline"));
        }
        LOG_INFO("Search stopped: the call was cancelled");
        return FinishCall(context, grpc::Status(grpc::StatusCode::CANCELLED, "Search stopped: the call was cancelled"));
    }

    // Gives the converter a lookup that asks the store for a folder's type. This member hides the
    // free function of the same name, so the call below needs the cv:: prefix. The lambda borrows
    // storage, which lives until the conversion has returned.
    void FillProtoLetter(const LetterPtr& letter, corvane_api::Letter* message)
    {
        StoragePtr storage = core_->GetStorage();
        cv::FillProtoLetter(letter, message, [&storage](uint32_t id) { return storage->GetMailFolderType(id); });
    }

    // --- folders and letters -------------------------------------------------

    ServerUnaryReactor* GetMailFolders(CallbackServerContext* context, const Empty*,
                                       corvane_api::MailFolderList* response) override
    {
        // __func__ is the method's bare name, here GetMailFolders, and is the key under which the
        // gate knows the call.
        if (!IsCallAllowed(__func__)) return FinishAborted(context);
        for (const MailFolderPtr& folder : core_->GetStorage()->GetMailFolders()) {
            FillProtoMailFolder(folder, response->add_items());
        }
        return FinishOk(context);
    }

    ServerUnaryReactor* GetMailFoldersTypeForCreateFolder(CallbackServerContext* context, const Empty*,
                                                          corvane_api::MailFolderTypeList* response) override
    {
        if (!IsCallAllowed(__func__)) return FinishAborted(context);
        for (MailFolderType type : core_->GetStorage()->GetMailFoldersTypeForCreateFolder()) {
            response->add_item(type);
        }
        return FinishOk(context);
    }

    ServerUnaryReactor* CreateMailFolder(CallbackServerContext* context,
                                         const corvane_api::CreateMailFolderRequest* request,
                                         corvane_api::CreateMailFolderResponse* response) override
    {
        if (!IsCallAllowed(__func__)) return FinishAborted(context);
        auto parent = std::make_shared<MailFolder>(request->parent_mail_folder_id(), request->type());
        const MailFolderResult result = core_->GetStorage()->CreateMailFolder(parent, request->name());
        // Set to 1 whatever the store answered. The outcome is in data, the second half of the
        // store's result, and a client has to look there; the folder calls below that pass on such
        // a second half work the same way.
        response->set_operation_status(1);
        response->set_data(result.second);
        return FinishOk(context);
    }

    ServerUnaryReactor* RemoveMailFolder(CallbackServerContext* context, const corvane_api::GetByIdRequest* request,
                                         corvane_api::RemoveMailFolderResponse* response) override
    {
        if (!IsCallAllowed(__func__)) return FinishAborted(context);
        response->set_operation_status(1);
        response->set_data(core_->GetStorage()->RemoveMailFolder(request->id()).second);
        return FinishOk(context);
    }

    ServerUnaryReactor* RenameMailFolder(CallbackServerContext* context,
                                         const corvane_api::RenameMailFolderRequest* request,
                                         corvane_api::RenameMailFolderResponse* response) override
    {
        if (!IsCallAllowed(__func__)) return FinishAborted(context);
        response->set_operation_status(1);
        response->set_data(core_->GetStorage()->RenameMailFolder(request->mail_folder_id(), request->name()).second);
        return FinishOk(context);
    }

    ServerUnaryReactor* GetMailFolderPredefinedType(CallbackServerContext* context,
                                                    const corvane_api::MailFolderPredefinedTypeRequest* request,
                                                    corvane_api::MailFolderPredefinedTypeResponse* response) override
    {
        if (!IsCallAllowed(__func__)) return FinishAborted(context);
        const bool predefined = core_->GetStorage()->IsMailFolderPredefined(
            request->mail_folder_id(), static_cast<MailFolderType>(request->mail_folder_type()));
        response->set_operation_status(1);
        response->set_data(predefined ? corvane_api::PREDEFINED : corvane_api::NOT_PREDEFINED);
        return FinishOk(context);
    }

    ServerUnaryReactor* ClearMailFolder(CallbackServerContext* context, const corvane_api::GetByIdRequest* request,
                                        corvane_api::ClearMailFolderResponse* response) override
    {
        if (!IsCallAllowed(__func__)) return FinishAborted(context);
        response->set_operation_status(1);
        response->set_data(core_->GetStorage()->ClearMailFolder(request->id()).second);
        return FinishOk(context);
    }

    ServerUnaryReactor* MoveMailFolder(CallbackServerContext* context,
                                       const corvane_api::MoveMailFolderRequest* request,
                                       corvane_api::MoveMailFolderResponse* response) override
    {
        if (!IsCallAllowed(__func__)) return FinishAborted(context);
        response->set_operation_status(1);
        response->set_data(core_->GetStorage()
                               ->MoveMailFolder(request->source_mail_folder_id(), request->destination_folder_id())
                               .second);
        return FinishOk(context);
    }

    ServerUnaryReactor* GetMailFoldersTypeForMoveFolder(CallbackServerContext* context,
                                                        const corvane_api::GetByIdRequest* request,
                                                        corvane_api::MailFolderTypeList* response) override
    {
        if (!IsCallAllowed(__func__)) return FinishAborted(context);
        // The request is the general by-id message, but its id field carries a folder type here,
        // not a folder's id.
        for (MailFolderType type :
             core_->GetStorage()->GetMailFoldersTypeForMoveFolder(static_cast<MailFolderType>(request->id()))) {
            response->add_item(type);
        }
        return FinishOk(context);
    }

    ServerUnaryReactor* GetUserDefinedMailFoldersCount(CallbackServerContext* context, const Empty*,
                                                       corvane_api::MailFolderCountResponse* response) override
    {
        if (!IsCallAllowed(__func__)) return FinishAborted(context);
        response->set_operation_status(1);
        response->set_count(static_cast<uint32_t>(core_->GetStorage()->GetUserDefinedMailFoldersCount()));
        return FinishOk(context);
    }

    // Answers one page: tests the filter, searches, then converts what was found. The page may
    // hold fewer letters than asked for although more exist, because FillProtoLetterPage keeps it
    // within 64 << 20 = 67108864 encoded bytes once the first letter is in. A client that asked
    // for 500 and got 120 must therefore go on after those 120, not after 500.
    ServerUnaryReactor* GetLetters(CallbackServerContext* context, const corvane_api::GetLettersRequest* request,
                                   corvane_api::LetterList* response) override
    {
        if (!IsCallAllowed(__func__)) return FinishAborted(context);
        if (auto error = LettersFilterError(request->filter())) {
            LOG_ERROR("{}", *error);
            return FinishInvalid(context, *error);
        }
        const StoragePtr storage = core_->GetStorage();
        // It isn't passed to the query, so the order is what counts: it must exist before the
        // search starts and stay in scope until the search returns. Only then is Fired asked.
        db::SearchCancellation cancellation(CallGaveUp(context));
        const LetterPage page =
            storage->GetLetterPage(MakeLettersFilter(request->filter()),
                                   MakeLettersPack(request->letters_start_number(), request->letters_count()));
        // A search that was cut short may give a short or empty page; sent with OK, it would look
        // like the end of the folder.
        if (cancellation.Fired()) return FinishGaveUp(context);
        // The folder types come from the page itself, not from a store lookup for each letter as
        // in FillProtoLetter above.
        FillProtoLetterPage(page.letters, response, [&page](uint32_t folderId) { return page.FolderType(folderId); });
        return FinishOk(context);
    }

    ServerUnaryReactor* GetLettersCount(CallbackServerContext* context,
                                        const corvane_api::LettersFilterRequest* request,
                                        corvane_api::LettersCountResponse* response) override
    {
        if (!IsCallAllowed(__func__)) return FinishAborted(context);
        // The same test as in GetLetters, so a filter refused for the page is refused for its
        // count too.
        if (auto error = LettersFilterError(*request)) {
            LOG_ERROR("{}", *error);
            return FinishInvalid(context, *error);
        }
        db::SearchCancellation cancellation(CallGaveUp(context));
        const uint64_t count = core_->GetStorage()->GetLettersCount(MakeLettersFilter(*request));
        if (cancellation.Fired()) return FinishGaveUp(context);
        response->set_is_operation_successful(true);
        response->set_count(static_cast<uint32_t>(count));
        return FinishOk(context);
    }

    ServerUnaryReactor* GetAllLettersCount(CallbackServerContext* context, const Empty*,
                                           corvane_api::LettersCountResponse* response) override
    {
        if (!IsCallAllowed(__func__)) return FinishAborted(context);
        response->set_is_operation_successful(true);
        response->set_count(static_cast<uint32_t>(core_->GetStorage()->GetLettersCount()));
        return FinishOk(context);
    }

    ServerUnaryReactor* GetLetterFlags(CallbackServerContext* context, const corvane_api::GetByIdRequest* request,
                                       corvane_api::LetterFlagsResponse* response) override
    {
        if (!IsCallAllowed(__func__)) return FinishAborted(context);
        response->set_operation_status(1);
        response->set_flags(core_->GetStorage()->GetLetterFlags(request->id()));
        return FinishOk(context);
    }

    ServerUnaryReactor* GetLetter(CallbackServerContext* context, const corvane_api::GetByIdRequest* request,
                                  corvane_api::Letter* response) override
    {
        if (!IsCallAllowed(__func__)) return FinishAborted(context);
        // If the store returns no letter, the converter leaves the response untouched and the call
        // still ends OK, so a client sees a message with default fields rather than an error.
        // GetReceipt behaves the same way.
        FillProtoLetter(core_->GetStorage()->GetLetter(request->id()), response);
        return FinishOk(context);
    }

    ServerUnaryReactor* SaveLetter(CallbackServerContext* context, const corvane_api::Letter* request, Empty*) override
    {
        if (!IsCallAllowed(__func__)) return FinishAborted(context);
        // A blank record that receives only what FillLetterFromProto takes over, so other fields a
        // client filled in have no effect.
        auto letter = std::make_shared<Letter>();
        FillLetterFromProto(request, letter);
        // The attachment check comes first and, when it fails, keeps the letter from reaching
        // Core. The client sees ABORTED for either failure; the log tells them apart, as the check
        // names the attachment it refused. SendLetter follows the same order.
        if (!AttachmentsBelongTo(*letter) || !core_->SaveDraftLetter(letter, {})) {
            LOG_ERROR("Failed to save letter");
            return FinishAborted(context);
        }
        return FinishOk(context);
    }

    ServerUnaryReactor* SendLetter(CallbackServerContext* context, const corvane_api::Letter* request, Empty*) override
    {
        if (!IsCallAllowed(__func__)) return FinishAborted(context);
        auto letter = std::make_shared<Letter>();
        FillLetterFromProto(request, letter);
        if (!AttachmentsBelongTo(*letter) || !core_->SendLetter(letter)) {
            LOG_ERROR("Failed to send letter");
            return FinishAborted(context);
        }
        return FinishOk(context);
    }

    ServerUnaryReactor* RemoveLetter(CallbackServerContext* context, const corvane_api::GetByIdRequest*,
                                     Empty*) override
    {
        if (!IsCallAllowed(__func__)) return FinishAborted(context);
        LOG_ERROR("RemoveLetter not implemented");
        return FinishCall(context, grpc::Status(grpc::StatusCode::UNIMPLEMENTED, ""));
    }

    ServerUnaryReactor* GetMailFoldersTypeForMoveLetters(CallbackServerContext* context,
                                                         const corvane_api::GetByIdRequest* request,
                                                         corvane_api::MailFolderTypeList* response) override
    {
        if (!IsCallAllowed(__func__)) return FinishAborted(context);
        // Here too the id field holds a folder type. The request names no letters, hence the empty
        // list; the next call passes the letters' ids as well.
        for (MailFolderType type : core_->GetStorage()->GetMailFoldersTypeForMoveLetters(
                 static_cast<MailFolderType>(request->id()), IdList{})) {
            response->add_item(type);
        }
        return FinishOk(context);
    }

    ServerUnaryReactor*
    GetMailFoldersTypeForMoveLetterWithCheckType(CallbackServerContext* context,
                                                 const corvane_api::MailFoldersTypeForMoveLetterRequest* request,
                                                 corvane_api::MailFolderTypeList* response) override
    {
        if (!IsCallAllowed(__func__)) return FinishAborted(context);
        const IdList ids(request->letters_ids().begin(), request->letters_ids().end());
        for (MailFolderType type : core_->GetStorage()->GetMailFoldersTypeForMoveLetters(
                 static_cast<MailFolderType>(request->source_type()), ids)) {
            response->add_item(type);
        }
        return FinishOk(context);
    }

    ServerUnaryReactor* MoveLetterToMailFolder(CallbackServerContext* context,
                                               const corvane_api::MoveLetterToMailFolderRequest* request,
                                               Empty*) override
    {
        if (!IsCallAllowed(__func__)) return FinishAborted(context);
        // The response is Empty, so each result other than NO_ERROR_MOVE_ITEM becomes the same
        // ABORTED. A client that needs the reason uses MoveLetterToMailFolderAndHandleResponse,
        // which makes the same Core call and returns its result.
        if (core_->MoveLetterToMailFolder(request->letter_id(), request->mail_folder_id()) !=
            corvane_api::NO_ERROR_MOVE_ITEM) {
            LOG_ERROR("Failed to move letter");
            return FinishAborted(context);
        }
        return FinishOk(context);
    }

    ServerUnaryReactor*
    MoveLetterToMailFolderAndHandleResponse(CallbackServerContext* context,
                                            const corvane_api::MoveLetterToMailFolderRequest* request,
                                            corvane_api::MoveItemResponse* response) override
    {
        if (!IsCallAllowed(__func__)) return FinishAborted(context);
        response->set_operation_status(1);
        response->set_data(core_->MoveLetterToMailFolder(request->letter_id(), request->mail_folder_id()));
        return FinishOk(context);
    }

    ServerUnaryReactor* MoveAllLettersToMailFolder(CallbackServerContext* context,
                                                   const corvane_api::MoveAllLettersToMailFolderRequest* request,
                                                   corvane_api::MoveItemResponse* response) override
    {
        if (!IsCallAllowed(__func__)) return FinishAborted(context);
        response->set_operation_status(1);
        response->set_data(
            core_->MoveAllLettersToMailFolder(request->source_mail_folder_id(), request->destination_folder_id()));
        return FinishOk(context);
    }

    ServerUnaryReactor*
    MoveSelectedLettersToMailFolder(CallbackServerContext* context,
                                    const corvane_api::MoveSelectedLettersToMailFolderRequest* request,
                                    corvane_api::MoveItemResponse* response) override
    {
        if (!IsCallAllowed(__func__)) return FinishAborted(context);
        const IdList ids(request->source_letters_ids().begin(), request->source_letters_ids().end());
        response->set_operation_status(1);
        // The move is checked against the first letter's folder only, so letters
        // from other folders would be moved past the rules of their own folder.
        if (!InOneFolder(ids)) {
            LOG_ERROR("Letters to move lie in different folders");
            // Answered the way Core's own move results are, in data with status OK, so a client
            // handles this refusal in the same place.
            response->set_data(corvane_api::MOVE_ITEM_IS_NOT_ALLOWED);
            return FinishOk(context);
        }
        response->set_data(core_->MoveLettersToMailFolder(ids, request->destination_folder_id()));
        return FinishOk(context);
    }

    ServerUnaryReactor* MarkLetterAsRead(CallbackServerContext* context,
                                         const corvane_api::MarkLetterAsReadRequest* request, Empty*) override
    {
        if (!IsCallAllowed(__func__)) return FinishAborted(context);
        if (!core_->MarkLetterAsRead(request->letter_id(), request->read())) {
            LOG_ERROR("Failed to mark letter as {}", request->read() ? "read" : "unread");
            return FinishAborted(context);
        }
        return FinishOk(context);
    }

    // --- receipts, contacts, attachments, parameters ----------------------------

    ServerUnaryReactor* GetLetterReceipts(CallbackServerContext* context, const corvane_api::GetByIdRequest* request,
                                          corvane_api::ReceiptList* response) override
    {
        if (!IsCallAllowed(__func__)) return FinishAborted(context);
        for (const ReceiptPtr& receipt : core_->GetStorage()->GetReceipts(request->id())) {
            FillProtoReceipt(receipt, response->add_items());
        }
        return FinishOk(context);
    }

    ServerUnaryReactor* GetReceipt(CallbackServerContext* context, const corvane_api::GetByIdRequest* request,
                                   corvane_api::Receipt* response) override
    {
        if (!IsCallAllowed(__func__)) return FinishAborted(context);
        FillProtoReceipt(core_->GetStorage()->GetReceipt(request->id()), response);
        return FinishOk(context);
    }

    ServerUnaryReactor* GetContacts(CallbackServerContext* context, const Empty*,
                                    corvane_api::ContactList* response) override
    {
        if (!IsCallAllowed(__func__)) return FinishAborted(context);
        for (const ContactPtr& contact : core_->GetStorage()->GetContacts()) {
            FillProtoContact(contact, response->add_items());
        }
        return FinishOk(context);
    }

    ServerUnaryReactor* GetContact(CallbackServerContext* context, const corvane_api::GetByIdRequest* request,
                                   corvane_api::Contact* response) override
    {
        if (!IsCallAllowed(__func__)) return FinishAborted(context);
        // Walks the whole contact list and skips empty entries, so the cost grows with the number
        // of contacts. An id that isn't in the list ends the call as ABORTED, unlike GetLetter,
        // which answers an empty record with OK.
        for (const ContactPtr& contact : core_->GetStorage()->GetContacts()) {
            if (contact && contact->GetId() == request->id()) {
                FillProtoContact(contact, response);
                return FinishOk(context);
            }
        }
        LOG_ERROR("Failed to find contact");
        return FinishAborted(context);
    }

    ServerUnaryReactor* GetSelfContact(CallbackServerContext* context, const Empty*,
                                       corvane_api::Contact* response) override
    {
        if (!IsCallAllowed(__func__)) return FinishAborted(context);
        // This call is let through even in an error status, and there may be no address book then;
        // the response stays empty and the call ends OK.
        if (auto book = core_->GetAddrBook()) FillProtoContact(book->GetSelf(), response);
        return FinishOk(context);
    }

    ServerUnaryReactor* GetLetterAttachments(CallbackServerContext* context, const corvane_api::GetByIdRequest* request,
                                             corvane_api::AttachmentList* response) override
    {
        if (!IsCallAllowed(__func__)) return FinishAborted(context);
        for (const AttachmentPtr& attachment : core_->GetStorage()->GetAttachmentsByLetterId(request->id(), false)) {
            FillProtoAttachment(attachment, response->add_items());
        }
        return FinishOk(context);
    }

    ServerUnaryReactor* DuplicateLetterAttachments(CallbackServerContext* context,
                                                   const corvane_api::GetByIdRequest* request,
                                                   corvane_api::AttachmentList* response) override
    {
        if (!IsCallAllowed(__func__)) return FinishAborted(context);
        const AttachmentList copies = core_->GetStorage()->DuplicateAttachmentsByLetterId(request->id());
        // An empty list ends the call as ABORTED whatever its cause, so an OK answer contains at
        // least one copy.
        if (copies.empty()) return FinishAborted(context);
        for (const AttachmentPtr& attachment : copies) FillProtoAttachment(attachment, response->add_items());
        return FinishOk(context);
    }

    ServerUnaryReactor* GetAttachment(CallbackServerContext* context, const corvane_api::GetByIdRequest* request,
                                      corvane_api::Attachment* response) override
    {
        if (!IsCallAllowed(__func__)) return FinishAborted(context);
        AttachmentPtr attachment = core_->GetStorage()->GetAttachment(request->id());
        if (!attachment) {
            LOG_ERROR("Failed to get attachment");
            return FinishAborted(context);
        }
        FillProtoAttachment(attachment, response);
        return FinishOk(context);
    }

    ServerUnaryReactor* CreateAttachment(CallbackServerContext* context,
                                         const corvane_api::CreateAttachmentRequest* request,
                                         corvane_api::Attachment* response) override
    {
        if (!IsCallAllowed(__func__)) return FinishAborted(context);
        AttachmentPtr attachment = Attachment::FromFile(request->path());
        // The pointer is tested before the save uses it. The response is filled after the save, so
        // whatever the save sets in the record reaches the client.
        if (!attachment || !core_->GetStorage()->SaveAttachment(attachment, false)) {
            LOG_ERROR("Failed to save attachment");
            return FinishAborted(context);
        }
        FillProtoAttachment(attachment, response);
        return FinishOk(context);
    }

    ServerUnaryReactor* RemoveAttachment(CallbackServerContext* context, const corvane_api::GetByIdRequest* request,
                                         Empty*) override
    {
        if (!IsCallAllowed(__func__)) return FinishAborted(context);
        if (!core_->GetStorage()->RemoveAttachment(request->id())) {
            LOG_ERROR("Failed to remove attachment");
            return FinishAborted(context);
        }
        return FinishOk(context);
    }

    ServerUnaryReactor* ExportAttachment(CallbackServerContext* context,
                                         const corvane_api::ExportAttachmentRequest* request, Empty*) override
    {
        if (!IsCallAllowed(__func__)) return FinishAborted(context);
        if (!core_->GetStorage()->ExportAttachment(request->id(), request->path())) {
            LOG_ERROR("Failed to export attachment");
            return FinishAborted(context);
        }
        return FinishOk(context);
    }

    ServerUnaryReactor* ExportAttachmentToFile(CallbackServerContext* context,
                                               const corvane_api::ExportAttachmentRequest* request, Empty*) override
    {
        if (!IsCallAllowed(__func__)) return FinishAborted(context);
        if (!core_->GetStorage()->ExportAttachmentToFile(request->id(), request->path())) {
            LOG_ERROR("Failed to export attachment");
            return FinishAborted(context);
        }
        return FinishOk(context);
    }

    ServerUnaryReactor* GetParameterValue(CallbackServerContext* context,
                                          const corvane_api::ParameterValueRequest* request,
                                          corvane_api::ParameterValueResponse* response) override
    {
        if (!IsCallAllowed(__func__)) return FinishAborted(context);
        response->set_operation_status(1);
        response->set_data(core_->GetStorage()->GetParameter(request->key_name()));
        return FinishOk(context);
    }

    ServerUnaryReactor* UpdateParameterValue(CallbackServerContext* context,
                                             const corvane_api::UpdateParameterValueRequest* request, Empty*) override
    {
        if (!IsCallAllowed(__func__)) return FinishAborted(context);
        if (!core_->UpdateParameter(request->key_name(), request->value())) {
            LOG_ERROR("Failed to update parameter");
            return FinishAborted(context);
        }
        return FinishOk(context);
    }

    // --- events and service control ------------------------------------------------

    grpc::ServerWriteReactor<corvane_api::Event>*
    SubscribeToEventsViaFuncCallback(CallbackServerContext* /*context*/,
                                     const corvane_api::SubscribeToEventsRequest* request) override
    {
        if (!IsCallAllowed(__func__)) return nullptr;
        // handler_ptr is a number chosen by the client and serves only as the key of its stream;
        // nothing here follows it as a pointer. Subscribe returns null when that key already has a
        // stream, and gRPC then fails the new call while the old stream goes on. This path doesn't
        // pass through FinishCall, so it doesn't refill the idle countdown; the open stream stops
        // the counting instead.
        return manager_.Subscribe(request->handler_ptr());
    }

    ServerUnaryReactor* UnsubscribeFromEventsViaFuncCallback(CallbackServerContext* context,
                                                             const corvane_api::UnsubscribeFromEventsRequest* request,
                                                             Empty*) override
    {
        if (!IsCallAllowed(__func__)) return FinishAborted(context);
        // An id without a stream is only logged, and the call still ends OK. Otherwise the stream
        // is asked to end, but it stays counted until gRPC reports it done, and the idle countdown
        // rests until then.
        manager_.Unsubscribe(request->handler_ptr());
        return FinishOk(context);
    }

    ServerUnaryReactor* StopCore(CallbackServerContext* context, const Empty*, Empty*) override
    {
        if (!IsCallAllowed(__func__)) return FinishAborted(context);
        // Only asks for the stop. The watchdog shuts the server down on its own thread; doing it
        // in this handler would make the shutdown wait for the very call that started it.
        stop_.exchange(true);
        WakeWatchdog();
        return FinishOk(context);
    }

    ServerUnaryReactor* GetWorkDir(CallbackServerContext* context, const Empty*,
                                   corvane_api::WorkDirResponse* response) override
    {
        if (!IsCallAllowed(__func__)) return FinishAborted(context);
        // A path may hold bytes that are not UTF-8. They come back as U+FFFD, and such an answer
        // no longer names the directory exactly.
        response->set_work_dir(ToValidUtf8(core_->GetWorkDir()));
        return FinishOk(context);
    }

    ServerUnaryReactor* SetLogLevel(CallbackServerContext* context, const corvane_api::SetLogLevelRequest* request,
                                    Empty*) override
    {
        if (!IsCallAllowed(__func__)) return FinishAborted(context);
        // Levels above the signed range still mean "every line", not "none".
        const std::uint32_t level = request->log_level();
        // For example, 4294967295 becomes 2147483647, where a plain conversion to a signed 32-bit
        // value would give -1. A level of 3 stays 3.
        cv::SetLogLevel(level > INT32_MAX ? INT32_MAX : static_cast<LogLevel>(level));
        return FinishOk(context);
    }

    ServerUnaryReactor* GetStatus(CallbackServerContext* context, const Empty*,
                                  corvane_api::CorvaneStatusResponse* response) override
    {
        if (!IsCallAllowed(__func__)) return FinishAborted(context);
        response->set_status(core_->GetStatus().GetValue());
        return FinishOk(context);
    }

    ServerUnaryReactor* GetMaxLenLetterMessage(CallbackServerContext* context,
                                               const corvane_api::LetterMessageLenRequest*,
                                               corvane_api::LetterMessageLenResponse* response) override
    {
        if (!IsCallAllowed(__func__)) return FinishAborted(context);
        response->set_max_message_len(kMaxLetterMessageLen);
        return FinishOk(context);
    }

    // --- migration and encryption ---------------------------------------------------

    ServerUnaryReactor* GetMigrationProcessState(CallbackServerContext* context, const Empty*,
                                                 corvane_api::MigrationProcessStateResponse* response) override
    {
        if (!IsCallAllowed(__func__)) return FinishAborted(context);
        response->set_operation_status(1);
        response->set_data(core_->GetMigrationProcessState());
        return FinishOk(context);
    }

    ServerUnaryReactor* GetMigrationStageInfo(CallbackServerContext* context, const Empty*,
                                              corvane_api::MigrationStageInfoResponse* response) override
    {
        if (!IsCallAllowed(__func__)) return FinishAborted(context);
        // Without stage info the fields keep their defaults, zero steps among them, and the call
        // still ends OK. GetMassEncryptionProcessInfo does the same.
        if (auto info = core_->GetMigrationStageInfo()) {
            response->set_stage_tag(info->GetStageTag());
            response->set_total_steps(info->GetTotalSteps());
            response->set_completed_steps(info->GetCompletedSteps());
        }
        return FinishOk(context);
    }

    ServerUnaryReactor* GetMigrationStatistics(CallbackServerContext* context, const Empty*,
                                               corvane_api::MigrationStatisticsResponse* response) override
    {
        if (!IsCallAllowed(__func__)) return FinishAborted(context);
        // Taken once, so the four counts come from one answer of Core and not from four moments of
        // a running migration.
        const auto statistics = core_->GetMigrationStatistics();
        response->set_total_letters(statistics.totalLetters);
        response->set_drafts(statistics.drafts);
        response->set_encrypted_skipped(statistics.encryptedSkipped);
        response->set_skipped_from_omitted_folders(statistics.skippedFromOmittedFolders);
        return FinishOk(context);
    }

    ServerUnaryReactor* StartMigration(CallbackServerContext* context,
                                       const corvane_api::StartMigrationRequest* request,
                                       corvane_api::StartMigrationResponse* response) override
    {
        if (!IsCallAllowed(__func__)) return FinishAborted(context);
        response->set_operation_status(1);
        response->set_result_code(core_->StartMigration(request->input_folder()));
        return FinishOk(context);
    }

    ServerUnaryReactor* StopMigration(CallbackServerContext* context, const Empty*,
                                      corvane_api::StopMigrationResponse* response) override
    {
        if (!IsCallAllowed(__func__)) return FinishAborted(context);
        response->set_operation_status(1);
        response->set_data(core_->StopMigration());
        return FinishOk(context);
    }

    ServerUnaryReactor* EncryptLetter(CallbackServerContext* context, const corvane_api::EncryptLetterRequest* request,
                                      Empty*) override
    {
        if (!IsCallAllowed(__func__)) return FinishAborted(context);
        if (!core_->LetterEncryption(request->letter_id(), ENCRYPTION_ACTION_ENCRYPT)) {
            LOG_ERROR("Failed to save letter with encryption");
            return FinishAborted(context);
        }
        return FinishOk(context);
    }

    ServerUnaryReactor* DecryptLetter(CallbackServerContext* context, const corvane_api::DecryptLetterRequest* request,
                                      Empty*) override
    {
        if (!IsCallAllowed(__func__)) return FinishAborted(context);
        if (!core_->LetterEncryption(request->letter_id(), ENCRYPTION_ACTION_DECRYPT)) {
            LOG_ERROR("Failed to save letter with decryption");
            return FinishAborted(context);
        }
        return FinishOk(context);
    }

    ServerUnaryReactor*
    GetMassEncryptionProcessState(CallbackServerContext* context, const Empty*,
                                  corvane_api::MassEncryptionProcessStateResponse* response) override
    {
        if (!IsCallAllowed(__func__)) return FinishAborted(context);
        response->set_operation_status(1);
        response->set_data(core_->GetMassEncryptionProcessState());
        return FinishOk(context);
    }

    ServerUnaryReactor* GetMassEncryptionProcessInfo(CallbackServerContext* context, const Empty*,
                                                     corvane_api::MassEncryptionProcessInfoResponse* response) override
    {
        if (!IsCallAllowed(__func__)) return FinishAborted(context);
        if (auto info = core_->GetMassEncryptionProcessInfo()) {
            response->set_total_steps(info->GetTotalSteps());
            response->set_completed_steps(info->GetCompletedSteps());
        }
        return FinishOk(context);
    }

    ServerUnaryReactor* GetMassEncryptionStatistics(CallbackServerContext* context, const Empty*,
                                                    corvane_api::MassEncryptionStatisticsResponse* response) override
    {
        if (!IsCallAllowed(__func__)) return FinishAborted(context);
        response->set_operation_status(1);
        response->set_successfully_processed_letters(static_cast<uint32_t>(core_->GetMassEncryptionStatistics()));
        return FinishOk(context);
    }

    ServerUnaryReactor* StartEncryption(CallbackServerContext* context,
                                        const corvane_api::StartEncryptionRequest* request,
                                        corvane_api::StartEncryptionResponse* response) override
    {
        if (!IsCallAllowed(__func__)) return FinishAborted(context);
        response->set_operation_status(1);
        response->set_data(core_->StartMassEncryption(ENCRYPTION_ACTION_ENCRYPT, request->is_mandatory()));
        return FinishOk(context);
    }

    ServerUnaryReactor* StartDecryption(CallbackServerContext* context, const Empty*,
                                        corvane_api::StartEncryptionResponse* response) override
    {
        if (!IsCallAllowed(__func__)) return FinishAborted(context);
        response->set_operation_status(1);
        // The request is Empty and has no is_mandatory field, so decryption is started as not
        // mandatory.
        response->set_data(core_->StartMassEncryption(ENCRYPTION_ACTION_DECRYPT, false));
        return FinishOk(context);
    }

    ServerUnaryReactor* StopEncryption(CallbackServerContext* context, const Empty*,
                                       corvane_api::StopEncryptionResponse* response) override
    {
        if (!IsCallAllowed(__func__)) return FinishAborted(context);
        response->set_operation_status(1);
        response->set_data(core_->StopMassEncryption());
        return FinishOk(context);
    }

private:
    void WatchdogThread();

    // A stop request need not wait for the rest of the tick.
    void WakeWatchdog()
    {
        // stop_ is set without this mutex, so the lock is what keeps the wake-up from being lost.
        // The watchdog holds the mutex from its test of stop_ until it sleeps: either it has yet
        // to test and sees the flag, or it already sleeps and gets the notification. Without the
        // lock the notification could fall between the two and the stop would wait for the end of
        // the tick.
        std::lock_guard lock(tick_mutex_);
        tick_.notify_all();
    }

    // Attachments listed by a client letter must be free (0) or its own; taking
    // another letter's attachment would move it away from that letter.
    bool AttachmentsBelongTo(const Letter& letter)
    {
        const StoragePtr storage = core_->GetStorage();
        for (uint32_t id : letter.GetAttachmentIds()) {
            AttachmentPtr attachment = storage->GetAttachment(id);
            // For a letter with id 9, an attachment whose letter id is 0 or 9 passes and one with
            // letter id 7 refuses the whole letter. An id the store doesn't know passes here and
            // is left to the save or the send.
            if (attachment && attachment->GetLetterId() != 0 && attachment->GetLetterId() != letter.GetId()) {
                LOG_ERROR("Attachment {} belongs to letter {}, not to letter {}", id, attachment->GetLetterId(),
                          letter.GetId());
                return false;
            }
        }
        return true;
    }

    // Whether every letter found lies in the same folder (letters not found are
    // left to the move itself, which reports them).
    bool InOneFolder(const IdList& ids)
    {
        const StoragePtr storage = core_->GetStorage();
        // Empty until the first letter is found; each later one is compared with it. Folders 3,
        // not found, 3 give true; 3, 5 give false at the second letter. An empty list gives true,
        // and the move itself then decides.
        std::optional<uint32_t> folder;
        for (uint32_t id : ids) {
            LetterPtr letter = storage->GetLetter(id);
            if (!letter) continue;
            if (folder && *folder != letter->GetFolderId()) return false;
            folder = letter->GetFolderId();
        }
        return true;
    }

    std::shared_ptr<Core> core_;
    EventReactorManager manager_;
    const WatchdogPeriods periods_;
    std::thread watchdog_;
    // Ticks left before an idle stop. Whichever thread finishes a call refills it, while the
    // watchdog counts it down, hence the atomic.
    std::atomic<int> idle_countdown_;
    // Goes from false to true once and is not cleared again, so every later test in the watchdog
    // sees the stop.
    std::atomic<bool> stop_{false};
    std::atomic<bool> new_version_{false};
    int repeat_counter_ = 0; // watchdog thread only
    // Guards no data; it only orders a stop request against the watchdog's wait.
    std::mutex tick_mutex_;
    std::condition_variable tick_;
};

// Runs the calls that write the store, or wait for its lock or for files, on threads of the
// service's own: however long a write keeps the store, and however many calls wait for it, the
// library's few threads stay free for the health check, the status and the reads, which wait for
// no write (the store reads on connections of their own).
class CallWorkers {
public:
    explicit CallWorkers(size_t count)
    {
        for (size_t i = 0; i < count; ++i) {
            threads_.emplace_back([this] { Run(); });
        }
    }
    // Every call posted is run before the threads end: each one finishes its gRPC call.
    ~CallWorkers()
    {
        {
            std::lock_guard lock(mutex_);
            // Changed under the mutex, because a worker that has just found nothing to do but
            // isn't asleep yet would otherwise miss the notification and block the join for good.
            stopping_ = true;
        }
        posted_.notify_all();
        for (auto& thread : threads_) thread.join();
    }
    CallWorkers(const CallWorkers&) = delete;
    CallWorkers& operator=(const CallWorkers&) = delete;

    // Returns as soon as the work is queued and doesn't wait for it to run. Work is taken in the
    // order it was posted, but several threads run it side by side, so two calls may finish in
    // either order; a client that needs an order must wait for the first answer. Work must not let
    // an exception escape, as that would end the process.
    void Post(std::function<void()> work)
    {
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(std::move(work));
        }
        posted_.notify_one();
    }

private:
    void Run()
    {
        for (;;) {
            std::function<void()> work;
            {
                std::unique_lock lock(mutex_);
                posted_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
                // The queue is tested, not stopping_: a stop with work left goes on to run it, and
                // each worker leaves only when the queue is empty. After the wait an empty queue
                // can only mean a stop.
                if (queue_.empty()) return;
                work = std::move(queue_.front());
                queue_.pop_front();
            }
            // Runs outside the lock, or only one call could run at a time and Post would wait for
            // it.
            work();
        }
    }

    std::mutex mutex_;
    std::condition_variable posted_;
    std::deque<std::function<void()>> queue_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

// More threads than cores: a call that waits (a file, another connection's write) must not
// hold back the calls behind it.
size_t CallWorkerCount()
{
    // With 4 cores this gives 16, with 12 it gives 24. hardware_concurrency may return 0 when the
    // number is unknown, and the lower bound then gives 16.
    return std::max<size_t>(16, 2 * static_cast<size_t>(std::thread::hardware_concurrency()));
}

// The handlers as the library sees them: those that write the store or wait for its lock run on
// the call workers, the others (reads, status, work directory, log level, limits, subscriptions,
// progress) at once, on the library's thread, which a worker's hand-over would only delay.
// A handler answers its call itself (its reactor's Finish), on whichever thread runs it.
class ApiService final : public ApiHandlers {
public:
    explicit ApiService(const WatchdogPeriods& periods) : ApiHandlers(periods), workers_(CallWorkerCount()) {}

// Overrides one handler so that it runs on a call worker. The reactor is taken on the library's
// thread and returned to gRPC at once; the call stays open until the worker finishes that same
// reactor, which FinishCall finds in t_workerReactor. Until then context, request and response
// stay valid, so the lambda can hold plain pointers. The name is qualified with ApiHandlers::
// because an unqualified call would reach this override again and post itself without end. The
// gate is asked inside the handler, so it sees Core's status when the worker starts, not when the
// call arrives.
#define CV_ON_WORKER(Method, Request, Response)                                                                        \
    ServerUnaryReactor* Method(CallbackServerContext* context, const Request* request, Response* response) override    \
    {                                                                                                                  \
        ServerUnaryReactor* reactor = context->DefaultReactor();                                                       \
        workers_.Post([this, context, request, response, reactor] {                                                    \
            t_workerReactor = reactor;                                                                                 \
            ApiHandlers::Method(context, request, response);                                                           \
            t_workerReactor = nullptr;                                                                                 \
        });                                                                                                            \
        return reactor;                                                                                                \
    }
    // The request and response types must match the handler's exactly; override turns a mismatch
    // into a compile error. A handler that isn't listed runs on the library's thread.
    CV_ON_WORKER(GetMailFoldersTypeForCreateFolder, Empty, corvane_api::MailFolderTypeList)
    CV_ON_WORKER(CreateMailFolder, corvane_api::CreateMailFolderRequest, corvane_api::CreateMailFolderResponse)
    CV_ON_WORKER(RemoveMailFolder, corvane_api::GetByIdRequest, corvane_api::RemoveMailFolderResponse)
    CV_ON_WORKER(RenameMailFolder, corvane_api::RenameMailFolderRequest, corvane_api::RenameMailFolderResponse)
    CV_ON_WORKER(ClearMailFolder, corvane_api::GetByIdRequest, corvane_api::ClearMailFolderResponse)
    CV_ON_WORKER(MoveMailFolder, corvane_api::MoveMailFolderRequest, corvane_api::MoveMailFolderResponse)
    CV_ON_WORKER(GetMailFoldersTypeForMoveFolder, corvane_api::GetByIdRequest, corvane_api::MailFolderTypeList)
    CV_ON_WORKER(SaveLetter, corvane_api::Letter, Empty)
    CV_ON_WORKER(SendLetter, corvane_api::Letter, Empty)
    CV_ON_WORKER(GetMailFoldersTypeForMoveLetters, corvane_api::GetByIdRequest, corvane_api::MailFolderTypeList)
    CV_ON_WORKER(GetMailFoldersTypeForMoveLetterWithCheckType, corvane_api::MailFoldersTypeForMoveLetterRequest,
                 corvane_api::MailFolderTypeList)
    CV_ON_WORKER(MoveLetterToMailFolder, corvane_api::MoveLetterToMailFolderRequest, Empty)
    CV_ON_WORKER(MoveLetterToMailFolderAndHandleResponse, corvane_api::MoveLetterToMailFolderRequest,
                 corvane_api::MoveItemResponse)
    CV_ON_WORKER(MoveAllLettersToMailFolder, corvane_api::MoveAllLettersToMailFolderRequest,
                 corvane_api::MoveItemResponse)
    CV_ON_WORKER(MoveSelectedLettersToMailFolder, corvane_api::MoveSelectedLettersToMailFolderRequest,
                 corvane_api::MoveItemResponse)
    CV_ON_WORKER(MarkLetterAsRead, corvane_api::MarkLetterAsReadRequest, Empty)
    CV_ON_WORKER(DuplicateLetterAttachments, corvane_api::GetByIdRequest, corvane_api::AttachmentList)
    CV_ON_WORKER(CreateAttachment, corvane_api::CreateAttachmentRequest, corvane_api::Attachment)
    CV_ON_WORKER(RemoveAttachment, corvane_api::GetByIdRequest, Empty)
    CV_ON_WORKER(ExportAttachment, corvane_api::ExportAttachmentRequest, Empty)
    CV_ON_WORKER(ExportAttachmentToFile, corvane_api::ExportAttachmentRequest, Empty)
    CV_ON_WORKER(UpdateParameterValue, corvane_api::UpdateParameterValueRequest, Empty)
    CV_ON_WORKER(StartMigration, corvane_api::StartMigrationRequest, corvane_api::StartMigrationResponse)
    CV_ON_WORKER(StopMigration, Empty, corvane_api::StopMigrationResponse)
    CV_ON_WORKER(EncryptLetter, corvane_api::EncryptLetterRequest, Empty)
    CV_ON_WORKER(DecryptLetter, corvane_api::DecryptLetterRequest, Empty)
    CV_ON_WORKER(StartEncryption, corvane_api::StartEncryptionRequest, corvane_api::StartEncryptionResponse)
    CV_ON_WORKER(StartDecryption, Empty, corvane_api::StartEncryptionResponse)
    CV_ON_WORKER(StopEncryption, Empty, corvane_api::StopEncryptionResponse)
#undef CV_ON_WORKER

private:
    // Destroyed before the handlers' state: the calls still posted run to their end first.
    CallWorkers workers_;
};

// Guards the two pointers below, not the work of the objects. StartApiService must not hold it
// while it waits for the server or joins the watchdog: the watchdog takes it in ShutdownApiServer,
// and each would wait for the other.
std::mutex g_holder_mutex;
std::unique_ptr<ApiService> g_service;
std::unique_ptr<grpc::Server> g_server;

// The loop ends in three ways: a stop was requested, the idle countdown ran out, or a repeat of
// the new-version event found no subscriber. All of them lead to the same shutdown below, which
// lets StartApiService return from its wait.
void ApiHandlers::WatchdogThread()
{
    while (!stop_.load()) {
        // The flag is cleared before the check, so a signal that comes during the check causes
        // another one, while several signals before it are served by one. tick_mutex_ must not be
        // held here, since the check may end in RequestStop, which takes it.
        if (NewVersionCheckPending.exchange(false)) NotifyAboutNewVersion();
        // The count goes down only while no stream is open; a stream pauses it without refilling
        // it. Starting from 900, the first tick leaves 899, the 900th leaves 0 and the 901st
        // leaves -1 and ends the loop, which is 900 waits of a second. With a period of 1 the loop
        // ends at the second tick. fetch_sub returns the old value, hence the extra - 1.
        if (manager_.GetReactorsCount() == 0 && idle_countdown_.fetch_sub(1) - 1 < 0) break;
        // repeat_counter_ moves only after a new version was announced, as the left side is tested
        // first. With a period of 300 the subscribers hear of it again on every 300th tick from
        // then on.
        if (new_version_.load() && ++repeat_counter_ >= periods_.repeat) {
            repeat_counter_ = 0;
            if (manager_.GetReactorsCount() > 0) {
                manager_.NotifyAll(corvane_api::NEW_VERSION_AVAILABLE, 0);
            } else {
                // No break is needed: the wait below finds the flag set, returns at once, and the
                // loop condition ends the loop.
                stop_.store(true);
            }
        }
        std::unique_lock lock(tick_mutex_);
        // The predicate sends a spurious wake-up back to sleep for the rest of the tick, so the
        // countdowns, which count ticks and not time, don't run fast. Only a stop cuts the wait
        // short.
        tick_.wait_for(lock, kWatchdogTick, [this] { return stop_.load(); });
    }
    // Open event streams would hold the shutdown until its deadline; they end
    // now, as the shutdown would end them, and their clients learn it at once.
    manager_.CancelAll();
    ShutdownApiServer();
}

} // namespace

// Blocks for the whole life of the service and returns after the server and the service object are
// gone. It throws when Core can't be built or the server can't be started.
void StartApiService(const std::string& address)
{
    // A process-wide switch that gRPC reads when a server is built, so it has to come before
    // BuildAndStart.
    grpc::EnableDefaultHealthCheckService(true);
    const WatchdogPeriods periods = ReadTestSettings();

    // Held until g_server is set, so a watchdog that wants to stop the server or announce a
    // version during the start waits and then finds both pointers in place.
    std::unique_lock lock(g_holder_mutex);
    auto builder = std::make_unique<grpc::ServerBuilder>();
    builder->AddListeningPort(address, grpc::InsecureServerCredentials());

    // Core's construction error propagates once the lock and the builder are gone.
    auto service = std::make_unique<ApiService>(periods);
    // Ownership moves to g_service below; this pointer stays good for as long as g_service holds
    // the object.
    ApiService* raw_service = service.get();
    raw_service->StartWatchdog();
    g_service = std::move(service);

    builder->RegisterService(raw_service);
    g_server = builder->BuildAndStart();
    if (!g_server) {
        LOG_ERROR("Failed to create gRPC server");
        builder.reset();
        // Taken out of the global so that the lock can be released before the object is destroyed.
        // Its destructor joins the watchdog, whose last step is ShutdownApiServer; with the lock
        // still held here, both threads would wait forever. That shutdown then finds g_server
        // empty and does nothing.
        std::unique_ptr<ApiService> failed = std::move(g_service);
        lock.unlock();
        failed->RequestStop();
        failed.reset(); // joins the watchdog, which ends within a tick
        // The process must not report success for a service that never ran.
        throw std::runtime_error("Failed to create gRPC server on " + address);
    }
    builder.reset();
    // A plain pointer, so that the wait below needs no lock. It stays valid because g_server is
    // moved out only further down in this function, after the wait. A shutdown that comes before
    // the wait makes it return at once.
    grpc::Server* server = g_server.get();
    lock.unlock();

    LOG_INFO("CV API service has started on socket: {}", address);
    server->Wait();

    std::unique_ptr<grpc::Server> ended_server;
    std::unique_ptr<ApiService> ended_service;
    {
        // The pointers are emptied under the lock, so later callers find nothing to act on, but
        // the objects are destroyed after it is released, as the watchdog may still need the lock
        // before it can be joined.
        std::lock_guard guard(g_holder_mutex);
        ended_server = std::move(g_server);
        ended_service = std::move(g_service);
    }
    // The server goes first: gRPC requires a registered service to outlive it. Destroying the
    // service then runs the calls still posted, joins the watchdog and releases Core.
    ended_server.reset();
    ended_service.reset();
    LOG_INFO("CV API service has ended");
}

void ShutdownApiServer()
{
    // Holding the lock keeps the server alive: StartApiService needs it before it can take the
    // server away, even when its wait has already returned. The call may last until the deadline
    // of 5 seconds. With no server, before the start or after the end, it does nothing.
    std::lock_guard lock(g_holder_mutex);
    if (g_server) g_server->Shutdown(std::chrono::system_clock::now() + kShutdownDeadline);
}

// Called from the watchdog thread when the installed version differs. Subscribers are told and the
// service goes on, so that they can choose when to leave; without any, it stops by itself. Before
// the service exists or after it has ended there is nothing to do.
void HandleNewVersionInstalled()
{
    std::lock_guard lock(g_holder_mutex);
    if (!g_service) return;
    if (g_service->SubscribersCount() > 0) {
        g_service->AnnounceNewVersion();
    } else {
        g_service->RequestStop();
    }
}

// In an error status GetLetters is refused while GetStatus passes, being on the list. In any other
// status each name passes, and so it does when no service object has set the gate's Core. The
// status is read afresh for each call, so calls are let through again as soon as the error is
// over.
bool IsCallAllowed(const std::string& name)
{
    Core* core = g_gate_core.load();
    const bool error_status = core != nullptr && core->GetStatus().GetType() == CvStatus::TYPE_ERROR;
    if (!error_status || AlwaysAllowed().count(name) != 0) {
        LOG_VERBOSE("Call '{}' allowed", name);
        return true;
    }
    LOG_ERROR("Call '{}' is not allowed due to error status", name);
    return false;
}

} // namespace cv
