// The migration run as its progress page sees it, and the combined
// statistics shown after the mandatory encryption.
#pragma once

#include <QObject>
#include <QString>

#include <functional>
#include <optional>

namespace cvgui {

enum class MigrationErrorType { Critical, NoCritical };

struct MigrationError {
    int code = 255;
    MigrationErrorType type = MigrationErrorType::Critical;
    QString message;
};

// The name of a stage; a tag outside 0-5 reads as the first stage.
QString migrationStageName(int tag);
// The type and message of a result code. Codes without an entry (0, 1, 2)
// are critical with the unknown-cause text; a number that is no result at
// all reads as 255.
MigrationError migrationError(int code);

class MigrationDbModel : public QObject {
    Q_OBJECT
public:
    using ErrorHandler = std::function<void(int code, bool critical, const QString& message)>;

    MigrationDbModel(ErrorHandler errorHandler, std::optional<QString> inputStorageDir,
                     std::function<void()> completedHandler, std::function<void()> cancelledHandler,
                     QObject* parent = nullptr);
    ~MigrationDbModel() override;

    void startMigration();
    // onStopped runs only when the service accepted the cancellation.
    void stopMigration(const std::function<void()>& onStopped);
    void dispose();

    QString stageName() const { return stageName_; }
    qint64 totalStageProgress() const { return total_; }
    qint64 stageProgress() const { return progress_; }
    bool isMigrationStarted() const { return started_; }
    const std::optional<QString>& inputStorageDir() const { return inputStorageDir_; }

signals:
    void changed();

private:
    void onApiEvent(int type, int value);
    void reportError(int code);

    ErrorHandler errorHandler_;
    std::optional<QString> inputStorageDir_;
    std::function<void()> completedHandler_;
    std::function<void()> cancelledHandler_;
    QString stageName_;
    qint64 total_ = 1;
    qint64 progress_ = 1;
    bool started_ = false;
    bool subscribed_ = false;
};

class HybridStatisticsModel : public QObject {
    Q_OBJECT
public:
    explicit HybridStatisticsModel(QObject* parent = nullptr);

    quint32 totalMigrationLetters() const { return totalMigrationLetters_; }
    quint32 drafts() const { return drafts_; }
    quint32 encryptedSkipped() const { return encryptedSkipped_; }
    quint32 skippedFromOmittedFolders() const { return skippedFromOmittedFolders_; }
    quint32 totalEncryptionLetters() const { return totalEncryptionLetters_; }

    static QString descriptionTotalLetterInfo(quint64 count);
    static QString descriptionDraftInfo(quint64 count);
    static QString descriptionEncryptedSkippedInfo(quint64 count);
    static QString descriptionSkippedFromOmittedFoldersInfo(quint64 count);

signals:
    void changed();

private:
    quint32 totalMigrationLetters_ = 0;
    quint32 drafts_ = 0;
    quint32 encryptedSkipped_ = 0;
    quint32 skippedFromOmittedFolders_ = 0;
    quint32 totalEncryptionLetters_ = 0;
};

} // namespace cvgui
