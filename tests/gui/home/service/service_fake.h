// A service whose parameters, counts and run states the long-run pages read,
// answered by FakeService; and helpers to watch the boxes and window changes
// of a page.
#pragma once

#include <QApplication>
#include <QPushButton>
#include <QTest>
#include <QWidget>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fake_service.h"
#include "home/model/route.h"
#include "widgets/confirmation_dialog.h"

namespace cvtest {

// Holds the answers of a pretended service and the tools to watch a page react to them.
// installService registers handlers that refer to a ServiceState and read it at each call, so a
// test can change an answer at any time, but the state must stay alive as long as the handlers may
// be called. EventFeed pushes events and waits for their delivery, RouteRecorder collects the
// window changes, and the box helpers look through the application's top-level widgets. The
// waiting helpers run the Qt event loop, so pages go on working meanwhile.
struct ServiceState {
    // Only this parameter starts as 1. Others are absent from the map and read as 0.
    std::map<std::string, int> parameters{{"encryption.all_letters", 1}};
    bool keepWrites = true; // false: writes are refused and not stored
    quint32 allLetters = 0;
    quint32 userFolders = 0;
    corvane_api::MassEncryptionProcessState massState = corvane_api::MASS_ENCRYPTION_PROCESS_IDLE;
    quint32 massTotal = 0;
    corvane_api::MassEncryptionResult startAnswer = corvane_api::MASS_ENCRYPTION_SUCCESS;
    corvane_api::MassEncryptionCancellationResult stopAnswer = corvane_api::MASS_ENCRYPTION_CANCELLATION_SUCCESS;
    quint32 processedLetters = 0;
    corvane_api::MigrationProcessState migrationState = corvane_api::IDLE;
    int stageTag = 0;
    quint32 stageTotal = 0;
    corvane_api::MigrationResult migrationStartAnswer = corvane_api::MIGRATION_SUCCESS;
    corvane_api::MigrationCancellationResult migrationStopAnswer = corvane_api::MIGRATION_CANCELLATION_SUCCESS;
    corvane_api::MigrationStatisticsResponse migrationStatistics;
};

// A handler answering success and `data` as it is at call time.
template <class Response, class Data>
auto statusAndData(const Data& data)
{
    // Captures a reference, not a value: that is what makes later changes of the state visible.
    // The argument must therefore be a lasting object such as a state member, never a temporary.
    return [&data] {
        Response response;
        response.set_operation_status(1);
        response.set_data(data);
        return response;
    };
}

// Installs handlers that answer from `state` (read at call time).
inline void installService(FakeService& fake, ServiceState& state)
{
    fake.on("GetParameterValue", [&state](const corvane_api::ParameterValueRequest& request) {
        corvane_api::ParameterValueResponse response;
        response.set_operation_status(1);
        // operator[] adds an unknown key with 0, so a parameter that was never set is answered as
        // a successful read of 0.
        response.set_data(state.parameters[request.key_name()]);
        return response;
    });
    fake.on("UpdateParameterValue", [&state](const corvane_api::UpdateParameterValueRequest& request) {
        // A refused write leaves the map untouched, so reading the parameter back gives the old
        // value.
        if (!state.keepWrites) return false;
        state.parameters[request.key_name()] = request.value();
        return true;
    });
    fake.on("GetAllLettersCount", [&state] {
        corvane_api::LettersCountResponse response;
        response.set_is_operation_successful(true);
        response.set_count(state.allLetters);
        return response;
    });
    fake.on("GetUserDefinedMailFoldersCount", [&state] {
        corvane_api::MailFolderCountResponse response;
        response.set_operation_status(1);
        response.set_count(state.userFolders);
        return response;
    });
    fake.on("GetMassEncryptionProcessState",
            statusAndData<corvane_api::MassEncryptionProcessStateResponse>(state.massState));
    fake.on("GetMassEncryptionProcessInfo", [&state] {
        corvane_api::MassEncryptionProcessInfoResponse response;
        response.set_total_steps(state.massTotal);
        // Completed steps are fixed at 0; progress reaches a page through events only.
        response.set_completed_steps(0);
        return response;
    });
    // One handler serves both directions, so startAnswer decides the result of encryption and
    // decryption starts alike.
    auto start = statusAndData<corvane_api::StartEncryptionResponse>(state.startAnswer);
    // The wrapper takes the request and drops it, since the shared handler has no parameter.
    fake.on("StartEncryption", [start](const corvane_api::StartEncryptionRequest&) { return start(); });
    fake.on("StartDecryption", start);
    fake.on("StopEncryption", statusAndData<corvane_api::StopEncryptionResponse>(state.stopAnswer));
    fake.on("GetMassEncryptionStatistics", [&state] {
        corvane_api::MassEncryptionStatisticsResponse response;
        response.set_operation_status(1);
        response.set_successfully_processed_letters(state.processedLetters);
        return response;
    });
    fake.on("GetMigrationProcessState",
            statusAndData<corvane_api::MigrationProcessStateResponse>(state.migrationState));
    fake.on("GetMigrationStageInfo", [&state] {
        corvane_api::MigrationStageInfoResponse response;
        response.set_stage_tag(state.stageTag);
        response.set_total_steps(state.stageTotal);
        response.set_completed_steps(0);
        return response;
    });
    // Written out because this response carries its answer in result_code, while statusAndData
    // fills the data field.
    fake.on("StartMigration", [&state](const corvane_api::StartMigrationRequest&) {
        corvane_api::StartMigrationResponse response;
        response.set_operation_status(1);
        response.set_result_code(state.migrationStartAnswer);
        return response;
    });
    fake.on("StopMigration", statusAndData<corvane_api::StopMigrationResponse>(state.migrationStopAnswer));
    // The whole response comes from the state, so a test has to set its status as well as its
    // numbers.
    fake.on("GetMigrationStatistics", [&state] { return state.migrationStatistics; });
    fake.succeed("StopCore");
}

// Emits events one after the other and waits until each was delivered.
class EventFeed {
public:
    // Starts from what the fake has already executed, so earlier deliveries are not taken for
    // those of this feed.
    explicit EventFeed(FakeService& fake) : fake_(fake), sent_(fake.executed()) {}
    bool operator()(int type, int value)
    {
        if (!fake_.emitEvent(type, value)) return false;
        // Counts up before waiting: with 3 executed at the start, the first event waits for 4 and
        // the second for 5. An event that could not be emitted returns above and leaves the count
        // alone.
        return fake_.waitForDeliveries(++sent_);
    }

private:
    FakeService& fake_;
    std::size_t sent_;
};

// The window changes a page asked for, in order.
struct RouteRecorder {
    std::vector<cvgui::RouteOptions> routes;
    cvgui::ChangeWindow callback()
    {
        // The callback points back to this recorder, so the recorder must outlive the page and
        // stay where it is.
        return [this](const cvgui::RouteOptions& options) { routes.push_back(options); };
    }
    bool waitFor(std::size_t count, int timeoutMs = 3000)
    {
        // Satisfied by more routes than asked for. To rule out extra ones, settle and compare the
        // exact size.
        return QTest::qWaitFor([&] { return routes.size() >= count; }, timeoutMs);
    }
    std::optional<cvgui::RouteInfo> last() const
    {
        // Gives nullopt while no window change was asked for, so comparing it with a route fails
        // instead of reading an empty vector.
        return routes.empty() ? std::nullopt : cvgui::routeOf(routes.back());
    }
};

// The boxes on screen over every window.
inline std::vector<cvgui::ConfirmationBox*> visibleBoxes()
{
    std::vector<cvgui::ConfirmationBox*> boxes;
    for (QWidget* top : QApplication::topLevelWidgets()) {
        for (auto* box : top->findChildren<cvgui::ConfirmationBox*>()) {
            if (box->isVisible()) boxes.push_back(box);
        }
        // findChildren does not return the widget it is called on, so a box that is itself a
        // top-level window is tested here.
        if (auto* box = qobject_cast<cvgui::ConfirmationBox*>(top); box && box->isVisible()) boxes.push_back(box);
    }
    // A box with a parent can also be a top-level window and is then found twice. Sorting by
    // address brings the copies together for unique, so the result is not in opening order and
    // index 0 is meaningful only when one box is open.
    std::sort(boxes.begin(), boxes.end());
    boxes.erase(std::unique(boxes.begin(), boxes.end()), boxes.end());
    return boxes;
}

inline bool waitForBoxes(std::size_t count, int timeoutMs = 3000)
{
    // Needs the exact number, so 0 waits for every box to close. With one box already open,
    // waiting for 1 succeeds at once.
    return QTest::qWaitFor([&] { return visibleBoxes().size() == count; }, timeoutMs);
}

// Lets every pending next-turn action run.
inline void settle()
{
    // Several rounds, because an action may queue another one.
    for (int i = 0; i < 5; ++i) {
        QCoreApplication::processEvents();
        // processEvents does not by itself carry out every deleteLater, so deferred deletions are
        // sent explicitly.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

inline void press(QPushButton* button)
{
    // Sends mouse events to the widget, whereas click() would call the button directly.
    QTest::mouseClick(button, Qt::LeftButton);
}

} // namespace cvtest
