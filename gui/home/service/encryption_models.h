// Mass encryption and decryption as the progress pages see them: the run's
// counters from the service's events, its start and its cancellation.
#pragma once

#include <QObject>
#include <QString>

#include <functional>

#include "api/state_infos.h"

namespace cvgui {

class EncryptionModel : public QObject {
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
    void dispose();

    bool isEncryptionStarted() const { return started_; }
    qint64 totalStageProgress() const { return total_; }
    qint64 stageProgress() const { return progress_; }

signals:
    void changed();

private:
    void onApiEvent(int type, int value);

    bool started_ = false;
    qint64 total_ = 1;
    qint64 progress_ = 1;
    EncryptionStateInfo encryptionStateInfo_;
    ErrorHandler errorHandler_;
    std::function<void()> completedHandler_;
    bool subscribed_ = false;
};

class DecryptionModel : public QObject {
    Q_OBJECT
public:
    using ErrorHandler = std::function<void(const QString& message)>;

    explicit DecryptionModel(ErrorHandler errorHandler = {}, std::function<void()> completedHandler = {},
                             QObject* parent = nullptr);
    ~DecryptionModel() override;

    void startDecryption();
    void stopDecryption(const std::function<void()>& after);
    bool decryptLetter(quint32 letterId);
    void dispose();

    bool isDecryptionStarted() const { return started_; }
    qint64 totalStageProgress() const { return total_; }
    qint64 stageProgress() const { return progress_; }

signals:
    void changed();

private:
    void onApiEvent(int type, int value);

    bool started_ = false;
    qint64 total_ = 1;
    qint64 progress_ = 1;
    ErrorHandler errorHandler_;
    std::function<void()> completedHandler_;
    bool subscribed_ = false;
};

inline const QString kEncryptionFailedMessage =
    QStringLiteral("Не удалось выполнить шифрование. Обратитесь к администратору");
inline const QString kDecryptionFailedMessage =
    QStringLiteral("Не удалось выполнить расшифрование. Обратитесь к администратору");

} // namespace cvgui
