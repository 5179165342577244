// The four folder dialogs (create, rename, move letters, move folder), their
// small models and the folder tree they choose from.
#pragma once

#include <QAbstractButton>
#include <QObject>
#include <QSet>

#include <functional>
#include <memory>
#include <optional>

#include "home/model/home_page_model.h"
#include "widgets/dialog_window.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace cvgui {

// Enforced by the input field; the models do not check the length themselves.
inline constexpr int kFolderNameMaxLength = 50;

// How letters are moved through the dialog: said by the caller, not guessed
// from the number of ids.
enum class MoveMode { OneLetter, SelectedLetters, WholeFolder };

// The name, its error and the enabling of the action button, shared by the
// create and rename models.
class FolderNameModel : public QObject {
    Q_OBJECT
public:
    // Meant to receive each edit of the name field, and emits changed() only when the name becomes
    // empty or stops being empty.
    void setItemName(const QString& text);
    const QString& itemName() const { return itemName_; }
    bool isActionButtonDisabled() const { return actionButtonDisabled_; }
    // Virtual because each subclass keeps its status in a different result enum. Empty when there
    // is nothing to show.
    virtual std::optional<QString> checkError() const = 0;

signals:
    void changed();

protected:
    // Called by setItemName when the name becomes empty, just before changed() is emitted, so an
    // override should only reset the status.
    virtual void clearError() = 0;

    QString itemName_;
    bool actionButtonDisabled_ = true;
    // True while the name is non-empty and that has already been announced, which keeps further
    // typing from emitting again.
    bool firstInput_ = false;
};

class CreateItemModel : public FolderNameModel {
    Q_OBJECT
public:
    using OnCreate = std::function<corvane_api::CreateItemResult(int parentId, int parentType, const QString& name)>;
    CreateItemModel(OnCreate onCreate, std::optional<int> presetParentId, std::optional<int> presetParentType);

    // The chosen parent; no notification.
    void setParentInfo(int id, int type);
    // Runs close only after the handler reports success; otherwise the status changes and
    // changed() is emitted.
    void createItem(const std::function<void()>& close);
    std::optional<QString> checkError() const override;
    corvane_api::CreateItemResult errorStatus() const { return errorStatus_; }
    int parentId() const { return parentId_; }
    int parentType() const { return parentType_; }

private:
    void clearError() override { errorStatus_ = corvane_api::NO_ERROR_CREATE_ITEM; }

    OnCreate onCreate_;
    // Applied in createItem and not in the constructor, so parentId() stays -1 until then unless a
    // folder is chosen.
    std::optional<int> presetParentId_;
    std::optional<int> presetParentType_;
    // -1 stands for "not chosen"; 0 is a valid parent, the root row of the tree.
    int parentId_ = -1;
    int parentType_ = -1;
    corvane_api::CreateItemResult errorStatus_ = corvane_api::NO_ERROR_CREATE_ITEM;
};

class RenameItemModel : public FolderNameModel {
    Q_OBJECT
public:
    using OnRename = std::function<corvane_api::RenameItemResult(int folderId, const QString& name)>;
    RenameItemModel(OnRename onRename, int itemId);

    // close runs on success alone, so a refused name leaves the dialog open for another try.
    void renameItem(const std::function<void()>& close);
    std::optional<QString> checkError() const override;
    corvane_api::RenameItemResult errorStatus() const { return errorStatus_; }

private:
    void clearError() override { errorStatus_ = corvane_api::NO_ERROR_RENAME_ITEM; }

    OnRename onRename_;
    int itemId_;
    corvane_api::RenameItemResult errorStatus_ = corvane_api::NO_ERROR_RENAME_ITEM;
};

// The destination and the enabling shared by both move models.
class MoveDestinationModel : public QObject {
    Q_OBJECT
public:
    // Takes the id as given; whether the move is allowed is decided later by the handler.
    void setDestination(int id);
    int destinationId() const { return destinationId_; }
    bool isActionButtonDisabled() const { return actionButtonDisabled_; }

signals:
    void changed();

protected:
    // -1 until a row is clicked; the tree's root row gives 0, which is a real destination.
    int destinationId_ = -1;
    bool actionButtonDisabled_ = true;
};

class MoveItemModel : public MoveDestinationModel {
    Q_OBJECT
public:
    // The mode must fit the list: OneLetter and WholeFolder need exactly one id, SelectedLetters
    // at least one.
    MoveItemModel(std::shared_ptr<ItemHandlers> handlers, MoveMode mode, QList<int> sourceIds);
    corvane_api::MoveItemResult moveItem();

private:
    // Shared ownership keeps the callbacks alive for as long as the dialog is open.
    std::shared_ptr<ItemHandlers> handlers_;
    MoveMode mode_;
    QList<int> sourceIds_;
};

class MoveSideBarItemModel : public MoveDestinationModel {
    Q_OBJECT
public:
    using OnMove = std::function<corvane_api::MoveSideBarItemResult(int sourceId, int destinationId)>;
    MoveSideBarItemModel(OnMove onMove, std::optional<int> sourceId);
    corvane_api::MoveSideBarItemResult moveItem();

private:
    OnMove onMove_;
    // May be empty, in which case moveItem returns an error without calling the handler.
    std::optional<int> sourceId_;
};

// One row of the folder tree.
class ItemsListRow : public QAbstractButton {
    Q_OBJECT
public:
    // The indent is where the arrow begins, not the text. hasArrow only reserves the space;
    // ItemsList creates the arrow button and places it in the row.
    ItemsListRow(const QString& title, int indent, bool hasArrow, QWidget* parent = nullptr);
    void setSelected(bool selected);
    bool isSelected() const { return selected_; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString title_;
    int indent_;
    bool hasArrow_;
    bool selected_ = false;
};

// The folder tree of the create and move dialogs. With the root flag a row
// "Письма" (id 0, user-defined type) holds every candidate.
class ItemsList : public QWidget {
    Q_OBJECT
public:
    using OnSelect = std::function<void(int id, int type)>;
    // The preset is highlighted but not reported through onSelect, so the owner has to know it
    // already.
    ItemsList(QList<SidebarItemData> items, OnSelect onSelect, std::optional<int> presetSelectedId, bool withRoot,
              QWidget* parent = nullptr);

    // A click takes precedence over the preset, and -1 means there is neither.
    int selectedId() const { return selectedId_ != -1 ? selectedId_ : presetSelectedId_.value_or(-1); }
    ItemsListRow* row(int id) const;
    // Opens or closes a row with children.
    void toggle(int id);
    bool isOpen(int id) const { return open_.contains(id); }
    QScrollArea* area() const { return area_; }

private:
    void rebuild();
    // topLevel is true for the call from rebuild() and false in the recursion; it matters only for
    // recognising the root row.
    void addRows(const QList<SidebarItemData>& items, bool topLevel);
    void press(const SidebarItemData& item);

    QList<SidebarItemData> items_;
    OnSelect onSelect_;
    std::optional<int> presetSelectedId_;
    bool withRoot_;
    // Holds clicks only. The preset stays in its own field, so it goes on counting until the first
    // click.
    int selectedId_ = -1;
    // May hold ids whose rows are not on show, because closing a folder does not close those
    // inside it.
    QSet<int> open_;
    QScrollArea* area_;
    QWidget* content_;
    QVBoxLayout* rows_;
    // Covers just the rows that exist now and is refilled on each rebuild, so a pointer taken from
    // it must not be kept across a toggle.
    QHash<int, ItemsListRow*> rowById_;
};

// The title bar colour, body and footer shared by the four dialogs.
class FolderDialog : public DialogWindow {
    Q_OBJECT
public:
    // The width is that of the body with its margins, and the height includes the footer.
    FolderDialog(QWidget* mainWindow, const QString& title, QSize bodySize);
    // Null until onBuild has run, like the cancel button.
    QPushButton* actionButton() const { return action_; }
    QPushButton* cancelButton() const { return cancel_; }

protected:
    QWidget* onBuild() override;
    // The column above the footer.
    virtual void buildBody(QVBoxLayout* column) = 0;
    virtual QString actionText() const = 0;
    // The smallest gap in pixels between the last field and the footer.
    virtual int footerInset() const = 0;
    virtual void onAction() = 0;
    // Does nothing before the footer exists; onBuild sets the starting state itself.
    void setActionDisabled(bool disabled);
    QLabel* makeHeader(const QString& text);
    QLabel* makeErrorLine();
    // The model must exist before the body is built, because the field is connected to it here.
    QLineEdit* makeNameInput(FolderNameModel* model);

private:
    QSize bodySize_;
    QPushButton* action_ = nullptr;
    QPushButton* cancel_ = nullptr;
};

class CreateItemDialog : public FolderDialog {
    Q_OBJECT
public:
    CreateItemDialog(QWidget* mainWindow, QList<SidebarItemData> items, CreateItemModel::OnCreate onCreate,
                     std::optional<int> presetParentId, std::optional<int> presetParentType);
    CreateItemModel* model() const { return model_; }
    QLineEdit* nameInput() const { return input_; }
    QLabel* errorLine() const { return error_; }
    ItemsList* tree() const { return tree_; }

protected:
    void buildBody(QVBoxLayout* column) override;
    QString actionText() const override { return QStringLiteral("Создать"); }
    int footerInset() const override { return 32; }
    void onAction() override;

private:
    // Brings the error line and the button in step with the model; connected to its changed()
    // signal.
    void refresh();

    // Kept because the tree is made later, in buildBody, and not in the constructor.
    QList<SidebarItemData> items_;
    std::optional<int> presetParentId_;
    // A raw pointer, but the dialog is its QObject parent and deletes it.
    CreateItemModel* model_;
    // The widgets are null until buildBody runs, and so are the results of the accessors above.
    QLineEdit* input_ = nullptr;
    QLabel* error_ = nullptr;
    ItemsList* tree_ = nullptr;
};

class RenameItemDialog : public FolderDialog {
    Q_OBJECT
public:
    RenameItemDialog(QWidget* mainWindow, RenameItemModel::OnRename onRename, int itemId);
    RenameItemModel* model() const { return model_; }
    QLineEdit* nameInput() const { return input_; }
    QLabel* errorLine() const { return error_; }

protected:
    void buildBody(QVBoxLayout* column) override;
    QString actionText() const override { return QStringLiteral("Сохранить"); }
    int footerInset() const override { return 52; }
    void onAction() override;

private:
    void refresh();

    // Made in the constructor and parented to the dialog, so it is usable before the widgets
    // exist.
    RenameItemModel* model_;
    QLineEdit* input_ = nullptr;
    QLabel* error_ = nullptr;
};

class MoveItemDialog : public FolderDialog {
    Q_OBJECT
public:
    MoveItemDialog(QWidget* mainWindow, std::shared_ptr<ItemHandlers> handlers, MoveMode mode,
                   QList<SidebarItemData> items, QList<int> sourceIds, QString subjectName);
    MoveItemModel* model() const { return model_; }
    QLabel* header() const { return header_; }
    ItemsList* tree() const { return tree_; }
    // Static, so the constructor can call it while the members are still being initialised.
    static QString headerText(MoveMode mode, const QString& subjectName, const QString& folderName);

protected:
    void buildBody(QVBoxLayout* column) override;
    QString actionText() const override { return QStringLiteral("Переместить"); }
    int footerInset() const override { return 32; }
    void onAction() override;

private:
    // Worked out in the constructor and stored, because the label that shows it is created later.
    QString headerText_;
    QList<SidebarItemData> items_;
    MoveItemModel* model_;
    QLabel* header_ = nullptr;
    ItemsList* tree_ = nullptr;
};

class MoveSideBarItemDialog : public FolderDialog {
    Q_OBJECT
public:
    // An empty folderId is accepted and reported as a missing source when the user tries to move.
    MoveSideBarItemDialog(QWidget* mainWindow, std::shared_ptr<ItemHandlers> handlers, QList<SidebarItemData> items,
                          std::optional<int> folderId, QString folderName);
    MoveSideBarItemModel* model() const { return model_; }
    QLabel* header() const { return header_; }
    ItemsList* tree() const { return tree_; }

protected:
    void buildBody(QVBoxLayout* column) override;
    QString actionText() const override { return QStringLiteral("Переместить"); }
    int footerInset() const override { return 32; }
    void onAction() override;

private:
    QString folderName_;
    QList<SidebarItemData> items_;
    MoveSideBarItemModel* model_;
    QLabel* header_ = nullptr;
    ItemsList* tree_ = nullptr;
};

} // namespace cvgui
