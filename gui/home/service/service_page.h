// The home page's "Сервис" area: the migration entry, the storage switch and
// the two mass operations.
#pragma once

#include <QObject>
#include <QWidget>

#include <functional>
#include <memory>

#include "api/state_infos.h"
#include "home/model/route.h"
#include "home/service/button_builder.h"
#include "home/service/page_boxes.h"

class QLabel;
class QPushButton;

namespace cvgui {

class IconButton;

// Read once when the page opens; only the switch changes while it is open.
class ServicePageModel : public QObject {
    Q_OBJECT
public:
    explicit ServicePageModel(QObject* parent = nullptr);

    bool isEncryptionAllLetters() const { return encryptionAllLetters_; }
    bool isMigrationPossible() const { return migrationPossible_; }
    bool isLettersExists() const { return lettersExist_; }

    // Flips the switch and writes it; the stored value is read back, so the
    // switch shows what the service holds. False when it did not take the new value.
    bool changeEncryptionMode();

signals:
    void changed();

private:
    EncryptionStateInfo encryptionStateInfo_;
    MigrationStateInfo migrationStateInfo_;
    bool encryptionAllLetters_ = false;
    bool migrationPossible_ = false;
    bool lettersExist_ = false;
};

class ServicePage : public QWidget {
    Q_OBJECT
public:
    explicit ServicePage(ChangeWindow changeWindow, QWidget* parent = nullptr);

    ServicePageModel* model() const { return model_; }
    IconButton* encryptionSwitch() const { return switch_; }
    QLabel* migrationHint() const { return hint_; }
    QPushButton* migrateButton() const { return migrate_; }
    QPushButton* encryptAllButton() const { return encryptAll_; }
    QPushButton* decryptAllButton() const { return decryptAll_; }
    const PageBoxes& boxes() const { return boxes_; }

private:
    void refresh();

    PageBoxes boxes_;
    ButtonBuilder buttons_;
    ServicePageModel* model_;
    IconButton* switch_ = nullptr;
    QLabel* hint_ = nullptr;
    QPushButton* migrate_ = nullptr;
    QPushButton* encryptAll_ = nullptr;
    QPushButton* decryptAll_ = nullptr;
};

inline const QString kMigrationPossibleHint = QStringLiteral(
    "Если вы ранее пользовались Telvor Corvane на платформе Windows, вы можете перенести письма из нее. Перенос писем "
    "будет невозможен после первого создания или получения письма в Telvor Corvane Linux, а также после создания новой "
    "папки для писем.");
inline const QString kMigrationImpossibleHint =
    QStringLiteral("Перенос писем недоступен, так как в Telvor Corvane Linux уже содержатся письма или созданы новые "
                   "папки для писем.");
inline const QString kSettingNotSavedMessage =
    QStringLiteral("Не удалось сохранить настройку. Значение осталось прежним.");

} // namespace cvgui
