/*
 * Connects the progress pages to their run models and decides where each outcome leads. A page
 * creates its model with error and completion callbacks, then builds the view from the model's
 * counters and redraws it on every changed(). Success leads to a statistics page. Failure shows a
 * message that leads home, except in a migration, where it runs the action supplied by the model.
 * A separate page shows a resume message and then leads back into the migration run.
 */
#include "home/service/encryption_pages.h"

#include <QBoxLayout>
#include <QTimer>

#include "tools/log.h"

namespace cvgui {
namespace {

RouteOptions encryptionRoute(InitialEncryptionRunState mode)
{
    RouteOptions options = routeOptions(RouteInfo::encryptionProcess);
    options.insert(route_keys::initialEncryptionRunState, QVariant::fromValue(mode));
    return options;
}

} // namespace

// ---- MassRunPage ----

MassRunPage::MassRunPage(ChangeWindow changeWindow, QString title, Cancel cancel, QWidget* parent)
    : RunProgressPage(std::move(changeWindow), std::move(cancel), parent), title_(std::move(title))
{
}

void MassRunPage::buildViewOver(const ProgressWindowBuilder& builder, MassRunModel* model)
{
    // The view takes its first numbers directly from the model, which may already be following a
    // run. The signal is connected last because refresh() needs both the model pointer and the
    // view.
    runModel_ = model;
    buildView(builder, title_, model->stageProgress(), model->totalStageProgress());
    connect(model, &MassRunModel::changed, this, &MassRunPage::refresh);
}

void MassRunPage::refresh()
{
    view_->setProgress(title_, runModel_->stageProgress(), runModel_->totalStageProgress());
}

// ---- EncryptionLettersPage ----

EncryptionLettersPage::EncryptionLettersPage(ChangeWindow changeWindow, const ProgressWindowBuilder& builder,
                                             InitialEncryptionRunState mode, QWidget* parent)
    : MassRunPage(std::move(changeWindow), QStringLiteral("Зашифрование писем"),
                  {QStringLiteral("[USER] Cancel encryption pressed"), QStringLiteral("Отменить шифрование писем?"),
                   RouteInfo::home},
                  parent),
      mode_(mode)
{
    setObjectName(QStringLiteral("encryptionLettersPage"));
    // Both callbacks capture the bare page pointer, which is why the destructor disposes of the
    // model.
    model_ = std::make_unique<EncryptionModel>(
        [this](const QString& message, std::function<void()> action) { onError(message, std::move(action)); },
        [this] {
            // A migration ends on hybridStatistics, a run started from the service page on
            // encryptionStatistics.
            finish(routeOptions(mode_ == InitialEncryptionRunState::Migration ? RouteInfo::hybridStatistics
                                                                              : RouteInfo::encryptionStatistics));
        });
    buildViewOver(builder, model_.get());
}

EncryptionLettersPage::~EncryptionLettersPage()
{
    // Cuts the callbacks while the page is still whole, before its members and base classes are
    // destroyed.
    model_->dispose();
}

void EncryptionLettersPage::startRun()
{
    // A page opened over a run in progress only follows it. Otherwise the mode sets the mandatory
    // flag: true for Migration, false for Service.
    if (!model_->isEncryptionStarted()) model_->startEncryption(mode_ == InitialEncryptionRunState::Migration);
}

void EncryptionLettersPage::stopRun(const std::function<void()>& after)
{
    model_->stopEncryption(after);
}

void EncryptionLettersPage::onError(const QString& message, std::function<void()> action)
{
    // The model can report an error from inside startEncryption(), so the box waits for the event
    // loop and opens after that call has returned. If the page is destroyed first, the timer call
    // is dropped.
    QTimer::singleShot(0, this, [this, message, action = std::move(action)] {
        // The page may have moved on between the error and this call.
        if (boxes_.hasLeft()) return;
        // Another box, such as the cancel question, may still be open and would compete with the
        // message.
        boxes_.closeOpen();
        boxes_.showMessage(message, [this, action] {
            // In a migration the action leads to EncryptionModel::closeApp(), so the failure ends
            // the program. In Service mode the action is ignored and the user returns home.
            if (mode_ == InitialEncryptionRunState::Migration) {
                if (action) action();
            } else {
                boxes_.leave(routeOptions(RouteInfo::home));
            }
        });
    });
}

// ---- DecryptionLettersPage ----

DecryptionLettersPage::DecryptionLettersPage(ChangeWindow changeWindow, const ProgressWindowBuilder& builder,
                                             QWidget* parent)
    : MassRunPage(std::move(changeWindow), QStringLiteral("Расшифрование писем"),
                  {QStringLiteral("[USER] Cancel decryption pressed"), QStringLiteral("Отменить расшифрование писем?"),
                   RouteInfo::home},
                  parent)
{
    setObjectName(QStringLiteral("decryptionLettersPage"));
    model_ = std::make_unique<DecryptionModel>([this](const QString& message) { onError(message); },
                                               [this] { finish(routeOptions(RouteInfo::decryptionStatistics)); });
    buildViewOver(builder, model_.get());
}

DecryptionLettersPage::~DecryptionLettersPage()
{
    model_->dispose();
}

void DecryptionLettersPage::startRun()
{
    // As with encryption, a run the model found in progress is not started again.
    if (!model_->isDecryptionStarted()) model_->startDecryption();
}

void DecryptionLettersPage::stopRun(const std::function<void()>& after)
{
    model_->stopDecryption(after);
}

void DecryptionLettersPage::onError(const QString& message)
{
    // Deferred for the same reason as the encryption error, but every failure here leads home, as
    // there is no mandatory decryption.
    QTimer::singleShot(0, this, [this, message] {
        if (boxes_.hasLeft()) return;
        boxes_.closeOpen();
        boxes_.showMessage(message, [this] { boxes_.leave(routeOptions(RouteInfo::home)); });
    });
}

// ---- EncryptionLettersErrorHandlerPage ----

EncryptionLettersErrorHandlerPage::EncryptionLettersErrorHandlerPage(ChangeWindow changeWindow, QString resumeMessage,
                                                                     QWidget* parent)
    : QWidget(parent), boxes_(this, std::move(changeWindow)), message_(std::move(resumeMessage))
{
    setObjectName(QStringLiteral("encryptionLettersErrorHandlerPage"));
}

void EncryptionLettersErrorHandlerPage::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Qt sends a show event each time the page reappears, so the flag limits the message to the
    // first one.
    if (shown_) return;
    shown_ = true;
    QTimer::singleShot(0, this, [this] {
        // Leaving in Migration mode means that the next page starts the encryption as mandatory,
        // unless it is already running.
        boxes_.showMessage(message_, [this] { boxes_.leave(encryptionRoute(InitialEncryptionRunState::Migration)); });
    });
}

} // namespace cvgui
