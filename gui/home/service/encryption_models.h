// Mass encryption and decryption as the progress pages see them: the run's
// counters from the service's events, its start and its cancellation.
#pragma once

#include <QObject>
#include <QString>

#include <functional>

#include "api/api_enums.h"
#include "api/state_infos.h"
#include "tools/log.h"

namespace cvgui {

// What both mass runs share: the subscription to the service's events and the
// run's counters from them.
class MassRunModel : public QObject {
    Q_OBJECT
public:
    ~MassRunModel() override;

    virtual void dispose();

    qint64 totalStageProgress() const { return total_; }
    qint64 stageProgress() const { return progress_; }

signals:
    void changed();

protected:
    // `direction` starts the log lines ("Encryption"/"Decryption"); `logName` names the logger;
    // `started` says whether the service already runs this direction.
    MassRunModel(QString logName, QString direction, bool started, std::function<void()> completedHandler,
                 QObject* parent);

    Logger log() const;
    void stopRun(EncryptionActionType type, const std::function<void()>& after);
    // The run finished with a failure.
    virtual void onRunFailed() = 0;
    // The run finished well; called before the completion handler.
    virtual void onRunCompleted() {}

    bool started_ = false;

private:
    void onApiEvent(int type, int value);

    QString logName_;
    QString direction_;
    qint64 total_ = 1;
    qint64 progress_ = 1;
    std::function<void()> completedHandler_;
    bool subscribed_ = false;
};

class EncryptionModel : public MassRunModel {
    Q_OBJECT
public:
    // A failure's message and what its "Закрыть" should do.
    using ErrorHandler = std::function<void(const QString& message, std::function<void()> action)>;

    explicit EncryptionModel(ErrorHandler errorHandler = {}, std::function<void()> completedHandler = {},
                             QObject* parent = nullptr);
    ~EncryptionModel() override;

    void startEncryption(bool mandatory);
    // Asks the service to stop the run; `after` runs whatever it answers.
    void stopEncryption(const std::function<void()>& after);
    bool encryptLetter(quint32 letterId);
    // The mandatory encryption failed: it stays incomplete, the service stops
    // and the application closes.
    void closeApp();
    void dispose() override;

    bool isEncryptionStarted() const { return started_; }

protected:
    void onRunFailed() override;
    void onRunCompleted() override;

private:
    void reportFailure();

    EncryptionStateInfo encryptionStateInfo_;
    ErrorHandler errorHandler_;
};

class DecryptionModel : public MassRunModel {
    Q_OBJECT
public:
    using ErrorHandler = std::function<void(const QString& message)>;

    explicit DecryptionModel(ErrorHandler errorHandler = {}, std::function<void()> completedHandler = {},
                             QObject* parent = nullptr);
    ~DecryptionModel() override;

    void startDecryption();
    void stopDecryption(const std::function<void()>& after);
    bool decryptLetter(quint32 letterId);
    void dispose() override;

    bool isDecryptionStarted() const { return started_; }

protected:
    void onRunFailed() override;

private:
    ErrorHandler errorHandler_;
};

inline const QString kEncryptionFailedMessage =
    QStringLiteral("Не удалось выполнить шифрование. Обратитесь к администратору");
inline const QString kDecryptionFailedMessage =
    QStringLiteral("Не удалось выполнить расшифрование. Обратитесь к администратору");

} // namespace cvgui
