// The full-window migration pages: the offer, the folder of the old
// database, the run's progress and the combined statistics.
#pragma once

#include <QWidget>

#include <memory>
#include <optional>

#include "home/model/route.h"
#include "home/service/button_builder.h"
#include "home/service/page_boxes.h"
#include "home/service/progress_window_builder.h"
#include "home/service/run_progress_page.h"
#include "migration_db/migration_db_model.h"

class QPushButton;

namespace cvgui {

class FileChooser;
class SelectDirectoryField;

// Offers the migration or a way past it. Skipping needs a confirmation, migrating does not.
class MigrationDbHomePage : public QWidget {
    Q_OBJECT
public:
    explicit MigrationDbHomePage(ChangeWindow changeWindow, QWidget* parent = nullptr);
    QPushButton* migrateButton() const { return migrate_; }
    QPushButton* skipButton() const { return skip_; }
    const PageBoxes& boxes() const { return boxes_; }

private:
    // Shared by both buttons, so each can tell whether the page has already left.
    PageBoxes boxes_;
    // Plain pointers are enough, because Qt's parent-child tree owns the buttons once they are
    // placed in the page's layout.
    QPushButton* migrate_;
    QPushButton* skip_;
};

// Asks where the old database is and passes the answer on. It does not check the path beyond its
// not being empty.
class MigrationDbSelectDirectory : public QWidget {
    Q_OBJECT
public:
    // chooser: the folder chooser (Qt's own when null).
    explicit MigrationDbSelectDirectory(ChangeWindow changeWindow, FileChooser* chooser = nullptr,
                                        QWidget* parent = nullptr);
    QString inputStorageDir() const { return inputStorageDir_; }
    SelectDirectoryField* directoryField() const { return field_; }
    // The pointer is good only until the next path is chosen, because both bottom buttons are then
    // replaced. Fetch it again after each change; the same holds for cancelButton.
    QPushButton* nextButton() const { return next_; }
    QPushButton* cancelButton() const { return cancel_; }
    const PageBoxes& boxes() const { return boxes_; }

private:
    void rebuildButtons();

    PageBoxes boxes_;
    // Kept as a member because buttons are built again after the constructor.
    ButtonBuilder buttons_;
    // Empty until a path is chosen, which keeps Next disabled.
    QString inputStorageDir_;
    SelectDirectoryField* field_;
    // Null until the constructor has built the bar; rebuildButtons must not run before that.
    QWidget* bar_ = nullptr;
    QPushButton* next_ = nullptr;
    QPushButton* cancel_ = nullptr;
};

// Shows a run and reacts to its end. The base class provides the window, while the model holds the
// state and talks to the service.
class MigrationDbStartPage : public RunProgressPage {
    Q_OBJECT
public:
    MigrationDbStartPage(ChangeWindow changeWindow, const ProgressWindowBuilder& builder,
                         std::optional<QString> inputStorageDir, QWidget* parent = nullptr);
    ~MigrationDbStartPage() override;

    // The page keeps ownership, so callers must not delete the model or use it after the page is
    // gone.
    MigrationDbModel* model() const { return model_.get(); }

protected:
    void startRun() override;
    void stopRun(const std::function<void()>& after) override;

private:
    void refresh();
    void onError(int code, bool critical, const QString& message);

    std::unique_ptr<MigrationDbModel> model_;
};

// The numbers are fixed when the page is created; to show newer ones, create a new page.
class HybridStatisticsPage : public QWidget {
    Q_OBJECT
public:
    explicit HybridStatisticsPage(ChangeWindow changeWindow, QWidget* parent = nullptr);
    HybridStatisticsModel* model() const { return model_; }
    QPushButton* doneButton() const { return done_; }

private:
    PageBoxes boxes_;
    // A child object of the page, deleted together with it.
    HybridStatisticsModel* model_;
    QPushButton* done_;
};

void registerMigrationPages();

// Being inline, these texts exist once in the program even though several files may include this
// header.
inline const QString kMigrationOffer = QStringLiteral(
    "Если вы ранее пользовались Telvor Corvane на платформе Windows, вы можете перенести письма из нее. Перенос писем "
    "будет невозможен после первого создания или получения письма в Telvor Corvane Linux, а также после создания новой "
    "папки для писем.");
inline const QString kSkipMigrationQuestion = QStringLiteral(
    "Вы можете повторно вызвать окно переноса писем в разделе Сервис. \n\nПродолжить без переноса писем?");
inline const QString kCancelMigrationQuestion =
    QStringLiteral("Отменить перенос писем? \n\nВы можете повторно вызвать окно переноса писем в разделе Сервис.");

} // namespace cvgui
