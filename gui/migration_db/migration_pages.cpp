/*
 * Builds the pages that lead the user through moving letters from the Windows program: the offer,
 * the choice of the database location, the running migration and the final statistics. Each page
 * opens its questions and leaves for the next route through its boxes, which also tell whether a
 * question is open or the page has already left. The chosen path travels to the progress page as a
 * route option. There a model drives the run, and its callbacks decide the next page: encryption
 * after success, the offer after cancellation, or an error box. The registration at the end ties
 * each route to the page it creates, so it must run before these routes are used.
 */
#include "migration_db/migration_pages.h"

#include <QBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>

#include "home/service/register_service_pages.h"
#include "home/service/statistics_pages.h"
#include "theme/theme.h"
#include "tools/log.h"
#include "widgets/input_controls.h"
#include "api/state_infos.h"

namespace cvgui {
namespace {

// The label has no parent yet; it gets one when the layout it is added to belongs to a page. The
// accessible name lets a screen reader announce the title.
QLabel* heading(const QString& text)
{
    auto* label = new QLabel(text);
    label->setObjectName(QStringLiteral("migrationTitle"));
    label->setAccessibleName(text);
    // Plain text stops Qt from treating characters such as < as markup.
    label->setTextFormat(Qt::PlainText);
    QFont font = Theme::font(TextStyle::LargeTitle);
    font.setBold(true);
    label->setFont(font);
    return label;
}

// Wide enough for its text.
QSize buttonSize(const QString& text)
{
    // The 32 extra pixels leave room at the sides: a text 200 pixels wide gives a button 232 wide.
    // The width is measured in the button font, so it must be the font the button is drawn with.
    return QSize(QFontMetrics(Theme::font(TextStyle::Button)).horizontalAdvance(text) + 32, 20);
}

// The caller must add the returned layout to a page's column, which then takes ownership of it.
QVBoxLayout* bodyColumn()
{
    auto* body = new QVBoxLayout;
    body->setContentsMargins(20, 20, 20, 20);
    body->setSpacing(12);
    return body;
}

} // namespace

// ---- MigrationDbHomePage ----

MigrationDbHomePage::MigrationDbHomePage(ChangeWindow changeWindow, QWidget* parent)
    : QWidget(parent), boxes_(this, std::move(changeWindow))
{
    setObjectName(QStringLiteral("migrationDbHomePage"));
    auto* column = pageColumn(this);
    auto* body = bodyColumn();
    body->addWidget(heading(QStringLiteral("Перенос писем")));
    body->addWidget(bodyText(kMigrationOffer, QStringLiteral("migrationOffer")));
    // A local builder is enough here, because the two buttons are built once and never replaced.
    const ButtonBuilder buttons;
    const QString migrateText = QStringLiteral("Перенести письма из Telvor Corvane Windows");
    migrate_ = buttons.buildButton(
        [this] {
            Log::getByObj(this).debug(QStringLiteral("[USER] Migrate letters pressed"));
            boxes_.leave(routeOptions(RouteInfo::migrationSelectDirectoryDb));
        },
        migrateText, buttonSize(migrateText), QStringLiteral("migrateButton"));
    const QString skipText = QStringLiteral("Продолжить работу без переноса писем");
    skip_ = buttons.buildButton(
        [this] {
            // A second click must not open another question over the first, nor act on a page that
            // has already left.
            if (boxes_.isOpen() || boxes_.hasLeft()) return;
            boxes_.show(kSkipMigrationQuestion, {}, [this](std::optional<bool> yes) {
                // An empty answer means that neither button was chosen, and it counts as a no: the
                // page stays and nothing is recorded.
                if (!yes || !*yes) return;
                Log::getByObj(this).debug(QStringLiteral("[USER] Migration skipped"));
                // The state is updated only after a yes, and before the home page is opened.
                MigrationStateInfo().updateInitialMigrationState();
                boxes_.leave(routeOptions(RouteInfo::home));
            });
        },
        skipText, buttonSize(skipText), QStringLiteral("skipMigrationButton"));
    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    row->addWidget(migrate_);
    row->addWidget(skip_);
    row->addStretch(1);
    body->addLayout(row);
    body->addStretch(1);
    column->addLayout(body, 1);
}

// ---- MigrationDbSelectDirectory ----

MigrationDbSelectDirectory::MigrationDbSelectDirectory(ChangeWindow changeWindow, FileChooser* chooser, QWidget* parent)
    : QWidget(parent), boxes_(this, std::move(changeWindow))
{
    setObjectName(QStringLiteral("migrationDbSelectDirectory"));
    auto* column = pageColumn(this);
    auto* body = bodyColumn();
    body->addWidget(heading(QStringLiteral("Перенос писем")));

    QLabel* warning =
        bodyText(QStringLiteral("Перед началом переноса писем из Telvor Corvane Windows расшифруйте все зашифрованные "
                                "письма, иначе они не будут перенесены в Telvor Corvane Linux."),
                 QStringLiteral("migrationWarning"));
    warning->setStyleSheet(
        QStringLiteral("QLabel { background: #FFF4E5; border: 1px solid #F5C27A; border-radius: 4px; "
                       "padding: 10px; }"));
    body->addWidget(warning);
    body->addWidget(bodyText(QStringLiteral("Скопируйте базу данных Telvor Corvane Windows на жесткий диск этого "
                                            "компьютера. Затем укажите путь к файлу базы данных."),
                             QStringLiteral("migrationInstructions")));
    body->addWidget(bodyText(QStringLiteral("Расположение файла"), QStringLiteral("directoryLabel")));
    // Each choice of a path stores it and rebuilds the bottom buttons, because Next depends on
    // whether a path is set.
    field_ = new SelectDirectoryField(
        [this](const QString& path) {
            inputStorageDir_ = path;
            rebuildButtons();
        },
        chooser);
    field_->setAccessibleName(QStringLiteral("Расположение файла"));
    body->addWidget(field_);
    body->addStretch(1);
    column->addLayout(body, 1);

    // The bar starts empty and must exist before rebuildButtons runs, since that method uses its
    // layout without a null check.
    bar_ = buildBottomBar({});
    column->addWidget(bar_);
    rebuildButtons();
}

// Replaces both buttons instead of changing Next alone. Widgets are appended to the row, so a new
// Next on its own would land after Cancel.
void MigrationDbSelectDirectory::rebuildButtons()
{
    // The cast is unchecked, so buildBottomBar has to keep giving the bar a QHBoxLayout.
    auto* row = static_cast<QHBoxLayout*>(bar_->layout());
    for (QPushButton* old : {next_, cancel_}) {
        // On the first call, from the constructor, there are no old buttons yet.
        if (!old) continue;
        row->removeWidget(old);
        // Deletion waits for the event loop, so the old button is hidden at once to keep it from
        // showing beside its replacement.
        old->hide();
        old->deleteLater();
    }
    // The last argument sets whether the button is enabled, so Next is usable only with a path.
    // The check inside the handler repeats that rule for the click itself.
    next_ = buttons_.buildButton(
        [this] {
            if (inputStorageDir_.isEmpty()) return;
            Log::getByObj(this).debug(QStringLiteral("[USER] Next pressed"));
            RouteOptions options = routeOptions(RouteInfo::migrationProcess);
            // The progress page gets the path only through this option. The route registered below
            // reads it back under the same key.
            options.insert(route_keys::inputStorageDir, inputStorageDir_);
            boxes_.leave(options);
        },
        QStringLiteral("Далее"), QSize(84, 20), QStringLiteral("nextButton"), !inputStorageDir_.isEmpty());
    cancel_ = buttons_.buildButton(
        [this] {
            if (boxes_.isOpen() || boxes_.hasLeft()) return;
            boxes_.show(kCancelMigrationQuestion, {}, [this](std::optional<bool> yes) {
                if (!yes || !*yes) return;
                Log::getByObj(this).debug(QStringLiteral("[USER] Migration cancelled before start"));
                // Leaving here has the same effect as skipping on the offer page: the state is
                // updated and the home page opens.
                MigrationStateInfo().updateInitialMigrationState();
                boxes_.leave(routeOptions(RouteInfo::home));
            });
        },
        QStringLiteral("Отмена"), QSize(84, 20), QStringLiteral("cancelButton"));
    row->addWidget(next_, 0, Qt::AlignVCenter);
    row->addWidget(cancel_, 0, Qt::AlignVCenter);
}

// ---- MigrationDbStartPage ----

MigrationDbStartPage::MigrationDbStartPage(ChangeWindow changeWindow, const ProgressWindowBuilder& builder,
                                           std::optional<QString> inputStorageDir, QWidget* parent)
    : RunProgressPage(
          std::move(changeWindow),
          {QStringLiteral("[USER] Cancel migration pressed"), kCancelMigrationQuestion, RouteInfo::migrationHome},
          parent)
{
    setObjectName(QStringLiteral("migrationDbStartPage"));
    // The model is created before the view, because buildView takes its first values from it. The
    // three callbacks are, in order, for an error, for success and for a cancelled run.
    model_ = std::make_unique<MigrationDbModel>(
        [this](int code, bool critical, const QString& message) { onError(code, critical, message); },
        std::move(inputStorageDir),
        [this] {
            // Success leads straight to encryption. The run state tells that page that it was
            // reached after a migration.
            RouteOptions options = routeOptions(RouteInfo::encryptionProcess);
            options.insert(route_keys::initialEncryptionRunState,
                           QVariant::fromValue(InitialEncryptionRunState::Migration));
            finish(options);
        },
        [this] { finish(routeOptions(RouteInfo::migrationHome)); });
    buildView(builder, model_->stageName(), model_->stageProgress(), model_->totalStageProgress());
    // Connected after buildView, because refresh writes to the view.
    connect(model_.get(), &MigrationDbModel::changed, this, &MigrationDbStartPage::refresh);
}

MigrationDbStartPage::~MigrationDbStartPage()
{
    // Done while the page is still whole. The model would dispose of itself when it is destroyed,
    // but that happens only after this destructor's body has ended.
    model_->dispose();
}

void MigrationDbStartPage::startRun()
{
    // If the service was already migrating when the page opened, the page only follows that run
    // and starts no second one.
    if (!model_->isMigrationStarted()) model_->startMigration();
}

// The base class decides what follows a stop and passes it as after. It is handed on unchanged, so
// a refused stop leaves the page where it is.
void MigrationDbStartPage::stopRun(const std::function<void()>& after)
{
    model_->stopMigration(after);
}

// Reads all three values on every change, so the stage name and the numbers shown always come from
// the same state of the model.
void MigrationDbStartPage::refresh()
{
    view_->setProgress(model_->stageName(), model_->stageProgress(), model_->totalStageProgress());
}

void MigrationDbStartPage::onError(int code, bool critical, const QString& message)
{
    // For code 12 the text reads "Перенос базы данных писем завершен с ошибкой код 12 Перенос
    // контактов не удался."
    const QString text = QStringLiteral("Перенос базы данных писем завершен с ошибкой") + QLatin1Char(' ') +
                         QStringLiteral("код") + QLatin1Char(' ') + QString::number(code) + QLatin1Char(' ') + message;
    // The error can arrive in the middle of startMigration or of event handling, so the box is
    // opened on a later pass of the event loop. With this as the context, the call is dropped if
    // the page is destroyed first, and the text is captured by value because message is only a
    // reference.
    QTimer::singleShot(0, this, [this, text, critical] {
        // The page may have left between the error and this call.
        if (boxes_.hasLeft()) return;
        // A cancel question may still be open; it is closed so that the error takes its place.
        boxes_.closeOpen();
        ConfirmationOptions options;
        options.windowWidth = 600;
        // A critical error offers no second try: there is a single button, and it leads home.
        if (critical) {
            options.positiveButton = QStringLiteral("Закрыть");
            options.negativeButton = std::nullopt;
            boxes_.show(text, options, [this](std::optional<bool> answer) {
                if (answer) boxes_.leave(routeOptions(RouteInfo::home));
            });
            return;
        }
        // For other errors the user can choose the location again or go home. An empty answer does
        // neither and keeps the page open.
        options.positiveButton = QStringLiteral("Повторить перенос данных");
        options.positiveButtonWidth = 200;
        options.negativeButton = QStringLiteral("Закрыть");
        boxes_.show(text, options, [this](std::optional<bool> answer) {
            if (!answer) return;
            boxes_.leave(routeOptions(*answer ? RouteInfo::migrationSelectDirectoryDb : RouteInfo::home));
        });
    });
}

// ---- HybridStatisticsPage ----

HybridStatisticsPage::HybridStatisticsPage(ChangeWindow changeWindow, QWidget* parent)
    : QWidget(parent), boxes_(this, std::move(changeWindow)), model_(new HybridStatisticsModel(this))
{
    // The model has read its numbers by now, so the lines below are built once and need no
    // connection to its signal.
    setObjectName(QStringLiteral("hybridStatisticsPage"));
    auto* column = pageColumn(this);
    auto* body = bodyColumn();
    body->addWidget(
        statisticsText(QStringLiteral("Перенос базы данных писем завершен."), QStringLiteral("statisticsTitle")));
    body->addWidget(statisticsText(QStringLiteral("Перенесено"), QStringLiteral("movedHeading")));
    body->addWidget(statisticsLine(HybridStatisticsModel::descriptionTotalLetterInfo(model_->totalMigrationLetters()),
                                   kMovedDot, QStringLiteral("movedLetters")));
    body->addWidget(statisticsLine(HybridStatisticsModel::descriptionDraftInfo(model_->drafts()), kMovedDot,
                                   QStringLiteral("movedDrafts")));
    // Letters left behind are marked with a different dot from those that were moved.
    body->addWidget(statisticsText(QStringLiteral("Не перенесено"), QStringLiteral("notMovedHeading")));
    body->addWidget(statisticsLine(HybridStatisticsModel::descriptionEncryptedSkippedInfo(model_->encryptedSkipped()),
                                   kLeftBehindDot, QStringLiteral("encryptedSkipped")));
    body->addWidget(statisticsLine(
        HybridStatisticsModel::descriptionSkippedFromOmittedFoldersInfo(model_->skippedFromOmittedFolders()),
        kLeftBehindDot, QStringLiteral("skippedFromOmittedFolders")));
    // This count belongs to the encryption that followed the migration, so it need not equal the
    // number of moved letters.
    body->addWidget(statisticsText(QStringLiteral("Зашифровано"), QStringLiteral("encryptedHeading")));
    body->addWidget(statisticsLine(HybridStatisticsModel::descriptionTotalLetterInfo(model_->totalEncryptionLetters()),
                                   kMovedDot, QStringLiteral("encryptedLetters")));
    body->addWidget(statisticsText(QStringLiteral("Подробная информация о переносе сохранена в журнал."),
                                   QStringLiteral("journalNote")));
    body->addStretch(1);
    column->addLayout(body, 1);
    done_ = ButtonBuilder().buildButton([this] { boxes_.leave(routeOptions(RouteInfo::home)); },
                                        QStringLiteral("Готово"), QSize(84, 20), QStringLiteral("doneButton"));
    column->addWidget(buildBottomBar({done_}));
}

// ---- routes ----

void registerMigrationPages()
{
    // Each factory returns a new page that belongs to the parent it is given.
    ManagerRoute::registerPage(RouteInfo::migrationHome,
                               [](const RouteOptions&, const ChangeWindow& change, QWidget* parent) -> QWidget* {
                                   return new MigrationDbHomePage(change, parent);
                               });
    ManagerRoute::registerPage(RouteInfo::migrationSelectDirectoryDb,
                               [](const RouteOptions&, const ChangeWindow& change, QWidget* parent) -> QWidget* {
                                   return new MigrationDbSelectDirectory(change, nullptr, parent);
                               });
    ManagerRoute::registerPage(
        RouteInfo::migrationProcess,
        [](const RouteOptions& options, const ChangeWindow& change, QWidget* parent) -> QWidget* {
            // Two cases must stay apart. Without the option the directory stays empty and the page
            // still opens, which suits a migration already in progress; if none is running,
            // startMigration reports the missing path. An option that is present but yields no
            // text gives no page at all.
            std::optional<QString> directory;
            if (options.contains(route_keys::inputStorageDir)) {
                directory = textOption(options, route_keys::inputStorageDir);
                if (!directory) return nullptr;
            }
            return new MigrationDbStartPage(change, ProgressWindowBuilder(ButtonBuilder()), directory, parent);
        });
    ManagerRoute::registerPage(RouteInfo::hybridStatistics,
                               [](const RouteOptions&, const ChangeWindow& change, QWidget* parent) -> QWidget* {
                                   return new HybridStatisticsPage(change, parent);
                               });
}

} // namespace cvgui
