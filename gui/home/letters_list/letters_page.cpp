/*
 * Builds the letters page, a list beside or above a reading pane, and turns mouse input into
 * selecting, opening, menus and drags. A change of the home page or the filter runs proxyUpdate,
 * which reloads the list model; its signals then drive the refresh methods for banner, empty
 * notice and pane. ViewInput watches the current view and calls clickRow, openRow, rightClickRow
 * or startDrag. A change of orientation runs rebuild, which replaces the list widgets but keeps
 * the models and the pane, so selection and filter survive. Refresh methods can run before the
 * first rebuild and therefore check their widgets for null.
 */
#include "home/letters_list/letters_page.h"

#include <QAbstractButton>
#include <QApplication>
#include <QBoxLayout>
#include <QDrag>
#include <QHeaderView>
#include <QLabel>
#include <QMouseEvent>
#include <QStackedWidget>
#include <QTableView>
#include <QTimer>

#include "home/letters_filter/letters_filter_widgets.h"
#include "home/letters_list/letters_delegates.h"
#include "home/model/drag_mime.h"
#include "theme/glyphs.h"
#include "theme/theme.h"
#include "tools/log.h"
#include "tools/prefs.h"
#include "widgets/icon_button.h"
#include "widgets/input_controls.h"
#include "widgets/popup_menu.h"
#include "widgets/split_view.h"

namespace cvgui {
namespace {

const Logger& logger()
{
    static const Logger log = Log::getByClassName(QStringLiteral("LettersPage"));
    return log;
}

const char* axisName(LettersOrientation orientation)
{
    return orientation == LettersOrientation::Vertical ? "vertical" : "horizontal";
}

// Until the reading pane is registered: the active letter's subject only.
class SubjectPane : public LetterPane {
public:
    explicit SubjectPane(QWidget* parent = nullptr) : LetterPane(parent), label_(new QLabel(this))
    {
        setObjectName(QStringLiteral("letterPaneStandIn"));
        setAutoFillBackground(true);
        auto* layout = new QVBoxLayout(this);
        label_->setObjectName(QStringLiteral("letterPaneSubject"));
        // Plain text, so that markup in a subject is shown literally instead of being rendered.
        label_->setTextFormat(Qt::PlainText);
        label_->setWordWrap(true);
        label_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        QFont font = Theme::font(TextStyle::MediumTitle);
        label_->setFont(font);
        layout->addWidget(label_);
    }
    // The handlers and search terms are ignored; without a letter the label is emptied.
    void showLetter(const std::optional<Letter>& letter, const std::shared_ptr<ItemHandlers>&,
                    const QStringList&) override
    {
        label_->setText(letter ? letterSubjectText(*letter) : QString());
    }

private:
    QLabel* label_;
};

// Mouse on the rows of either view: tap, double tap (300 ms on the same row),
// right click and the start of a drag from a selected row.
class ViewInput : public QObject {
public:
    // Owned by the view, so it goes when rebuild discards that view. The filter sits on the
    // viewport because that is the widget of a scroll area that receives the mouse events.
    ViewInput(QAbstractItemView* view, LettersPage* page) : QObject(view), view_(view), page_(page)
    {
        view->viewport()->installEventFilter(this);
    }

    // Returning true keeps an event from the view. Presses on a row are consumed, so the view's
    // own click handling does not compete with the page's; presses on empty space pass through.
    bool eventFilter(QObject*, QEvent* event) override
    {
        switch (event->type()) {
            case QEvent::MouseButtonPress:
            // Qt delivers the second of two quick presses as a double click instead of a press, so
            // both types must feed the same tap rule.
            case QEvent::MouseButtonDblClick: {
                auto* mouse = static_cast<QMouseEvent*>(event);
                const QModelIndex index = view_->indexAt(mouse->position().toPoint());
                if (!index.isValid()) return false;
                const int row = index.row();
                if (mouse->button() == Qt::LeftButton) {
                    // A new row starts a fresh rule: quick taps on rows 4 and 5 are two clicks,
                    // not a double tap.
                    if (row != lastRow_) rule_ = TapRule();
                    lastRow_ = row;
                    pressRow_ = row;
                    pressPos_ = mouse->position().toPoint();
                    // The toolkit's own double click is judged by the same 300 ms.
                    if (rule_.onPrimaryTap(static_cast<qint64>(mouse->timestamp())))
                        page_->openRow(row);
                    else
                        page_->clickRow(row, mouse->modifiers().testFlag(Qt::ControlModifier));
                    return true;
                }
                if (mouse->button() == Qt::RightButton) {
                    page_->rightClickRow(row, mouse->globalPosition().toPoint());
                    return true;
                }
                return false;
            }
            case QEvent::MouseMove: {
                auto* mouse = static_cast<QMouseEvent*>(event);
                // pressRow_ is -1 unless a left press landed on a row, so a move that began
                // elsewhere never starts a drag.
                if (pressRow_ < 0 || !mouse->buttons().testFlag(Qt::LeftButton)) return false;
                // Small movements still count as a click. With a start distance of 10, a move by 6
                // and 3 measures 9 and is swallowed here.
                if ((mouse->position().toPoint() - pressPos_).manhattanLength() < QApplication::startDragDistance())
                    return true;
                const int row = pressRow_;
                // Cleared before the call because startDrag runs a nested event loop; further
                // moves of the same press must not start another drag.
                pressRow_ = -1;
                page_->startDrag(row);
                return true;
            }
            case QEvent::MouseButtonRelease: pressRow_ = -1; return false;
            default: return false;
        }
    }

private:
    QAbstractItemView* view_;
    LettersPage* page_;
    TapRule rule_;
    int lastRow_ = -1;
    int pressRow_ = -1;
    QPoint pressPos_;
};

// The table starts with the number column at 0.15 of its width and the
// others sharing the rest; the user resizes them afterwards.
class LettersTableView : public QTableView {
public:
    using QTableView::QTableView;

protected:
    void resizeEvent(QResizeEvent* event) override
    {
        QTableView::resizeEvent(event);
        const int width = viewport()->width();
        // Runs its sizing once, at the first width above 100, so a narrow interim layout does not
        // fix the columns and later resizes leave the user's widths alone.
        if (sized_ || width <= 100) return;
        sized_ = true;
        // At a width of 800 the number column gets 120, and columns 2 and 3 get (800 - 24 - 120) /
        // 3 = 218 each. The 24 is the fixed first column set in buildList, and the stretching last
        // section takes the remainder.
        const int number = static_cast<int>(width * 0.15);
        const int rest = (width - 24 - number) / 3;
        horizontalHeader()->resizeSection(1, number);
        horizontalHeader()->resizeSection(2, rest);
        horizontalHeader()->resizeSection(3, rest);
    }

private:
    bool sized_ = false;
};

QFont folderNameFont()
{
    QFont font = Theme::font(TextStyle::Body);
    font.setPixelSize(17);
    font.setBold(true);
    return font;
}

} // namespace

LettersListOrientationModel::LettersListOrientationModel(QObject* parent) : QObject(parent)
{
    // With nothing stored the default orientation stays silently. A stored number is checked
    // against both enum values before the cast; any other is logged and the default kept.
    const auto stored = Prefs::instance().getInt(QString::fromLatin1(Prefs::kLettersPageOrientationKey));
    if (!stored) return;
    if (*stored == int(LettersOrientation::Horizontal) || *stored == int(LettersOrientation::Vertical)) {
        orientation_ = static_cast<LettersOrientation>(*stored);
        return;
    }
    logger().error(QStringLiteral("Stored letters list orientation is not valid: ") + QString::number(*stored));
}

void LettersListOrientationModel::setOrientation(LettersOrientation orientation)
{
    logger().debug(QStringLiteral("[USER] Letters list orientation changed: ") +
                   QString::fromLatin1(axisName(orientation)));
    // The value is set and stored before the signal, because the page's rebuild reads it from
    // here. There is no check for an unchanged value, so choosing the current layout rebuilds too.
    orientation_ = orientation;
    Prefs::instance().setInt(QString::fromLatin1(Prefs::kLettersPageOrientationKey), int(orientation));
    emit changed();
}

LettersPage::LettersPage(HomeContext context, QWidget* parent)
    : QWidget(parent), context_(std::move(context)), orientation_(new LettersListOrientationModel(this)),
      filter_(new LettersFilterModel(this)), list_(new LettersListModel(this)),
      table_(new LettersTableModel(list_, this))
{
    setObjectName(QStringLiteral("lettersPage"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    if (auto factory = HomePageParts::letterPaneFactory()) pane_ = factory(context_, this);
    // Covers both a missing factory and one that returned null, so the page has a pane from here
    // on.
    if (!pane_) pane_ = new SubjectPane(this);
    if (context_.pageModel) connect(context_.pageModel, &HomePageModel::changed, this, &LettersPage::proxyUpdate);
    // The sidebar reports whether dragged letters may drop where the pointer is; the list and
    // its selection stay as they are.
    if (context_.pageModel)
        connect(context_.pageModel, &HomePageModel::letterDragFeedback, this, [this](bool, bool allowed) {
            list_->pushDraggableState(allowed ? DraggableState::Allow : DraggableState::Deny);
        });
    // A filter change takes the same path as a folder change, so the list is replaced and the
    // active letter and selection are dropped.
    connect(filter_, &LettersFilterModel::changed, this, &LettersPage::proxyUpdate);
    connect(orientation_, &LettersListOrientationModel::changed, this, &LettersPage::rebuild);
    connect(list_, &LettersListModel::changed, this, [this] {
        refreshBanner();
        refreshEmpty();
        refreshPane();
        if (view_) view_->viewport()->update();
    });
    connect(list_, &LettersListModel::dataReplaced, this, [this] { refreshEmpty(); });
    // Comes before rebuild so that the folder name, the count and the handlers are known when the
    // widgets are first filled.
    proxyUpdate();
    rebuild();
}

LettersPage::~LettersPage() = default;

void LettersPage::proxyUpdate()
{
    const auto page = context_.pageModel ? context_.pageModel->activeHomePage() : nullptr;
    if (kindOf(page) != HomePageKind::Letters) return;
    // The kind check above is what makes this unchecked downcast valid.
    const auto letters = std::static_pointer_cast<const LettersPageType>(page);
    // Applies only while the same folder is shown. Going on to list_->update here would empty the
    // very selection being dragged; a switch to another folder still updates in full.
    if (dragging_ && list_->mailFolder() && list_->mailFolder()->id() == letters->folder.id()) {
        // While letters are dragged the sidebar only reports whether a drop is allowed:
        // the list, its selection and the active letter stay.
        list_->pushDraggableState(letters->dropAllowed ? DraggableState::Allow : DraggableState::Deny);
        return;
    }
    // The order matters: the filter is moved to the folder before its data is read, and the
    // handlers are set before update(), whose changed signal makes refreshPane pass them on.
    filter_->updateFolder(static_cast<int>(letters->folder.id()), static_cast<int>(letters->folder.type()));
    list_->setItemHandlers(letters->itemHandlers);
    list_->update(letters->folder, filter_->data(), letters->dropAllowed);
    // The label does not exist during the constructor's first call; buildFolderName fills it in
    // then.
    if (folderLabel_) folderLabel_->setText(folderName());
    refreshSortIndicator();
}

QString LettersPage::folderName() const
{
    // A name supplied by the handlers takes precedence over the folder's own; without either the
    // result is empty.
    const auto& handlers = list_->itemHandlers();
    if (handlers && !handlers->folderName.isEmpty()) return handlers->folderName;
    return list_->mailFolder() ? list_->mailFolder()->name() : QString();
}

void LettersPage::rebuild()
{
    // The pane outlives the layout change. It is taken out first, since as a child of content_ it
    // would be deleted along with it.
    if (pane_) pane_->setParent(nullptr);
    if (content_) {
        // Deletion waits for the event loop because the change may stem from a widget inside
        // content_. Hiding keeps the old content from showing next to the new one until then.
        content_->hide();
        content_->deleteLater();
    }
    QWidget* list = buildList();
    const bool vertical = orientation_->orientation() == LettersOrientation::Vertical;
    auto* split = new SplitView(vertical ? SplitView::Dividers::Vertical : SplitView::Dividers::Horizontal,
                                {list, pane_.data()}, {{0, 0.4}}, {{0, SizeLimit{230}}, {1, SizeLimit{250}}});
    split->setObjectName(QStringLiteral("lettersSplit"));
    layout()->addWidget(split);
    content_ = split;
    refreshBanner();
    refreshEmpty();
    // Forgetting what was shown makes refreshPane call showLetter again even when the active
    // letter is unchanged.
    shownLetter_.reset();
    paneShowsNothing_ = false;
    refreshPane();
    refreshSortIndicator();
}

QLabel* LettersPage::buildFolderName()
{
    auto* label = new QLabel(folderName());
    label->setObjectName(QStringLiteral("lettersFolderName"));
    label->setTextFormat(Qt::PlainText);
    label->setFont(folderNameFont());
    // An explicit minimum replaces the label's own, which is the width of its text, so a long
    // folder name can be squeezed instead of widening the row.
    label->setMinimumWidth(20);
    folderLabel_ = label;
    return label;
}

QWidget* LettersPage::buildLayoutMenu()
{
    const bool vertical = orientation_->orientation() == LettersOrientation::Vertical;
    // The timer has orientation_ as its context, so a choice still pending when the page is
    // destroyed is dropped. The selected states below are fixed at creation; the rebuild that
    // follows a choice creates a menu with new ones.
    auto choose = [this](LettersOrientation o) {
        return [this, o](PopupMenuEntryState) {
            // The menu belongs to the content that the new layout replaces.
            QTimer::singleShot(0, orientation_, [model = orientation_, o] { model->setOrientation(o); });
        };
    };
    PopupMenuEntries entries{
        makeMenuEntry(PopupMenuEntryType::RadioButton, QStringLiteral("Область чтения справа"),
                      choose(LettersOrientation::Vertical),
                      vertical ? PopupMenuEntryState::Selected : PopupMenuEntryState::Unselected, 0),
        makeMenuEntry(PopupMenuEntryType::RadioButton, QStringLiteral("Область чтения внизу"),
                      choose(LettersOrientation::Horizontal),
                      vertical ? PopupMenuEntryState::Unselected : PopupMenuEntryState::Selected, 0)};
    auto* menu = new PopupMenu(entries);
    menu->setObjectName(QStringLiteral("lettersLayoutMenu"));
    menu->setAccessibleName(QStringLiteral("Расположение области чтения"));
    return menu;
}

QWidget* LettersPage::buildBanner()
{
    auto* banner = new QWidget;
    banner->setObjectName(QStringLiteral("lettersErrorBanner"));
    // Lets a plain QWidget paint the background given by its style sheet.
    banner->setAttribute(Qt::WA_StyledBackground);
    // The selector uses the object name set above, which keeps the rule off the label and the
    // button inside.
    banner->setStyleSheet(QStringLiteral("#lettersErrorBanner { background: #FFE399; border-radius: 6px; }"));
    auto* row = new QHBoxLayout(banner);
    row->setContentsMargins(10, 6, 6, 6);
    auto* text = new QLabel;
    text->setObjectName(QStringLiteral("lettersErrorText"));
    text->setTextFormat(Qt::PlainText);
    text->setWordWrap(true);
    row->addWidget(text, 1);
    // Closing removes only the newest text. The model's changed signal then leads to
    // refreshBanner, which shows the next older one or hides the banner.
    auto* close = new IconButtonStrictSize(Glyph::kClose, QStringLiteral("Закрыть сообщение об ошибке"),
                                           [this] { list_->removeEncryptionErrorMessage(); });
    close->setObjectName(QStringLiteral("lettersErrorClose"));
    row->addWidget(close, 0, Qt::AlignTop);
    banner_ = banner;
    bannerText_ = text;
    return banner;
}

// Creates all list widgets anew for the current orientation and points banner_, bannerText_,
// folderLabel_, view_ and stack_ at them, so the refresh methods act on the new set. Both layouts
// use the same table_ and filter_.
QWidget* LettersPage::buildList()
{
    const bool vertical = orientation_->orientation() == LettersOrientation::Vertical;
    auto* list = new QWidget;
    list->setObjectName(QStringLiteral("lettersList"));
    list->setAutoFillBackground(true);
    auto* column = new QVBoxLayout(list);
    column->setContentsMargins(8, 8, 8, 0);
    column->setSpacing(6);
    // Reads the filter when called, so the delegates get the current search terms without being
    // recreated.
    auto terms = [filter = filter_] { return filter->data()->searchTerms; };

    auto* empty = new QLabel(QStringLiteral("Письма не найдены"));
    empty->setObjectName(QStringLiteral("lettersEmpty"));
    empty->setAlignment(Qt::AlignCenter);
    empty->setTextFormat(Qt::PlainText);
    auto* stack = new QStackedWidget;
    stack->setObjectName(QStringLiteral("lettersStack"));
    // The notice must be added first: refreshEmpty selects index 0 for an empty list and index 1
    // for the view added at the end.
    stack->addWidget(empty);

    if (vertical) {
        auto* header = new QHBoxLayout;
        header->setSpacing(4);
        QLabel* name = buildFolderName();
        auto* order = new LettersOrderMenu(filter_);
        header->addWidget(name);
        header->addWidget(order);
        header->addWidget(new LettersFilterMenu(filter_));
        header->addWidget(buildLayoutMenu());
        // The name and the order title share the row by their lengths.
        auto share = [header, name, filter = filter_] {
            // Integer ratios set the stretches, and the checks avoid dividing by zero. A name of
            // 20 characters and a title of 8 give 2 and 2; a name of 4 and a title of 13 give 0
            // and 3; an empty name gives 0 and 2. Indexes 0 and 1 are the name and the order menu,
            // in the order they were added.
            const int n = static_cast<int>(name->text().size());
            const int t = static_cast<int>(orderByTitle(filter->data()->orderBy).size());
            header->setStretch(0, t > 0 && n >= t ? std::min(n / t, 2) : 0);
            header->setStretch(1, n > 0 ? std::max(t / n, 2) : 2);
        };
        share();
        // The label is the connection's context, so the link ends with it at the next rebuild. The
        // page connected proxyUpdate to this signal earlier, so the label already has its current
        // text when the shares are computed.
        connect(filter_, &LettersFilterModel::changed, name, share);
        column->addLayout(header);
        column->addWidget(new LettersFilterChips(filter_));
        column->addWidget(makeLettersSearch(filter_));
        column->addWidget(buildBanner());
        // One column of fixed-height rows: a plain list view lays out every row of the
        // folder before it paints, which a folder of a million letters would feel.
        auto* tiles = new QTableView;
        tiles->setObjectName(QStringLiteral("lettersTiles"));
        tiles->setAccessibleName(QStringLiteral("Список писем"));
        tiles->setModel(table_);
        tiles->setItemDelegate(new LettersTileDelegate(table_, terms, tiles));
        // The view's own selection is off because the selected letters live in list_, by id rather
        // than by row.
        tiles->setSelectionMode(QAbstractItemView::NoSelection);
        tiles->setEditTriggers(QAbstractItemView::NoEditTriggers);
        tiles->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
        tiles->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        tiles->setFrameShape(QFrame::NoFrame);
        tiles->setShowGrid(false);
        tiles->setWordWrap(false);
        tiles->setCornerButtonEnabled(false);
        tiles->verticalHeader()->hide();
        tiles->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
        tiles->verticalHeader()->setMinimumSectionSize(LettersTileDelegate::kHeight);
        tiles->verticalHeader()->setDefaultSectionSize(LettersTileDelegate::kHeight);
        tiles->horizontalHeader()->hide();
        // Only the subject column stays visible, and the stretch mode below gives it the full
        // width, so the table looks like a list.
        for (int column = 0; column < table_->columnCount(); ++column)
            tiles->setColumnHidden(column, column != int(LettersColumn::Subject));
        tiles->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
        tiles->horizontalHeader()->setObjectName(QStringLiteral("lettersTilesColumns"));
        tiles->horizontalHeader()->setAccessibleName(QStringLiteral("Столбцы списка писем"));
        tiles->verticalHeader()->setObjectName(QStringLiteral("lettersTilesRows"));
        tiles->verticalHeader()->setAccessibleName(QStringLiteral("Строки списка писем"));
        // QTableView creates its corner button itself and offers no accessor, so it is looked up
        // by type to be named.
        for (QAbstractButton* corner : tiles->findChildren<QAbstractButton*>()) {
            corner->setObjectName(QStringLiteral("lettersTilesCorner"));
            corner->setAccessibleName(QStringLiteral("Угол списка писем"));
        }
        view_ = tiles;
    } else {
        auto* header = new QHBoxLayout;
        header->setSpacing(8);
        header->addWidget(buildFolderName());
        header->addWidget(makeLettersSearch(filter_), 1);
        header->addWidget(new LettersFilterMenu(filter_));
        header->addWidget(buildLayoutMenu());
        column->addLayout(header);
        column->addWidget(buildBanner());
        column->addWidget(new LettersFilterChips(filter_));
        auto* table = new LettersTableView;
        table->setObjectName(QStringLiteral("lettersTable"));
        table->setAccessibleName(QStringLiteral("Таблица писем"));
        table->setModel(table_);
        table->setItemDelegate(new LettersRowDelegate(table_, terms, table));
        table->setSelectionMode(QAbstractItemView::NoSelection);
        table->setEditTriggers(QAbstractItemView::NoEditTriggers);
        table->setShowGrid(false);
        table->setWordWrap(false);
        table->setFrameShape(QFrame::NoFrame);
        table->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        table->verticalHeader()->hide();
        table->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
        table->verticalHeader()->setMinimumSectionSize(LettersRowDelegate::kHeight);
        table->verticalHeader()->setDefaultSectionSize(LettersRowDelegate::kHeight);
        QHeaderView* columns = table->horizontalHeader();
        columns->setObjectName(QStringLiteral("lettersTableHeader"));
        columns->setAccessibleName(QStringLiteral("Заголовок таблицы писем"));
        table->verticalHeader()->setObjectName(QStringLiteral("lettersTableRows"));
        table->verticalHeader()->setAccessibleName(QStringLiteral("Строки таблицы писем"));
        table->setCornerButtonEnabled(false);
        for (QAbstractButton* corner : table->findChildren<QAbstractButton*>()) {
            corner->setObjectName(QStringLiteral("lettersTableCorner"));
            corner->setAccessibleName(QStringLiteral("Угол таблицы писем"));
        }
        // Without this the header does not emit sectionClicked, on which sorting depends.
        columns->setSectionsClickable(true);
        columns->setHighlightSections(false);
        columns->setSortIndicatorShown(false);
        columns->setSectionResizeMode(QHeaderView::Interactive);
        columns->setStretchLastSection(true);
        columns->setMinimumSectionSize(24);
        // Must follow the call that sets the mode for all sections, which would undo it, and needs
        // the model set so that section 0 exists. The minimum of 24 above permits this width.
        columns->setSectionResizeMode(0, QHeaderView::Fixed);
        columns->resizeSection(0, 24);
        columns->setStyleSheet(
            QStringLiteral("QHeaderView { border-bottom: 1px solid %1; }").arg(Theme::cssColor(Colors::kGrey)));
        connect(columns, &QHeaderView::sectionClicked, this, [this](int section) {
            const auto columnInfo = lettersColumns(table_->folderType()).value(section);
            if (!columnInfo.orderBy) {
                refreshSortIndicator();
                return;
            }
            const auto& data = *filter_->data();
            // Clicking the current field flips its direction; clicking another field keeps the
            // direction. With dates ascending, a click on the date column gives descending, and a
            // click on another sortable column then sorts that one descending.
            const auto order = *columnInfo.orderBy != data.orderBy          ? data.order
                               : data.order == corvane_api::ORDER_ASCENDING ? corvane_api::ORDER_DESCENDING
                                                                            : corvane_api::ORDER_ASCENDING;
            filter_->setOrder(*columnInfo.orderBy, order);
            refreshSortIndicator();
        });
        view_ = table;
    }
    new ViewInput(view_, this);
    stack->addWidget(view_);
    column->addWidget(stack, 1);
    stack_ = stack;
    return list;
}

// Emits the table model's signal for all columns, which makes a header reread its data without
// resetting the rows.
void LettersPage::refreshSortIndicator()
{
    // The arrow beside the current order field is the header's decoration.
    emit table_->headerDataChanged(Qt::Horizontal, 0, table_->columnCount() - 1);
}

void LettersPage::refreshBanner()
{
    if (!banner_) return;
    // Only the newest text is shown. The texts are process-wide, so a page built later also shows
    // a failure reported before it existed.
    const QStringList messages = list_->encryptionErrorsMessages();
    banner_->setVisible(!messages.isEmpty());
    if (!messages.isEmpty()) bannerText_->setText(messages.last());
}

void LettersPage::refreshEmpty()
{
    if (!stack_ || !view_) return;
    stack_->setCurrentIndex(list_->lettersCount() == 0 ? 0 : 1);
}

void LettersPage::refreshPane()
{
    if (!pane_) return;
    const auto& active = list_->activeLetter();
    const auto shared = active ? active->shared() : nullptr;
    // The changed signal also fires for events that leave the letter alone, and the same shared
    // object means the pane is up to date. A null shownLetter_ can mean either nothing shown or
    // not yet told; paneShowsNothing_ tells them apart, so an empty pane is set once.
    if (shared == shownLetter_ && (shared || paneShowsNothing_)) return;
    shownLetter_ = shared;
    paneShowsNothing_ = !shared;
    pane_->showLetter(active, list_->itemHandlers(), filter_->data()->searchTerms);
}

void LettersPage::clickRow(int row, bool control)
{
    const auto letter = table_->letterAt(row);
    // No letter means the position is out of range or its page could not be loaded; the click is
    // then ignored.
    if (!letter) return;
    logger().debug(QStringLiteral("[USER] Letter(id=%1) selected").arg(letter->id()));
    // A plain click leaves just this letter selected, while Control adds to the selection. Control
    // on a selected row does not remove it: rows 2, 5 and 5 again leave 2 and 5.
    if (!control) list_->clearSelectedLetters();
    list_->selectLetter(*letter);
    // Fetched anew from the service for the pane; setActiveLetter also marks it read and emits
    // changed.
    list_->setActiveLetter(list_->getLetterWithMessage(*letter));
    if (view_) view_->viewport()->update();
}

// Drafts go to the editor and other letters to the dialog. The first tap of the pair has already
// run clickRow, so the letter is normally selected and active by now. Without a registered opener
// nothing opens.
void LettersPage::openRow(int row)
{
    const auto letter = table_->letterAt(row);
    if (!letter) return;
    if (letter->isDraft()) {
        logger().debug(QStringLiteral("[USER] Letter(id=%1) draft opened").arg(letter->id()));
        if (auto opener = HomePageParts::letterEditorOpener()) opener(context_, list_->getLetterWithMessage(*letter));
        return;
    }
    logger().debug(QStringLiteral("[USER] Letter(id=%1) opened").arg(letter->id()));
    if (auto opener = HomePageParts::letterDialogOpener()) opener(context_, list_->getLetterWithMessage(*letter));
}

void LettersPage::rightClickRow(int row, const QPoint& globalPos)
{
    const auto letter = table_->letterAt(row);
    if (!letter) return;
    logger().debug(QStringLiteral("[USER] Letter(id=%1) right click").arg(letter->id()));
    auto opener = HomePageParts::letterMenuOpener();
    if (!opener) return;
    // With fewer than two selected, the menu is for the clicked row even if another one is
    // selected; from two on it is for the whole selection. With 7 selected, a right click on 9
    // gives 9; with 7 and 8 selected it gives 7 and 8.
    const QList<Letter> letters = list_->selectedLetters().size() < 2
                                      ? QList<Letter>{list_->getLetterWithMessage(*letter)}
                                      : list_->selectedLetters();
    opener(context_, letters, list_->itemHandlers(), globalPos);
}

QList<int> LettersPage::dragPayload(int row) const
{
    QList<int> ids;
    for (const Letter& letter : list_->selectedLetters()) ids.append(static_cast<int>(letter.id()));
    // Falls back to the row itself when nothing is selected; dragMimeData never gets here in that
    // state, as it requires a selected row.
    if (ids.isEmpty()) {
        if (const auto letter = table_->letterAt(row)) ids.append(static_cast<int>(letter->id()));
    }
    return ids;
}

std::unique_ptr<QMimeData> LettersPage::dragMimeData(int row) const
{
    const auto letter = table_->letterAt(row);
    // Only a selected row is a drag source.
    if (!letter || !list_->isSelected(letter->id())) return nullptr;
    DraggedLetters payload;
    payload.letterIds = dragPayload(row);
    payload.sourceFolderId = list_->mailFolder() ? static_cast<int>(list_->mailFolder()->id()) : 0;
    payload.sourceFolderType = table_->folderType();
    return lettersMimeData(payload);
}

void LettersPage::startDrag(int row)
{
    const auto letter = table_->letterAt(row);
    // The dragging_ check stops a second drag from starting inside the nested event loop of the
    // first.
    if (!letter || !view_ || dragging_) return;
    std::unique_ptr<QMimeData> data = dragMimeData(row);
    if (!data) return;
    const auto cards = static_cast<int>(dragPayload(row).size());
    auto* drag = new QDrag(view_);
    // QDrag takes ownership of the data, hence the release.
    drag->setMimeData(data.release());
    drag->setPixmap(lettersDragPixmap(*letter, cards, table_->folderType(), *letterRowBackground(row, true)));
    drag->setHotSpot(QPoint(12, 12));
    // The state glyph follows whether the folder under the pointer takes the letters.
    drag->setDragCursor(Glyphs::pixmap(Glyph::kAllow, 24), Qt::MoveAction);
    drag->setDragCursor(Glyphs::pixmap(Glyph::kDeny, 24), Qt::IgnoreAction);
    // Starts as denied; the sidebar's feedback changes it once the pointer is over a folder that
    // accepts the letters.
    list_->pushDraggableState(DraggableState::Deny);
    // Set before exec, whose event loop can bring page updates; proxyUpdate then leaves the list
    // and selection as they are.
    setDragInProgress(true);
    // The page can be destroyed while exec runs its event loop, so no member may be touched
    // afterwards until this pointer has been checked.
    const QPointer<LettersPage> self(this);
    // A cancelled or refused drop does not return MoveAction, so the selection stays and the user
    // can try again.
    const Qt::DropAction action = drag->exec(Qt::MoveAction);
    if (!self) return;
    setDragInProgress(false);
    // The target has taken the ids; the selection goes with them.
    if (action == Qt::MoveAction) list_->clearSelectedLetters();
    if (view_) view_->viewport()->update();
}

// Has to run before the home page asks for a page of the Letters kind; each request then creates a
// new LettersPage under the given parent.
void registerLettersPage()
{
    HomePageParts::setPageFactory(HomePageKind::Letters, [](const HomeContext& context, QWidget* parent) -> QWidget* {
        return new LettersPage(context, parent);
    });
}

} // namespace cvgui
