// Mass encryption and decryption models against FakeService: counters from
// events, start and stop, finishing, and the mandatory-run failure.
#include <gtest/gtest.h>

#include <QSignalSpy>

#include "home/model/app_close_handler.h"
#include "home/service/encryption_models.h"
#include "home/service/letter_encryption.h"
#include "service_fake.h"

using namespace cvgui;
using namespace cvtest;

namespace {

// The event numbers the tests feed in; they must match the ones the models listen for.
constexpr int kStarted = 21, kTotal = 22, kProgress = 23, kFinished = 24;

// Installs the fake service together with its state. Tests change the state afterwards too, and
// later calls answer from the changed values, so one test can move the service from idle to
// running.
class EncryptionModelTest : public ::testing::Test {
protected:
    void SetUp() override { installService(fake, state); }
    FakeService fake;
    ServiceState state;
};

std::pair<qint64, qint64> counters(const EncryptionModel& m)
{
    return {m.stageProgress(), m.totalStageProgress()};
}

// Before any event the counters read 1 of 1, so the display never has a total of zero.
TEST_F(EncryptionModelTest, FreshRunShowsOneOfOneThenFollowsTheServiceInStepsOfFifty)
{
    EncryptionModel model;
    QSignalSpy changed(&model, &EncryptionModel::changed);
    EXPECT_FALSE(model.isEncryptionStarted());
    EXPECT_EQ(counters(model), std::make_pair(qint64{1}, qint64{1}));

    EventFeed feed(fake);
    ASSERT_TRUE(feed(kStarted, 0));
    ASSERT_TRUE(feed(kTotal, 120));
    EXPECT_EQ(counters(model), std::make_pair(qint64{1}, qint64{120}));
    // Each pair is the value sent and the value shown. 121 exceeds the total of 120 and is
    // dropped, so 100 stays; 120 equals the total and is accepted.
    const std::vector<std::pair<int, qint64>> steps{{50, 50}, {100, 100}, {121, 100}, {120, 120}};
    for (const auto& [value, shown] : steps) {
        ASSERT_TRUE(feed(kProgress, value));
        EXPECT_EQ(model.stageProgress(), shown) << "after progress " << value;
    }
    // Total and each progress event notify, also the one that was ignored.
    EXPECT_EQ(changed.count(), 5);
}

// The total starts at 1, so a progress of 50 is out of range until a total event raises it.
TEST_F(EncryptionModelTest, ProgressAboveTheInitialTotalIsIgnoredUntilTheTotalArrives)
{
    EncryptionModel model;
    EventFeed feed(fake);
    ASSERT_TRUE(feed(kProgress, 50));
    EXPECT_EQ(counters(model), std::make_pair(qint64{1}, qint64{1}));
}

TEST_F(EncryptionModelTest, ModelOpenedOnARunningRunKnowsItsTotalAndThatItRuns)
{
    // Set before the model is built, because a model opened in the middle of a run missed the
    // start and total events and must ask the service for them.
    state.massState = corvane_api::MASS_ENCRYPTION_PROCESS_IN_PROGRESS;
    state.massTotal = 300;
    EncryptionModel encryption;
    EXPECT_TRUE(encryption.isEncryptionStarted());
    EXPECT_EQ(counters(encryption), std::make_pair(qint64{1}, qint64{300}));
    // The same state is no decryption.
    DecryptionModel decryption;
    EXPECT_FALSE(decryption.isDecryptionStarted());
    EXPECT_EQ(decryption.totalStageProgress(), 1);
}

// Value 0 completes and writes mandatory state 2. Values 1 and 255 report an error but leave the
// state at 0, since the action handed to the error handler has not been run. The remaining values
// do nothing.
TEST_F(EncryptionModelTest, FinishValuesLeadToCompletionErrorOrNothing)
{
    struct Case {
        int value;
        int completions;
        int errors;
        int mandatoryState; // parameter afterwards
    };
    const Case cases[] = {{0, 1, 0, 2}, {1, 0, 1, 0}, {255, 0, 1, 0}, {2, 0, 0, 0}, {3, 0, 0, 0}, {77, 0, 0, 0}};
    for (const Case& c : cases) {
        // A successful pass writes 2, so the parameter is reset before each case.
        state.parameters["encryption.mandatory_state"] = 0;
        int completions = 0;
        QStringList errors;
        // Declared after the counter and the list that its callbacks capture by reference, so it
        // is destroyed before them.
        EncryptionModel model([&](const QString& message, std::function<void()>) { errors << message; },
                              [&] { ++completions; });
        EventFeed feed(fake);
        ASSERT_TRUE(feed(kFinished, c.value));
        EXPECT_EQ(completions, c.completions) << c.value;
        EXPECT_EQ(errors.size(), c.errors) << c.value;
        if (!errors.isEmpty()) {
            EXPECT_EQ(errors[0], QStringLiteral("Не удалось выполнить шифрование. Обратитесь к администратору"));
        }
        EXPECT_EQ(state.parameters["encryption.mandatory_state"], c.mandatoryState) << c.value;
    }
}

// The three values cover completion, error and no reaction in one model, so exactly one completion
// and one message are expected.
TEST_F(EncryptionModelTest, DecryptionFinishUsesItsOwnMessageAndWritesNoMandatoryState)
{
    int completions = 0;
    QStringList errors;
    DecryptionModel model([&](const QString& message) { errors << message; }, [&] { ++completions; });
    EventFeed feed(fake);
    ASSERT_TRUE(feed(kFinished, 0));
    ASSERT_TRUE(feed(kFinished, 1));
    ASSERT_TRUE(feed(kFinished, 3));
    EXPECT_EQ(completions, 1);
    EXPECT_EQ(errors, QStringList{QStringLiteral("Не удалось выполнить расшифрование. Обратитесь к администратору")});
    // Checks that the key is absent and not merely zero; reading it with operator[] would create
    // it.
    EXPECT_EQ(state.parameters.count("encryption.mandatory_state"), 0u);
}

TEST_F(EncryptionModelTest, StartSendsTheMandatoryFlagAndARefusalReportsOnce)
{
    QStringList errors;
    EncryptionModel model([&](const QString& message, std::function<void()>) { errors << message; });
    model.startEncryption(true);
    EXPECT_TRUE(fake.lastRequest<corvane_api::StartEncryptionRequest>("StartEncryption").is_mandatory());
    EXPECT_TRUE(model.isEncryptionStarted());
    EXPECT_TRUE(errors.isEmpty());

    // A new model for each answer keeps the started flag of the accepted run from hiding a
    // refusal.
    for (auto refusal : {corvane_api::MASS_ENCRYPTION_IS_RUNNING_NOW, corvane_api::MASS_ENCRYPTION_FAILED}) {
        state.startAnswer = refusal;
        errors.clear();
        EncryptionModel refused([&](const QString& message, std::function<void()>) { errors << message; });
        refused.startEncryption(false);
        EXPECT_FALSE(refused.isEncryptionStarted());
        EXPECT_EQ(errors.size(), 1) << refusal;
    }
    // A call that fails altogether counts as a refusal too.
    fake.fail("StartDecryption");
    QStringList decryptionErrors;
    DecryptionModel decryption([&](const QString& message) { decryptionErrors << message; });
    // The service gives no usable answer here, yet the model must act as on a refusal: not
    // started, and one message.
    decryption.startDecryption();
    EXPECT_FALSE(decryption.isDecryptionStarted());
    EXPECT_EQ(decryptionErrors.size(), 1);
}

TEST_F(EncryptionModelTest, StartDoesNothingWhileARunOfItsKindGoesOn)
{
    EncryptionModel model;
    // Changed after the model was built, so the model itself believes that nothing runs. The start
    // must ask the service again, or it would send a second StartEncryption.
    state.massState = corvane_api::MASS_ENCRYPTION_PROCESS_IN_PROGRESS;
    model.startEncryption(false);
    EXPECT_EQ(fake.count("StartEncryption"), 0u);
    DecryptionModel decryption;
    state.massState = corvane_api::MASS_DECRYPTION_PROCESS_IN_PROGRESS;
    decryption.startDecryption();
    EXPECT_EQ(fake.count("StartDecryption"), 0u);
}

// Callers continue their own work in the action, so it has to run once per stop even when there
// was nothing to cancel or the call itself failed.
TEST_F(EncryptionModelTest, StopRunsTheActionWhateverTheServiceAnswers)
{
    for (auto answer : {corvane_api::MASS_ENCRYPTION_CANCELLATION_SUCCESS, corvane_api::MASS_ENCRYPTION_NOT_RUNNING,
                        corvane_api::MASS_ENCRYPTION_ALREADY_CANCELLED}) {
        state.stopAnswer = answer;
        int after = 0;
        EncryptionModel encryption;
        encryption.stopEncryption([&] { ++after; });
        DecryptionModel decryption;
        decryption.stopDecryption([&] { ++after; });
        // One call from each of the two models.
        EXPECT_EQ(after, 2) << answer;
    }
    fake.fail("StopEncryption");
    int after = 0;
    EncryptionModel model;
    model.stopEncryption([&] { ++after; });
    EXPECT_EQ(after, 1);
}

// The error handler receives an action to run later, for instance when the message is
// acknowledged. Until then the service keeps running; the action then records state 1, stops the
// core and closes the application without a restart.
TEST_F(EncryptionModelTest, FailureActionLeavesTheMandatoryRunIncompleteStopsTheServiceAndClosesTheApp)
{
    std::vector<bool> exits;
    AppCloseHandler::instance().setExitAction([&](bool restart) { exits.push_back(restart); });
    std::function<void()> action;
    EncryptionModel model([&](const QString&, std::function<void()> a) { action = std::move(a); });
    EventFeed feed(fake);
    ASSERT_TRUE(feed(kFinished, 1));
    // Calling an empty std::function would throw, so the test stops here if no action was handed
    // over.
    ASSERT_TRUE(action);
    EXPECT_EQ(fake.count("StopCore"), 0u);
    action();
    EXPECT_EQ(state.parameters["encryption.mandatory_state"], 1);
    EXPECT_EQ(fake.count("StopCore"), 1u);
    EXPECT_EQ(exits, std::vector<bool>{false});
    // The exit action refers to a local vector, so it is removed from the shared handler before
    // that vector goes away.
    AppCloseHandler::instance().setExitAction({});
}

TEST_F(EncryptionModelTest, DisposedModelHearsNoMoreEvents)
{
    int completions = 0;
    auto model = std::make_unique<EncryptionModel>(EncryptionModel::ErrorHandler{}, [&] { ++completions; });
    // After this the model still exists but has left the events, so the finish event is delivered
    // without reaching the completion callback.
    model->dispose();
    EventFeed feed(fake);
    ASSERT_TRUE(feed(kFinished, 0));
    EXPECT_EQ(completions, 0);
    model.reset(); // a second dispose through the destructor is harmless
    ASSERT_TRUE(feed(kTotal, 5));
}

// The free functions and the model methods must both pass on the service's answer: encryption is
// set to succeed and decryption to fail, so a fixed result in either direction would show.
TEST_F(EncryptionModelTest, SingleLetterOperationsGiveTheServiceAnswer)
{
    fake.succeed("EncryptLetter");
    fake.fail("DecryptLetter");
    EXPECT_TRUE(encryptLetter(7));
    EXPECT_EQ(fake.lastRequest<corvane_api::EncryptLetterRequest>("EncryptLetter").letter_id(), 7u);
    EXPECT_FALSE(decryptLetter(8));
    EXPECT_EQ(fake.lastRequest<corvane_api::DecryptLetterRequest>("DecryptLetter").letter_id(), 8u);
    EncryptionModel encryption;
    DecryptionModel decryption;
    EXPECT_TRUE(encryption.encryptLetter(9));
    EXPECT_FALSE(decryption.decryptLetter(9));
}

} // namespace
