/*
 * Keeps the progress page in step with the migration service and turns the service's numbers into
 * Russian text. The model reads the current state once when it is built, then follows service
 * events: each event it handles either updates the stage name, total or progress and emits
 * changed, or ends the run through one of the page's handlers. Starting and stopping are requests
 * whose immediate result is checked here, while the outcome of a run arrives later as an event.
 * The handlers and the subscription live until dispose. The statistics model is separate and takes
 * a single snapshot of the counts after the work is done.
 */
#include "migration_db/migration_db_model.h"

#include <map>

#include "api/corvane_api.h"
#include "home/service/plural.h"
#include "tools/log.h"

namespace cvgui {
namespace {

Logger modelLog()
{
    return Log::getByClassName(QStringLiteral("MigrationDbModel"));
}

const QString kUnknownCause = QStringLiteral("Причина ошибки неизвестна");

const std::map<int, std::pair<MigrationErrorType, QString>>& errors()
{
    using T = MigrationErrorType;
    // Built on the first call and shared by later ones. It copies kUnknownCause, so errors() must
    // not run before the constants of this file are initialised.
    static const std::map<int, std::pair<MigrationErrorType, QString>> table{
        {3, {T::NoCritical, QStringLiteral("Не удалось подключиться к указанной базе данных Telvor Corvane Windows.")}},
        {4,
         {T::Critical, QStringLiteral("Не удалось создать базу данных Telvor Corvane Linux или подключиться к ней.")}},
        {5, {T::NoCritical, QStringLiteral("Перенос писем уже выполнен.")}},
        {6, {T::NoCritical, QStringLiteral("Невозможно выполнить перенос писем.")}},
        {7,
         {T::NoCritical, QStringLiteral("Перенос писем недоступен, так как в базе данных Telvor Corvane Linux уже "
                                        "содержатся письма или созданы новые папки для писем.")}},
        {8, {T::Critical, QStringLiteral("\tНе удаётся очистить хранилище Telvor Corvane Linux для переноса писем.")}},
        {9, {T::Critical, QStringLiteral("Ошибка файловой системы.")}},
        {10,
         {T::NoCritical,
          QStringLiteral("База данных писем находится на съемном носителе или сетевом диске. Скопируйте базу данных "
                         "писем на жесткий диск компьютера. Рекомендуемое расположение — папка /home или одна из "
                         "вложенных в нее папок.")}},
        {11,
         {T::NoCritical,
          QStringLiteral("\tНа жестком диске недостаточно свободного места. Для переноса выбранной базы данных писем "
                         "требуется минимум <кол-во> свободного места на жестком диске.")}},
        {12, {T::NoCritical, QStringLiteral("Перенос контактов не удался.")}},
        {13, {T::NoCritical, QStringLiteral("Перенос папок не удался.")}},
        {14, {T::NoCritical, QStringLiteral("Перенос писем не удался.")}},
        {15, {T::NoCritical, QStringLiteral("Перенос вложений не удался.")}},
        {16, {T::NoCritical, QStringLiteral("Перенос конвертов не удался.")}},
        {17, {T::Critical, QStringLiteral("Не удалось определить, в какую папку требуется перенести письмо.")}},
        {18, {T::Critical, QStringLiteral("Не удалось открыть файл с телом письма.")}},
        {19, {T::Critical, QStringLiteral("Не удалось сохранить файл с телом письма.")}},
        {20, {T::Critical, QStringLiteral("Не удалось прочитать файл с телом письма.")}},
        {21, {T::Critical, QStringLiteral("Не удалось записать файл с телом письма.")}},
        {22, {T::NoCritical, QStringLiteral("Перенос писем уже выполняется.")}},
        {23, {T::NoCritical, QStringLiteral("Миграция остановлена пользователем")}},
        {255, {T::Critical, kUnknownCause}},
    };
    return table;
}

// Formats through quint32, so a negative value appears in the log as a large positive one: -1
// gives 4294967295.
QString number(int value)
{
    return QString::number(static_cast<quint32>(value));
}

} // namespace

QString migrationStageName(int tag)
{
    switch (tag) {
        case 1: return QStringLiteral("Миграция контактов");
        case 2: return QStringLiteral("Миграция папок");
        case 3: return QStringLiteral("Миграция писем");
        case 4: return QStringLiteral("Миграция вложений");
        case 5: return QStringLiteral("Миграция конвертов");
        // Tag 0 comes here too, and the constructor relies on that when it shows a page with no
        // run in progress.
        default: return QStringLiteral("Проверка хранилища");
    }
}

// Works in two steps: a number outside the schema is first replaced by UNKNOWN_ERROR, then the
// table supplies type and text. For example, 12 stays 12 and gives the non-critical message about
// contacts.
MigrationError migrationError(int code)
{
    // Only the schema's results keep their number.
    if (!enumValueOf<corvane_api::MigrationResult>(code)) code = corvane_api::UNKNOWN_ERROR;
    const auto it = errors().find(code);
    // Reached by a code that the schema has and the table does not. It keeps its own number, so
    // the user sees the real code beside the general text.
    if (it == errors().end()) return MigrationError{code, MigrationErrorType::Critical, kUnknownCause};
    return MigrationError{code, it->second.first, it->second.second};
}

// ---- MigrationDbModel ----

MigrationDbModel::MigrationDbModel(ErrorHandler errorHandler, std::optional<QString> inputStorageDir,
                                   std::function<void()> completedHandler, std::function<void()> cancelledHandler,
                                   QObject* parent)
    : QObject(parent), errorHandler_(std::move(errorHandler)), inputStorageDir_(std::move(inputStorageDir)),
      completedHandler_(std::move(completedHandler)), cancelledHandler_(std::move(cancelledHandler))
{
    // The stage is fetched in either case, but its name and total are used only when a run is in
    // progress.
    const MigrationStageData stage = corvaneApi().getMigrationStageInfo();
    started_ = corvaneApi().getMigrationProcessState() == corvane_api::IN_PROGRESS;
    // A page opened on a running migration shows where it is.
    stageName_ = started_ ? migrationStageName(stage.stageTag()) : migrationStageName(0);
    // Without a run the page shows 1 of 1 until events bring real numbers.
    total_ = started_ ? static_cast<qint64>(stage.totalSteps()) : 1;
    // The stage data is not asked for a position, so a page opened in the middle of a run starts
    // at 1 and catches up with the next progress event.
    progress_ = 1;
    // Subscribed last, so the first event finds the fields above already filled. The pointer to
    // this model is the key that dispose uses to unsubscribe.
    corvaneApi().subscribeToEvents(this, [this](int type, int value) { onApiEvent(type, value); });
    subscribed_ = true;
}

MigrationDbModel::~MigrationDbModel()
{
    dispose();
}

// Cuts the model off from its page. It runs twice in normal use, from the page's destructor and
// then from the model's own; the second call finds subscribed_ false and returns.
void MigrationDbModel::dispose()
{
    // The handlers go first, so nothing that still reaches the model can call into a page that is
    // being destroyed.
    errorHandler_ = nullptr;
    completedHandler_ = nullptr;
    cancelledHandler_ = nullptr;
    if (!subscribed_) return;
    subscribed_ = false;
    corvaneApi().unsubscribeFromEvents(this);
}

// Shared by a refused start and by a run that failed later, so both reach the page in the same
// form. After dispose the handler is empty and the error is dropped.
void MigrationDbModel::reportError(int code)
{
    const MigrationError error = migrationError(code);
    if (errorHandler_) errorHandler_(error.code, error.type == MigrationErrorType::Critical, error.message);
}

// The meaning of value depends on type: a stage tag, a step count, a position or a result code.
// Types not listed here are ignored.
void MigrationDbModel::onApiEvent(int type, int value)
{
    const Logger log = modelLog();
    switch (type) {
        case event::MIGRATION_STAGE_STARTED:
            log.debug(QStringLiteral("[API EVENT] Migration stage (id=") + number(value) + QStringLiteral(") updated"));
            stageName_ = migrationStageName(value);
            // The count of the stage before is no step of this one.
            progress_ = 1;
            emit changed();
            break;
        case event::MIGRATION_STAGE_TOTAL_STEPS:
            log.debug(QStringLiteral("[API EVENT] Migration total stage steps (id=") + number(value) +
                      QStringLiteral(") updated"));
            // Read as unsigned and stored in a 64-bit field, so counts above the range of int stay
            // positive.
            total_ = static_cast<quint32>(value);
            emit changed();
            break;
        case event::MIGRATION_STAGE_PROGRESS:
            log.debug(QStringLiteral("[API EVENT] Migration stage progress (id=") + number(value) +
                      QStringLiteral(") updated"));
            // A position beyond the total is ignored and the last one kept: with a total of 10,
            // the value 12 leaves progress as it was. This keeps the bar from running past its
            // end.
            if (static_cast<quint32>(value) <= total_) progress_ = static_cast<quint32>(value);
            emit changed();
            break;
        case event::MIGRATION_FINISHED:
            // The end of the run takes one of three ways: success and cancellation have their own
            // handlers, and every other code is reported as an error.
            if (value == corvane_api::MIGRATION_SUCCESS) {
                log.debug(QStringLiteral("[Migration is completed"));
                if (completedHandler_) completedHandler_();
            } else if (value == corvane_api::MIGRATION_CANCELLED) {
                // A cancelled run left an emptied store: nothing to encrypt, nothing to report as done.
                log.debug(QStringLiteral("[API EVENT] Migration is cancelled"));
                if (cancelledHandler_) cancelledHandler_();
            } else {
                log.debug(QStringLiteral("[API EVENT] Detect runtime migration failed,error code: (id=") +
                          number(value) + QStringLiteral(")"));
                reportError(value);
            }
            break;
        default: break;
    }
}

// Asks the service to begin. It does nothing if a run is already going, whoever started it.
void MigrationDbModel::startMigration()
{
    const Logger log = modelLog();
    if (corvaneApi().getMigrationProcessState() == corvane_api::IN_PROGRESS) {
        log.debug(QStringLiteral("Migration is already running"));
        return;
    }
    if (!inputStorageDir_ || inputStorageDir_->isEmpty()) {
        log.debug(QStringLiteral("Not found path to migration db"));
        const MigrationError error = migrationError(corvane_api::INVALID_INPUT_STORAGE);
        // Passes false directly instead of the type from the table, so a missing path is always
        // shown as an error after which the user can choose the location again.
        if (errorHandler_) errorHandler_(error.code, false, error.message);
        return;
    }
    log.debug(QStringLiteral("Migration is starting"));
    const auto result = corvaneApi().startMigration(*inputStorageDir_);
    // Success here means only that the run has begun. Its result comes with MIGRATION_FINISHED, so
    // completedHandler_ is not called at this point.
    if (result == corvane_api::MIGRATION_SUCCESS) {
        started_ = true;
        return;
    }
    log.debug(QStringLiteral("Failed migration start, error code: (id=") + QString::number(static_cast<int>(result)) +
              QStringLiteral(")"));
    reportError(result);
}

// Asks the service to cancel. This is separate from cancelledHandler_, which runs when the finish
// event reports a cancelled migration.
void MigrationDbModel::stopMigration(const std::function<void()>& onStopped)
{
    const Logger log = modelLog();
    log.debug(QStringLiteral("Migration is stopping"));
    const auto result = corvaneApi().stopMigration();
    if (result == corvane_api::MIGRATION_NOT_RUNNING) log.debug(QStringLiteral("Migration not running"));
    if (result == corvane_api::MIGRATION_ALREADY_CANCELLED) log.debug(QStringLiteral("Migration already canceled"));
    if (result == corvane_api::MIGRATION_CANCELLATION_SUCCESS) {
        if (onStopped) onStopped();
        return;
    }
    // The two refusals logged above also end here, so they leave two lines in the log and
    // onStopped is not called.
    log.debug(QStringLiteral("Migration can't stop"));
}

// ---- HybridStatisticsModel ----

HybridStatisticsModel::HybridStatisticsModel(QObject* parent) : QObject(parent)
{
    // The counts are read once and never refreshed, so the object must be created after both the
    // migration and the encryption have finished.
    const MigrationStatistics migration = corvaneApi().getMigrationStatistics();
    totalMigrationLetters_ = migration.totalLetters();
    drafts_ = migration.drafts();
    encryptedSkipped_ = migration.encryptedSkipped();
    skippedFromOmittedFolders_ = migration.skippedFromOmittedFolders();
    // This number comes from the encryption statistics, not from the migration, and counts only
    // letters that were processed successfully.
    totalEncryptionLetters_ =
        corvaneApi().getMassEncryptionStatistics(EncryptionActionType::Encryption).successfullyProcessedLetters();
}

QString HybridStatisticsModel::descriptionTotalLetterInfo(quint64 count)
{
    return FormatData::letterInfo(count);
}

// The three forms are given in the order Russian needs for counts such as 1, 2 and 5. The
// functions below follow the same order.
QString HybridStatisticsModel::descriptionDraftInfo(quint64 count)
{
    return pluralText(count, QStringLiteral("шаблон  (в виде черновика письма)"),
                      QStringLiteral("шаблона (в виде черновиков писем)"),
                      QStringLiteral("шаблонов (в виде черновиков писем)"));
}

QString HybridStatisticsModel::descriptionEncryptedSkippedInfo(quint64 count)
{
    return pluralText(count, QStringLiteral("зашифрованное письмо"), QStringLiteral("зашифрованных письма"),
                      QStringLiteral("зашифрованных писем"));
}

QString HybridStatisticsModel::descriptionSkippedFromOmittedFoldersInfo(quint64 count)
{
    return pluralText(count, QStringLiteral("письмо из папки Импорт"), QStringLiteral("письма из папки Импорт"),
                      QStringLiteral("писем из папки Импорт"));
}

} // namespace cvgui
