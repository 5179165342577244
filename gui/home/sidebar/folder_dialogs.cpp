/*
 * Implements the dialogs that create, rename and move folders and letters, together with the tree
 * in which a folder is picked. Each dialog owns a model: the name field or the tree writes into
 * it, its changed signal refreshes the action button and any error line, and the action button
 * runs its operation through a handler given by the caller. The result code then decides whether
 * the dialog closes or shows a message. FolderDialog::onBuild calls buildBody before it creates
 * the footer buttons, so button updates have to tolerate a missing button. The tree recreates its
 * rows on each toggle and therefore keeps the selection and the open folders as ids outside the
 * rows.
 */
#include "home/sidebar/folder_dialogs.h"

#include <QBoxLayout>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>

#include "home/sidebar/result_messages.h"
#include "theme/glyphs.h"
#include "tools/log.h"
#include "widgets/confirmation_dialog.h"
#include "widgets/icon_button.h"

namespace cvgui {
namespace {

using namespace corvane_api;

constexpr QRgb kErrorRed = 0xFFCF1818;
constexpr QRgb kFrameGrey = 0xFFA6A6A8;
// Differs from -1, which the models and the tree use for "nothing chosen", so picking the root row
// counts as a real choice.
constexpr int kRootId = 0;
// The root row needs a type, because ItemsList::press ignores items without one.
constexpr int kRootType = USER_DEFINED_FOLDER;
constexpr int kRowHeight = 36;
// Wider than the 520 pixel tree, which gives the horizontal scroll bar a range to move in.
constexpr int kScrollableWidth = 2000;

Logger logger(const char* className)
{
    return Log::getByClassName(QString::fromLatin1(className));
}

QFont pixelFont(int size)
{
    // Rows, buttons and the error line have fixed pixel heights, so the text is sized in pixels
    // too and does not grow with the screen's DPI.
    QFont font = Theme::font(TextStyle::Body);
    font.setPixelSize(size);
    return font;
}

QPushButton* footerButton(const QString& text, int width, const QString& objectName)
{
    auto* button = new QPushButton(text);
    button->setObjectName(objectName);
    button->setAccessibleName(text);
    button->setFixedSize(width, 20);
    button->setFont(pixelFont(13));
    button->setCursor(Qt::PointingHandCursor);
    // The sheet has no rule for the disabled state, so a disabled button keeps these colours;
    // setActionDisabled adds the visible difference.
    button->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border: none; border-radius: 4px; "
                                         "padding: 0px; min-height: 0px; }")
                              .arg(Theme::cssColor(Colors::kAccent), Theme::cssColor(Colors::kLightText)));
    return button;
}

// Shows a refused move and closes the move dialog once the box is answered.
template <typename Result>
void checkMoveResult(DialogWindow* dialog, Result result, const std::function<void()>& close)
{
    // No message means the move succeeded, and the dialog closes without asking anything.
    const std::optional<QString> message = resultMessage(result);
    if (!message) {
        close();
        return;
    }
    // The close callback captures the dialog itself. The guard turns null if the dialog is
    // destroyed while the box is open, and the callback is then not run.
    QPointer<DialogWindow> guard(dialog);
    ConfirmationOptions options;
    options.positiveButton = QStringLiteral("Закрыть");
    options.negativeButton = std::nullopt;
    showConfirmationDialog(
        *message, dialog,
        [guard, close](std::optional<bool> answer) {
            // This tests whether there is an answer, not its value: both true and false close the
            // dialog, and an empty answer leaves it open.
            if (answer && guard) close();
        },
        options);
}

} // namespace

// Announces only the changes between empty and non-empty. Typing "a" into a new dialog enables the
// button and emits; going on to "ab" stores the name but emits nothing; deleting everything
// disables the button, clears the error and emits. An error from a failed attempt therefore stays
// on show while a non-empty name is being edited.
void FolderNameModel::setItemName(const QString& text)
{
    itemName_ = text;
    if (text.isEmpty()) {
        actionButtonDisabled_ = true;
        firstInput_ = false;
        // Has to come before the signal, because the dialogs read checkError() in their slot.
        clearError();
        emit changed();
    } else if (!firstInput_) {
        actionButtonDisabled_ = false;
        firstInput_ = true;
        emit changed();
    }
}

CreateItemModel::CreateItemModel(OnCreate onCreate, std::optional<int> presetParentId,
                                 std::optional<int> presetParentType)
    : onCreate_(std::move(onCreate)), presetParentId_(presetParentId), presetParentType_(presetParentType)
{
}

void CreateItemModel::setParentInfo(int id, int type)
{
    parentId_ = id;
    parentType_ = type;
}

// The presets step in only where the user has chosen nothing: with a preset parent of 7 and a
// click on row 3, the folder is created under 3; without a click, under 7. On failure the dialog
// stays open and the changed signal brings the error to its label.
void CreateItemModel::createItem(const std::function<void()>& close)
{
    if (parentId_ == -1 && presetParentId_) parentId_ = *presetParentId_;
    if (parentType_ == -1 && presetParentType_) parentType_ = *presetParentType_;
    const Logger log = logger("CreateItemModel");
    // An empty handler is caught here as well, since calling an empty std::function throws. All
    // four cases end in the same error status.
    if (parentId_ == -1 || parentType_ == -1 || itemName_.isEmpty() || !onCreate_) {
        log.debug(QStringLiteral("Failed to get info about parent"));
        errorStatus_ = CHILD_IS_EMPTY;
        emit changed();
        return;
    }
    const CreateItemResult result = onCreate_(parentId_, parentType_, itemName_);
    if (result == NO_ERROR_CREATE_ITEM) {
        // Nothing touches the model after this call, because the dialog being closed owns it.
        close();
        return;
    }
    log.debug(QStringLiteral("Failed to create mail folder"));
    errorStatus_ = result;
    emit changed();
}

std::optional<QString> CreateItemModel::checkError() const
{
    return resultMessage(errorStatus_);
}

RenameItemModel::RenameItemModel(OnRename onRename, int itemId) : onRename_(std::move(onRename)), itemId_(itemId) {}

// Works like createItem without a parent: success closes, and any other result is stored and
// announced. A missing handler is reported with the same status as an empty name.
void RenameItemModel::renameItem(const std::function<void()>& close)
{
    const Logger log = logger("RenameItemModel");
    if (itemName_.isEmpty() || !onRename_) {
        log.debug(QStringLiteral("Name is empty"));
        errorStatus_ = NAME_IS_EMPTY;
        emit changed();
        return;
    }
    const RenameItemResult result = onRename_(itemId_, itemName_);
    if (result == NO_ERROR_RENAME_ITEM) {
        close();
        return;
    }
    log.debug(QStringLiteral("Failed to rename mail folder"));
    errorStatus_ = result;
    emit changed();
}

std::optional<QString> RenameItemModel::checkError() const
{
    return resultMessage(errorStatus_);
}

// Both fields are set before the signal, so a slot sees them in step. Once a destination has been
// chosen the button stays enabled, because the model has no way back to "none".
void MoveDestinationModel::setDestination(int id)
{
    actionButtonDisabled_ = false;
    destinationId_ = id;
    emit changed();
}

MoveItemModel::MoveItemModel(std::shared_ptr<ItemHandlers> handlers, MoveMode mode, QList<int> sourceIds)
    : handlers_(std::move(handlers)), mode_(mode), sourceIds_(std::move(sourceIds))
{
}

// Returns the result instead of storing it, and the dialog shows it in a box. The checks run from
// source to destination to handler, so with several things missing the first one in that order is
// reported.
MoveItemResult MoveItemModel::moveItem()
{
    const Logger log = logger("MoveItemModel");
    if (sourceIds_.isEmpty()) {
        log.debug(QStringLiteral("Source id is undefined"));
        return MOVED_ITEM_NOT_FOUND;
    }
    if (destinationId_ == -1) {
        log.debug(QStringLiteral("Destination id is undefined for moving item"));
        return DESTINATION_IS_NOT_DEFINED;
    }
    // The handlers for these two modes take a single id. With ids 4 and 9, OneLetter stops here,
    // while SelectedLetters goes on and passes the whole list.
    if (mode_ != MoveMode::SelectedLetters && sourceIds_.size() != 1) {
        log.debug(QStringLiteral("Source ids  is undefined for moving item"));
        return MOVED_ITEM_NOT_FOUND;
    }
    if (!handlers_) {
        log.debug(QStringLiteral("Handler for move operation is undefined"));
        return MOVE_ITEM_UNKNOWN_ERROR;
    }
    MoveItemResult result = MOVE_ITEM_UNKNOWN_ERROR;
    switch (mode_) {
        case MoveMode::OneLetter:
        case MoveMode::WholeFolder: {
            // Both handlers are called with one source id and one destination, so the two modes
            // share a branch and differ only in the callback picked.
            const auto& move = mode_ == MoveMode::OneLetter ? handlers_->onMove : handlers_->onMoveAllItems;
            // A handlers object can exist with this particular callback unset, so checking the
            // shared pointer is not enough.
            if (!move) {
                log.debug(QStringLiteral("Handler for move operation is undefined"));
                return MOVE_ITEM_UNKNOWN_ERROR;
            }
            result = move(sourceIds_.first(), destinationId_);
            if (result != NO_ERROR_MOVE_ITEM) log.debug(QStringLiteral("Failed to move mail item"));
            break;
        }
        case MoveMode::SelectedLetters:
            if (!handlers_->onMoveSelectedItems) {
                log.debug(QStringLiteral("Handler for move operation is undefined"));
                return MOVE_ITEM_UNKNOWN_ERROR;
            }
            result = handlers_->onMoveSelectedItems(sourceIds_, destinationId_);
            if (result != NO_ERROR_MOVE_ITEM) log.debug(QStringLiteral("Failed to move items to mail folder"));
            break;
    }
    return result;
}

MoveSideBarItemModel::MoveSideBarItemModel(OnMove onMove, std::optional<int> sourceId)
    : onMove_(std::move(onMove)), sourceId_(sourceId)
{
}

// Each missing piece has its own result code. Destination 0, the root row, passes the check
// because only -1 stands for "not chosen".
MoveSideBarItemResult MoveSideBarItemModel::moveItem()
{
    const Logger log = logger("MoveSideBarItemModel");
    if (!sourceId_) {
        log.debug(QStringLiteral("Source id is undefined"));
        return SOURCE_SIDEBAR_ITEM_IS_NOT_DEFINED;
    }
    if (destinationId_ == -1) {
        log.debug(QStringLiteral("Destination id is undefined for moving item"));
        return DESTINATION_SIDEBAR_IS_NOT_DEFINED;
    }
    if (!onMove_) {
        log.debug(QStringLiteral("Handler for move operation is undefined"));
        return MOVE_SIDEBAR_ITEM_UNKNOWN_ERROR;
    }
    const MoveSideBarItemResult result = onMove_(*sourceId_, destinationId_);
    if (result != NO_ERROR_MOVE_SIDEBAR_ITEM) log.debug(QStringLiteral("Failed to move sidebar item"));
    return result;
}

ItemsListRow::ItemsListRow(const QString& title, int indent, bool hasArrow, QWidget* parent)
    : QAbstractButton(parent), title_(title), indent_(indent), hasArrow_(hasArrow)
{
    setAccessibleName(title);
    // Accessibility tools get the full title here, even when paintEvent draws a shortened one.
    setText(title);
    setFixedHeight(kRowHeight);
    setCursor(Qt::PointingHandCursor);
    setFont(pixelFont(13));
}

void ItemsListRow::setSelected(bool selected)
{
    selected_ = selected;
    // update() only schedules a repaint, so changing the flag on many rows in one go costs no
    // immediate drawing.
    update();
}

QSize ItemsListRow::sizeHint() const
{
    // The rows layout takes its size from this hint, which makes the tree's content 2000 pixels
    // wide whatever the titles are.
    return {kScrollableWidth, kRowHeight};
}

void ItemsListRow::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    if (selected_) p.fillRect(rect(), QColor::fromRgba(Colors::kSelectedRow));
    // The text starts 10 pixels after the indent, or after the 20 pixels kept for the arrow. A row
    // with indent 10 and an arrow has its title at 10 + 20 + 10 = 40.
    const int textLeft = indent_ + (hasArrow_ ? 20 : 0) + 10;
    p.setPen(Qt::black);
    p.setFont(font());
    const QRect textRect(textLeft, 0, width() - textLeft - 10, height());
    p.drawText(textRect, Qt::AlignVCenter | Qt::AlignLeft,
               fontMetrics().elidedText(title_, Qt::ElideRight, textRect.width()));
}

// rebuild() comes last because it fills rows_ and resizes content_, which are created just above
// it.
ItemsList::ItemsList(QList<SidebarItemData> items, OnSelect onSelect, std::optional<int> presetSelectedId,
                     bool withRoot, QWidget* parent)
    : QWidget(parent), items_(std::move(items)), onSelect_(std::move(onSelect)), presetSelectedId_(presetSelectedId),
      withRoot_(withRoot)
{
    setObjectName(QStringLiteral("folderTree"));
    setAccessibleName(QStringLiteral("Дерево папок"));
    setFixedSize(520, 284);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    area_ = new QScrollArea;
    area_->setObjectName(QStringLiteral("folderTreeArea"));
    area_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // The content keeps the size its layout asks for instead of being fitted to the viewport;
    // fitting it would work against horizontal scrolling.
    area_->setWidgetResizable(false);
    area_->setStyleSheet(QStringLiteral("QScrollArea#folderTreeArea { border: 1px solid %1; border-radius: 4px; "
                                        "background: white; }")
                             .arg(Theme::cssColor(kFrameGrey)));
    content_ = new QWidget;
    content_->setObjectName(QStringLiteral("folderTreeRows"));
    content_->setStyleSheet(QStringLiteral("#folderTreeRows { background: white; }"));
    rows_ = new QVBoxLayout(content_);
    rows_->setContentsMargins(0, 0, 0, 0);
    rows_->setSpacing(0);
    // Ties the size of content_ to the layout's hint, so it grows and shrinks as rows are added
    // and removed.
    rows_->setSizeConstraint(QLayout::SetFixedSize);
    area_->setWidget(content_);
    outer->addWidget(area_);
    rebuild();
}

// Null for an id that has no row at the moment, such as a folder inside a closed one.
ItemsListRow* ItemsList::row(int id) const
{
    return rowById_.value(id, nullptr);
}

void ItemsList::toggle(int id)
{
    // remove() reports whether the id was present, so one call both tests and closes. Folders
    // nested in a closed one keep their ids in the set and are open again when it is reopened.
    if (!open_.remove(id)) open_.insert(id);
    rebuild();
}

// Discards all rows and creates them anew. The selection and the open folders survive because
// addRows applies them again by id.
void ItemsList::rebuild()
{
    // The map must not keep pointers to rows that are about to be deleted.
    rowById_.clear();
    while (QLayoutItem* item = rows_->takeAt(0)) {
        // Later: the arrow that asked for the rebuild is inside one of them.
        if (QWidget* w = item->widget()) {
            // Deletion waits for the event loop, and until then the old rows would be drawn over
            // the new ones.
            w->hide();
            w->deleteLater();
        }
        // takeAt() hands over the layout item, which has to be freed here; this does not delete
        // the widget it refers to.
        delete item;
    }
    // The real items become children of one made-up row. Until that row is opened it is the only
    // one in the tree, since open_ starts empty.
    if (withRoot_) {
        SidebarItemData root;
        root.title = QStringLiteral("Письма");
        root.id = kRootId;
        root.type = kRootType;
        root.children = items_;
        addRows({root}, true);
    } else {
        addRows(items_, true);
    }
    content_->adjustSize();
}

// Adds each row and then, if it is open, its children, so the layout order is the order of the
// expanded tree.
void ItemsList::addRows(const QList<SidebarItemData>& items, bool topLevel)
{
    for (const SidebarItemData& item : items) {
        // An item without an id is left out together with everything below it.
        if (!item.id) continue;
        const int id = *item.id;
        const bool hasChildren = !item.children.isEmpty();
        const int p = item.padding ? static_cast<int>(*item.padding) : 10;
        // True just for the made-up root: in root mode the top-level call receives that row alone.
        const bool isRoot = withRoot_ && topLevel;
        int indent = 0;
        if (isRoot) {
            indent = 10;
        } else if (withRoot_) {
            // A row without an arrow gets 20 pixels more, so titles of one level line up. With
            // padding 10 and no sub-item flag, a folder with children has indent 10 + 10 + 20 = 40
            // and its title at 40 + 20 + 10 = 70; a childless one has indent 60 and its title at
            // 60 + 10 = 70.
            indent = p + p + (hasChildren ? 0 : 20) + (item.isSubItem ? 0 : 20);
        } else {
            // With padding 10 the indent is 10 with an arrow and 30 without, and the title starts
            // at 40 either way.
            indent = p + (hasChildren ? 0 : 20);
        }
        auto* row = new ItemsListRow(item.title, indent, hasChildren);
        row->setObjectName(QStringLiteral("folderRow_%1").arg(id));
        // Restores the highlight on a fresh row; before any click this is the preset folder, if
        // there is one.
        row->setSelected(id == selectedId());
        // The item is captured by value because the reference may point into the temporary list
        // that rebuild() makes for the root.
        connect(row, &QAbstractButton::clicked, this, [this, item] { press(item); });
        if (hasChildren) {
            const bool open = open_.contains(id);
            // The arrow has its own callback, which opens or closes the folder without going
            // through press() and so without selecting it.
            auto* arrow = new IconButton(
                open ? Glyph::kChevronDown : Glyph::kChevronRight, 20,
                open ? QStringLiteral("Свернуть папку") : QStringLiteral("Развернуть папку"),
                [this, id] { toggle(id); }, QColor::fromRgba(Colors::kAccent), row);
            arrow->setObjectName(QStringLiteral("folderRowArrow_%1").arg(id));
            // Fills the 20 pixels that paintEvent leaves free after the indent, centred vertically
            // at (36 - 20) / 2 = 8.
            arrow->setGeometry(indent, (kRowHeight - 20) / 2, 20, 20);
        }
        rows_->addWidget(row);
        rowById_.insert(id, row);
        // Rows below a closed folder are not created at all.
        if (hasChildren && open_.contains(id)) addRows(item.children, false);
    }
}

void ItemsList::press(const SidebarItemData& item)
{
    // An item without a type still gets a row, but clicking it changes nothing.
    if (!onSelect_ || !item.id || !item.type) return;
    // Stored before the loop, which compares against it. The handler is called last and so finds
    // the tree already showing the new selection.
    selectedId_ = *item.id;
    for (auto it = rowById_.cbegin(); it != rowById_.cend(); ++it) it.value()->setSelected(it.key() == selectedId_);
    onSelect_(*item.id, *item.type);
}

FolderDialog::FolderDialog(QWidget* mainWindow, const QString& title, QSize bodySize)
    : DialogWindow(mainWindow, title, Colors::kFolderTitleBar), bodySize_(bodySize)
{
}

QWidget* FolderDialog::onBuild()
{
    // The fields keep their fixed size in the middle; the footer spans the window's bottom.
    auto* outer = new QWidget;
    auto* column = new QVBoxLayout(outer);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* body = new QWidget;
    body->setObjectName(QStringLiteral("folderDialogBody"));
    body->setFixedWidth(bodySize_.width());
    // The given height includes the 72 pixel footer: for the create dialog, 534 - 72 = 462 remain
    // for the body.
    body->setMinimumHeight(bodySize_.height() - 72);
    auto* inner = new QVBoxLayout(body);
    inner->setContentsMargins(20, 20, 20, 0);
    inner->setSpacing(8);
    buildBody(inner);
    // This gap below the fields is kept even when the body is at its smallest; the stretch after
    // it takes the spare height.
    inner->addSpacing(footerInset());
    inner->addStretch(1);
    column->addWidget(body, 1, Qt::AlignHCenter);

    auto* footer = new QWidget;
    footer->setObjectName(QStringLiteral("folderDialogFooter"));
    footer->setFixedHeight(72);
    // Makes the plain widget paint the background set by its style sheet.
    footer->setAttribute(Qt::WA_StyledBackground);
    footer->setStyleSheet(
        QStringLiteral("#folderDialogFooter { background: %1; }").arg(Theme::cssColor(Colors::kFolderTitleBar)));
    auto* row = new QHBoxLayout(footer);
    row->setContentsMargins(0, 20, 20, 20);
    row->setSpacing(8);
    row->addStretch(1);
    action_ = footerButton(actionText(), 100, QStringLiteral("folderDialogAction"));
    // onAction is virtual, so the click reaches the handling of the concrete dialog.
    connect(action_, &QPushButton::clicked, this, [this] { onAction(); });
    row->addWidget(action_);
    cancel_ = footerButton(QStringLiteral("Отмена"), 84, QStringLiteral("folderDialogCancel"));
    connect(cancel_, &QPushButton::clicked, this, [this] { onClose(); });
    row->addWidget(cancel_);
    column->addWidget(footer);
    // Every dialog starts without a name or a destination.
    setActionDisabled(true);
    return outer;
}

void FolderDialog::setActionDisabled(bool disabled)
{
    // The button does not exist while buildBody runs, and a change announced in that time is
    // ignored.
    if (!action_) return;
    action_->setEnabled(!disabled);
    if (disabled) {
        // A new effect is made each time because the button owns the installed one and deletes it
        // when it is replaced or set to null; a stored pointer would dangle.
        auto* effect = new QGraphicsOpacityEffect(action_);
        effect->setOpacity(0.5);
        action_->setGraphicsEffect(effect);
    } else {
        action_->setGraphicsEffect(nullptr);
    }
}

QLabel* FolderDialog::makeHeader(const QString& text)
{
    auto* label = new QLabel;
    label->setObjectName(QStringLiteral("folderDialogHeader"));
    label->setTextFormat(Qt::PlainText);
    // The font has to be set before fontMetrics() is used below, or the text would be shortened by
    // the wrong widths.
    label->setFont(pixelFont(13));
    label->setFixedWidth(520);
    label->setText(label->fontMetrics().elidedText(text, Qt::ElideRight, 520));
    label->setAccessibleName(text);
    // Lets the user read a header that was cut to 520 pixels.
    label->setToolTip(text);
    return label;
}

QLabel* FolderDialog::makeErrorLine()
{
    auto* label = new QLabel;
    label->setObjectName(QStringLiteral("folderErrorLine"));
    label->setTextFormat(Qt::PlainText);
    label->setFont(pixelFont(12));
    // The height is reserved even when the line is empty, so the fields below do not jump when an
    // error appears.
    label->setFixedHeight(16);
    label->setStyleSheet(QStringLiteral("color: %1;").arg(Theme::cssColor(kErrorRed)));
    return label;
}

QLineEdit* FolderDialog::makeNameInput(FolderNameModel* model)
{
    auto* input = new QLineEdit;
    input->setObjectName(QStringLiteral("folderNameInput"));
    input->setAccessibleName(QStringLiteral("Название папки"));
    input->setPlaceholderText(QStringLiteral("Введите название папки"));
    // The field cuts longer input, pasted text included, so the model does not receive more than
    // this from it.
    input->setMaxLength(kFolderNameMaxLength);
    input->setFixedWidth(520);
    input->setFont(pixelFont(13));
    input->setStyleSheet(QStringLiteral("QLineEdit { border: 1px solid %1; border-radius: 4px; padding: 6px 8px; "
                                        "background: white; }")
                             .arg(Theme::cssColor(kFrameGrey)));
    // textChanged also fires when the text is set from code, so the model follows both kinds of
    // change.
    connect(input, &QLineEdit::textChanged, model, &FolderNameModel::setItemName);
    return input;
}

CreateItemDialog::CreateItemDialog(QWidget* mainWindow, QList<SidebarItemData> items,
                                   CreateItemModel::OnCreate onCreate, std::optional<int> presetParentId,
                                   std::optional<int> presetParentType)
    : FolderDialog(mainWindow, QStringLiteral("Создание папки"), QSize(560, 534)), items_(std::move(items)),
      presetParentId_(presetParentId),
      model_(new CreateItemModel(std::move(onCreate), presetParentId, presetParentType))
{
    // The preset parent goes to two places: the tree uses it for the highlight, and the model uses
    // it as the fallback when nothing is clicked.
    setObjectName(QStringLiteral("createFolderDialog"));
    // The model is created without a parent; this hands its deletion to the dialog.
    model_->setParent(this);
    connect(model_, &FolderNameModel::changed, this, &CreateItemDialog::refresh);
}

void CreateItemDialog::buildBody(QVBoxLayout* column)
{
    column->addWidget(makeHeader(QStringLiteral("Имя")));
    input_ = makeNameInput(model_);
    column->addWidget(input_);
    error_ = makeErrorLine();
    column->addWidget(error_);
    column->addWidget(makeHeader(QStringLiteral("Расположение")));
    column->addSpacing(4 - column->spacing());
    // Choosing a folder does not enable the button, because setParentInfo emits nothing; here the
    // button depends on the name alone.
    tree_ = new ItemsList(
        items_, [this](int id, int type) { model_->setParentInfo(id, type); }, presetParentId_, true);
    column->addWidget(tree_);
}

void CreateItemDialog::refresh()
{
    // A missing message becomes an empty string, which wipes an earlier error from the line.
    if (error_) error_->setText(model_->checkError().value_or(QString()));
    setActionDisabled(model_->isActionButtonDisabled());
}

void CreateItemDialog::onAction()
{
    model_->createItem([this] { onClose(); });
}

RenameItemDialog::RenameItemDialog(QWidget* mainWindow, RenameItemModel::OnRename onRename, int itemId)
    : FolderDialog(mainWindow, QStringLiteral("Переименование папки"), QSize(500, 233)),
      model_(new RenameItemModel(std::move(onRename), itemId))
{
    setObjectName(QStringLiteral("renameFolderDialog"));
    model_->setParent(this);
    connect(model_, &FolderNameModel::changed, this, &RenameItemDialog::refresh);
}

void RenameItemDialog::buildBody(QVBoxLayout* column)
{
    column->addWidget(makeHeader(QStringLiteral("Имя")));
    input_ = makeNameInput(model_);
    // Replaces the shared width of 520: this dialog's body is 500 wide, less two margins of 20.
    input_->setFixedWidth(460);
    column->addWidget(input_);
    error_ = makeErrorLine();
    column->addWidget(error_);
}

void RenameItemDialog::refresh()
{
    if (error_) error_->setText(model_->checkError().value_or(QString()));
    setActionDisabled(model_->isActionButtonDisabled());
}

void RenameItemDialog::onAction()
{
    model_->renameItem([this] { onClose(); });
}

// A null handlers pointer is accepted: the header then has an empty folder name, and a move ends
// in the model's unknown-error result.
MoveItemDialog::MoveItemDialog(QWidget* mainWindow, std::shared_ptr<ItemHandlers> handlers, MoveMode mode,
                               QList<SidebarItemData> items, QList<int> sourceIds, QString subjectName)
    : FolderDialog(mainWindow, QStringLiteral("Перемещение писем"), QSize(560, 463)),
      headerText_(headerText(mode, subjectName, handlers ? handlers->folderName : QString())), items_(std::move(items)),
      model_(new MoveItemModel(handlers, mode, std::move(sourceIds)))
{
    setObjectName(QStringLiteral("moveLettersDialog"));
    model_->setParent(this);
    connect(model_, &MoveDestinationModel::changed, this,
            [this] { setActionDisabled(model_->isActionButtonDisabled()); });
}

QString MoveItemDialog::headerText(MoveMode mode, const QString& subjectName, const QString& folderName)
{
    if (mode == MoveMode::OneLetter) {
        QString subject = subjectName;
        // Tabs in a subject would leave wide gaps in the one-line header.
        subject.replace(QLatin1Char('\t'), QLatin1Char(' '));
        // The two-argument arg() replaces both markers in one pass. With chained calls, a subject
        // that itself contains "%2" would have the folder name put into it.
        return QStringLiteral("Переместить письмо %1 из папки %2 в папку:").arg(subject, folderName);
    }
    return QStringLiteral("Переместить письма из папки %1 в папку:").arg(folderName);
}

void MoveItemDialog::buildBody(QVBoxLayout* column)
{
    header_ = makeHeader(headerText_);
    column->addWidget(header_);
    // The layout adds its own 8 pixels between header and tree, so a spacer of 16 - 8 = 8 makes
    // the gap 16.
    column->addSpacing(16 - column->spacing());
    // Built without the root row, so letters can be moved only to folders from the list. The type
    // of the chosen folder is not needed and is dropped.
    tree_ = new ItemsList(
        items_, [this](int id, int) { model_->setDestination(id); }, std::nullopt, false);
    column->addWidget(tree_);
}

void MoveItemDialog::onAction()
{
    // Keeps the rule even if this is reached by some way other than a click on the enabled button.
    if (model_->isActionButtonDisabled()) return;
    checkMoveResult(this, model_->moveItem(), [this] { onClose(); });
}

// Without handlers the model gets an empty function, which it reports as an unknown error when the
// move is attempted.
MoveSideBarItemDialog::MoveSideBarItemDialog(QWidget* mainWindow, std::shared_ptr<ItemHandlers> handlers,
                                             QList<SidebarItemData> items, std::optional<int> folderId,
                                             QString folderName)
    : FolderDialog(mainWindow, QStringLiteral("Перемещение писем"), QSize(560, 463)),
      folderName_(std::move(folderName)), items_(std::move(items)),
      model_(
          new MoveSideBarItemModel(handlers ? handlers->onMoveSideBarItem : MoveSideBarItemModel::OnMove{}, folderId))
{
    setObjectName(QStringLiteral("moveFolderDialog"));
    model_->setParent(this);
    connect(model_, &MoveDestinationModel::changed, this,
            [this] { setActionDisabled(model_->isActionButtonDisabled()); });
}

void MoveSideBarItemDialog::buildBody(QVBoxLayout* column)
{
    // The header label is plain text, so the angle brackets are displayed; as rich text, the
    // folder name would be taken for a tag.
    header_ = makeHeader(QStringLiteral("Переместить папку <%1> в папку:").arg(folderName_));
    column->addWidget(header_);
    column->addSpacing(16 - column->spacing());
    // Built with the root row, so a folder can also be moved to the top, which arrives as
    // destination 0.
    tree_ = new ItemsList(
        items_, [this](int id, int) { model_->setDestination(id); }, std::nullopt, true);
    column->addWidget(tree_);
}

void MoveSideBarItemDialog::onAction()
{
    if (model_->isActionButtonDisabled()) return;
    checkMoveResult(this, model_->moveItem(), [this] { onClose(); });
}

} // namespace cvgui
