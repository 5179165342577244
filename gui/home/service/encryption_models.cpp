/*
 * Follows and controls mass encryption and decryption runs for their pages. Constructing a model
 * reads the current state from the API and subscribes to its events, which then move the counters
 * and emit changed(). A finished run ends in onRunFailed(), or in onRunCompleted() followed by the
 * completion handler. dispose() drops the handlers and the subscription, and must run before
 * whatever the handlers point to is destroyed. The free functions for single letters take no part
 * in a run.
 */
#include "home/service/encryption_models.h"

#include <QPointer>

#include "api/corvane_api.h"
#include "home/model/app_close_handler.h"
#include "home/service/letter_encryption.h"
#include "tools/log.h"

namespace cvgui {
namespace {

// Event values are treated as unsigned, so -1 prints as 4294967295.
QString number(int value)
{
    return QString::number(static_cast<quint32>(value));
}

// Logs why a stop was not accepted; the texts name the direction.
void logCancellation(const Logger& log, const QString& direction, corvane_api::MassEncryptionCancellationResult result)
{
    // An accepted stop logs nothing. Other results log their numeric code, and the two cases below
    // add a readable line.
    if (result == corvane_api::MASS_ENCRYPTION_CANCELLATION_SUCCESS) return;
    log.debug(direction + QStringLiteral(" all letters can't stop: ") + QString::number(static_cast<int>(result)));
    if (result == corvane_api::MASS_ENCRYPTION_NOT_RUNNING) {
        log.debug(direction + QStringLiteral(" all letters not running"));
    } else if (result == corvane_api::MASS_ENCRYPTION_ALREADY_CANCELLED) {
        log.debug(direction + QStringLiteral(" all letters already canceled"));
    }
}

} // namespace

bool encryptLetter(quint32 letterId)
{
    const bool done = corvaneApi().encryptLetter(letterId);
    if (!done)
        Log::getByClassName(QStringLiteral("EncryptionModel"))
            .debug(QStringLiteral("Failed to encrypt letter(id=%1)").arg(letterId));
    return done;
}

bool decryptLetter(quint32 letterId)
{
    const bool done = corvaneApi().decryptLetter(letterId);
    if (!done)
        Log::getByClassName(QStringLiteral("DecryptionModel"))
            .debug(QStringLiteral("Failed to decrypt letter(id=%1)").arg(letterId));
    return done;
}

// ---- MassRunModel ----

MassRunModel::MassRunModel(QString logName, QString direction, bool started, std::function<void()> completedHandler,
                           QObject* parent)
    : QObject(parent), started_(started), logName_(std::move(logName)), direction_(std::move(direction)),
      completedHandler_(std::move(completedHandler))
{
    const qint64 total = corvaneApi().getMassEncryptionProcessInfo().totalSteps();
    // The API's total is used only if this direction is already running; otherwise the counters
    // start at 1 of 1, so a run in the other direction doesn't lend its total. Joining a run of 5
    // steps shows 1 of 5 until the next progress event.
    total_ = started_ ? total : 1;
    progress_ = 1;
    corvaneApi().subscribeToEvents(this, [this](int type, int value) { onApiEvent(type, value); });
    subscribed_ = true;
}

MassRunModel::~MassRunModel()
{
    // Virtual calls no longer reach a derived class from here, so each destructor names its own
    // dispose().
    MassRunModel::dispose();
}

void MassRunModel::dispose()
{
    // The handler is cleared before the early return, and the flag below makes repeated calls
    // harmless: the derived destructor, the base destructor and the owner may all call this.
    completedHandler_ = nullptr;
    if (!subscribed_) return;
    subscribed_ = false;
    corvaneApi().unsubscribeFromEvents(this);
}

Logger MassRunModel::log() const
{
    return Log::getByClassName(logName_);
}

void MassRunModel::onApiEvent(int type, int value)
{
    // The local variable hides the method of the same name, hence `this->`.
    const Logger log = this->log();
    switch (type) {
        case event::MASS_ENCRYPTION_STARTED:
            log.debug(QStringLiteral("[API EVENT]") + direction_ + QStringLiteral(" all letters started"));
            break;
        case event::MASS_ENCRYPTION_TOTAL_STEPS:
            total_ = static_cast<quint32>(value);
            emit changed();
            break;
        case event::MASS_ENCRYPTION_PROGRESS:
            log.debug(QStringLiteral("[API EVENT] ") + direction_ + QStringLiteral(" all letters stage progress (id=") +
                      number(value) + QStringLiteral(") updated"));
            // A step beyond the total is ignored and the last one stays: with a total of 5, a
            // value of 7 changes nothing, while 5 is accepted. Until the total arrives it is 1, so
            // a step of 2 is ignored as well.
            if (static_cast<quint32>(value) <= total_) progress_ = static_cast<quint32>(value);
            emit changed();
            break;
        case event::MASS_ENCRYPTION_FINISHED:
            // Results that match neither branch are passed over without calling a handler.
            if (value == corvane_api::MASS_ENCRYPTION_FAILED || value == corvane_api::MASS_ENCRYPTION_UNKNOWN_ERROR) {
                onRunFailed();
            } else if (value == corvane_api::MASS_ENCRYPTION_SUCCESS && completedHandler_) {
                log.debug(direction_ + QStringLiteral(" all letters is completed"));
                // Runs before the completion handler, so the state is already updated when the
                // page moves on.
                onRunCompleted();
                completedHandler_();
            }
            break;
        default: break;
    }
}

void MassRunModel::stopRun(EncryptionActionType type, const std::function<void()>& after)
{
    const Logger log = this->log();
    log.debug(direction_ + QStringLiteral(" letters is stopping"));
    logCancellation(log, direction_, corvaneApi().stopEncryption(type));
    // Comes last, so no member is used once the callback has run.
    if (after) after();
}

// ---- EncryptionModel ----

EncryptionModel::EncryptionModel(ErrorHandler errorHandler, std::function<void()> completedHandler, QObject* parent)
    : MassRunModel(QStringLiteral("EncryptionModel"), QStringLiteral("Encryption"),
                   corvaneApi().getMassEncryptionProcessState() == corvane_api::MASS_ENCRYPTION_PROCESS_IN_PROGRESS,
                   std::move(completedHandler), parent),
      errorHandler_(std::move(errorHandler))
{
}

EncryptionModel::~EncryptionModel()
{
    EncryptionModel::dispose();
}

void EncryptionModel::dispose()
{
    errorHandler_ = nullptr;
    MassRunModel::dispose();
}

void EncryptionModel::reportFailure()
{
    if (!errorHandler_) return;
    QPointer<EncryptionModel> self(this);
    // The action is kept by the receiver and may be called long after this returns, for example
    // from a message box button. If the model is gone by then, it does nothing.
    errorHandler_(kEncryptionFailedMessage, [self] {
        if (self) self->closeApp();
    });
}

void EncryptionModel::onRunFailed()
{
    reportFailure();
}

void EncryptionModel::onRunCompleted()
{
    encryptionStateInfo_.updateMandatoryEncryptionState(MandatoryEncryptionState::Complete);
}

void EncryptionModel::startEncryption(bool mandatory)
{
    const Logger log = this->log();
    // The live state decides here, because started_ is not reset when a run ends.
    if (corvaneApi().getMassEncryptionProcessState() == corvane_api::MASS_ENCRYPTION_PROCESS_IN_PROGRESS) {
        log.debug(QStringLiteral("Encryption letters is already running"));
        return;
    }
    log.debug(QStringLiteral("Encryption all letters is starting, mandatory: ") +
              (mandatory ? QStringLiteral("true") : QStringLiteral("false")));
    if (corvaneApi().startEncryption(mandatory) != corvane_api::MASS_ENCRYPTION_SUCCESS) {
        log.debug(QStringLiteral("Error started encryption all letters"));
        // A refused start takes the same path as a failure event, so the user sees the same
        // message. started_ keeps its value, so a later attempt is still possible.
        reportFailure();
        return;
    }
    started_ = true;
}

void EncryptionModel::stopEncryption(const std::function<void()>& after)
{
    stopRun(EncryptionActionType::Encryption, after);
}

bool EncryptionModel::encryptLetter(quint32 letterId)
{
    // The qualified name reaches the free function; without it the method would call itself.
    return cvgui::encryptLetter(letterId);
}

void EncryptionModel::closeApp()
{
    // The state is updated first, then the core is stopped, and closing the application comes
    // last.
    encryptionStateInfo_.updateMandatoryEncryptionState(MandatoryEncryptionState::NotComplete);
    corvaneApi().stopCore();
    AppCloseHandler::instance().close();
}

// ---- DecryptionModel ----

DecryptionModel::DecryptionModel(ErrorHandler errorHandler, std::function<void()> completedHandler, QObject* parent)
    : MassRunModel(QStringLiteral("DecryptionModel"), QStringLiteral("Decryption"),
                   corvaneApi().getMassEncryptionProcessState() == corvane_api::MASS_DECRYPTION_PROCESS_IN_PROGRESS,
                   std::move(completedHandler), parent),
      errorHandler_(std::move(errorHandler))
{
}

DecryptionModel::~DecryptionModel()
{
    DecryptionModel::dispose();
}

void DecryptionModel::dispose()
{
    errorHandler_ = nullptr;
    MassRunModel::dispose();
}

void DecryptionModel::onRunFailed()
{
    // Unlike encryption, no follow-up action is passed along; the receiver decides what happens
    // after the message.
    if (errorHandler_) errorHandler_(kDecryptionFailedMessage);
}

void DecryptionModel::startDecryption()
{
    const Logger log = this->log();
    // Only a running decryption ends the call here. If an encryption is in progress, the answer of
    // startDecryption() below decides.
    if (corvaneApi().getMassEncryptionProcessState() == corvane_api::MASS_DECRYPTION_PROCESS_IN_PROGRESS) {
        log.debug(QStringLiteral("Decryption letters is already running"));
        return;
    }
    log.debug(QStringLiteral("Decryption all letters  is starting"));
    if (corvaneApi().startDecryption() != corvane_api::MASS_ENCRYPTION_SUCCESS) {
        log.debug(QStringLiteral("Error started decryption all letters"));
        if (errorHandler_) errorHandler_(kDecryptionFailedMessage);
        return;
    }
    started_ = true;
}

void DecryptionModel::stopDecryption(const std::function<void()>& after)
{
    stopRun(EncryptionActionType::Decryption, after);
}

bool DecryptionModel::decryptLetter(quint32 letterId)
{
    // Qualified for the same reason as in EncryptionModel: the unqualified name is this method.
    return cvgui::decryptLetter(letterId);
}

} // namespace cvgui
