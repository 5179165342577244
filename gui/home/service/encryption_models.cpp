#include "home/service/encryption_models.h"

#include <QPointer>

#include "api/corvane_api.h"
#include "home/model/app_close_handler.h"
#include "home/service/letter_encryption.h"
#include "tools/log.h"

namespace cvgui {
namespace {

Logger encryptionLog()
{
    return Log::getByClassName(QStringLiteral("EncryptionModel"));
}

Logger decryptionLog()
{
    return Log::getByClassName(QStringLiteral("DecryptionModel"));
}

QString number(int value)
{
    return QString::number(static_cast<quint32>(value));
}

// Logs why a stop was not accepted; the texts name the direction.
void logCancellation(const Logger& log, const QString& direction, corvane_api::MassEncryptionCancellationResult result)
{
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
    if (!done) encryptionLog().debug(QStringLiteral("Failed to encrypt letter(id=%1)").arg(letterId));
    return done;
}

bool decryptLetter(quint32 letterId)
{
    const bool done = corvaneApi().decryptLetter(letterId);
    if (!done) decryptionLog().debug(QStringLiteral("Failed to decrypt letter(id=%1)").arg(letterId));
    return done;
}

// ---- EncryptionModel ----

EncryptionModel::EncryptionModel(ErrorHandler errorHandler, std::function<void()> completedHandler, QObject* parent)
    : QObject(parent), errorHandler_(std::move(errorHandler)), completedHandler_(std::move(completedHandler))
{
    started_ = corvaneApi().getMassEncryptionProcessState() == corvane_api::MASS_ENCRYPTION_PROCESS_IN_PROGRESS;
    const qint64 total = corvaneApi().getMassEncryptionProcessInfo().totalSteps();
    total_ = started_ ? total : 1;
    progress_ = 1;
    corvaneApi().subscribeToEvents(this, [this](int type, int value) { onApiEvent(type, value); });
    subscribed_ = true;
}

EncryptionModel::~EncryptionModel()
{
    dispose();
}

void EncryptionModel::dispose()
{
    errorHandler_ = nullptr;
    completedHandler_ = nullptr;
    if (!subscribed_) return;
    subscribed_ = false;
    corvaneApi().unsubscribeFromEvents(this);
}

void EncryptionModel::onApiEvent(int type, int value)
{
    const Logger log = encryptionLog();
    switch (type) {
        case event::MASS_ENCRYPTION_STARTED:
            log.debug(QStringLiteral("[API EVENT]Encryption all letters started"));
            break;
        case event::MASS_ENCRYPTION_TOTAL_STEPS:
            total_ = static_cast<quint32>(value);
            emit changed();
            break;
        case event::MASS_ENCRYPTION_PROGRESS:
            log.debug(QStringLiteral("[API EVENT] Encryption all letters stage progress (id=") + number(value) +
                      QStringLiteral(") updated"));
            if (static_cast<quint32>(value) <= total_) progress_ = static_cast<quint32>(value);
            emit changed();
            break;
        case event::MASS_ENCRYPTION_FINISHED:
            if (value == corvane_api::MASS_ENCRYPTION_FAILED || value == corvane_api::MASS_ENCRYPTION_UNKNOWN_ERROR) {
                if (errorHandler_) {
                    QPointer<EncryptionModel> self(this);
                    errorHandler_(kEncryptionFailedMessage, [self] {
                        if (self) self->closeApp();
                    });
                }
            } else if (value == corvane_api::MASS_ENCRYPTION_SUCCESS && completedHandler_) {
                log.debug(QStringLiteral("Encryption all letters is completed"));
                encryptionStateInfo_.updateMandatoryEncryptionState(MandatoryEncryptionState::Complete);
                completedHandler_();
            }
            break;
        default: break;
    }
}

void EncryptionModel::startEncryption(bool mandatory)
{
    const Logger log = encryptionLog();
    if (corvaneApi().getMassEncryptionProcessState() == corvane_api::MASS_ENCRYPTION_PROCESS_IN_PROGRESS) {
        log.debug(QStringLiteral("Encryption letters is already running"));
        return;
    }
    log.debug(QStringLiteral("Encryption all letters is starting, mandatory: ") +
              (mandatory ? QStringLiteral("true") : QStringLiteral("false")));
    if (corvaneApi().startEncryption(mandatory) != corvane_api::MASS_ENCRYPTION_SUCCESS) {
        log.debug(QStringLiteral("Error started encryption all letters"));
        if (errorHandler_) {
            QPointer<EncryptionModel> self(this);
            errorHandler_(kEncryptionFailedMessage, [self] {
                if (self) self->closeApp();
            });
        }
        return;
    }
    started_ = true;
}

void EncryptionModel::stopEncryption(const std::function<void()>& after)
{
    const Logger log = encryptionLog();
    log.debug(QStringLiteral("Encryption letters is stopping"));
    logCancellation(log, QStringLiteral("Encryption"), corvaneApi().stopEncryption(EncryptionActionType::Encryption));
    if (after) after();
}

bool EncryptionModel::encryptLetter(quint32 letterId)
{
    return cvgui::encryptLetter(letterId);
}

void EncryptionModel::closeApp()
{
    encryptionStateInfo_.updateMandatoryEncryptionState(MandatoryEncryptionState::NotComplete);
    corvaneApi().stopCore();
    AppCloseHandler::instance().close();
}

// ---- DecryptionModel ----

DecryptionModel::DecryptionModel(ErrorHandler errorHandler, std::function<void()> completedHandler, QObject* parent)
    : QObject(parent), errorHandler_(std::move(errorHandler)), completedHandler_(std::move(completedHandler))
{
    started_ = corvaneApi().getMassEncryptionProcessState() == corvane_api::MASS_DECRYPTION_PROCESS_IN_PROGRESS;
    const qint64 total = corvaneApi().getMassEncryptionProcessInfo().totalSteps();
    total_ = started_ ? total : 1;
    progress_ = 1;
    corvaneApi().subscribeToEvents(this, [this](int type, int value) { onApiEvent(type, value); });
    subscribed_ = true;
}

DecryptionModel::~DecryptionModel()
{
    dispose();
}

void DecryptionModel::dispose()
{
    errorHandler_ = nullptr;
    completedHandler_ = nullptr;
    if (!subscribed_) return;
    subscribed_ = false;
    corvaneApi().unsubscribeFromEvents(this);
}

void DecryptionModel::onApiEvent(int type, int value)
{
    const Logger log = decryptionLog();
    switch (type) {
        case event::MASS_ENCRYPTION_STARTED:
            log.debug(QStringLiteral("[API EVENT]Decryption all letters started"));
            break;
        case event::MASS_ENCRYPTION_TOTAL_STEPS:
            total_ = static_cast<quint32>(value);
            emit changed();
            break;
        case event::MASS_ENCRYPTION_PROGRESS:
            log.debug(QStringLiteral("[API EVENT] Decryption all letters stage progress (id=") + number(value) +
                      QStringLiteral(") updated"));
            if (static_cast<quint32>(value) <= total_) progress_ = static_cast<quint32>(value);
            emit changed();
            break;
        case event::MASS_ENCRYPTION_FINISHED:
            if (value == corvane_api::MASS_ENCRYPTION_FAILED || value == corvane_api::MASS_ENCRYPTION_UNKNOWN_ERROR) {
                if (errorHandler_) errorHandler_(kDecryptionFailedMessage);
            } else if (value == corvane_api::MASS_ENCRYPTION_SUCCESS && completedHandler_) {
                log.debug(QStringLiteral("Decryption all letters is completed"));
                completedHandler_();
            }
            break;
        default: break;
    }
}

void DecryptionModel::startDecryption()
{
    const Logger log = decryptionLog();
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
    const Logger log = decryptionLog();
    log.debug(QStringLiteral("Decryption letters is stopping"));
    logCancellation(log, QStringLiteral("Decryption"), corvaneApi().stopEncryption(EncryptionActionType::Decryption));
    if (after) after();
}

bool DecryptionModel::decryptLetter(quint32 letterId)
{
    return cvgui::decryptLetter(letterId);
}

} // namespace cvgui
