/*
 * Shows a letter's receivers with their sent, delivered and read times in a table of collapsible
 * groups. The model works in two steps: updateStats() joins the receivers with the receipts, then
 * updateRows() flattens that into the visible rows. An update event runs both steps and a toggle
 * only the second; changed() then makes the dialog set the table's row count. The table asks for
 * cells by row index, so the rows must be rebuilt before the signal goes out.
 */
#include "home/letter_actions/receivers_report.h"

#include <QBoxLayout>
#include <QLabel>
#include <QToolButton>

#include "api/contacts_api.h"
#include "api/corvane_api.h"
#include "theme/glyphs.h"
#include "theme/theme.h"
#include "tools/log.h"
#include "widgets/dividers.h"
#include "widgets/dynamic_table_view.h"

namespace cvgui {
namespace {

// Also the order of the groups on screen, since updateStats() walks this array.
constexpr corvane_api::ReceiverType kKinds[] = {corvane_api::RECEIVER_TO, corvane_api::RECEIVER_COPY,
                                                corvane_api::RECEIVER_HIDDEN};

Logger log()
{
    return Log::getByClassName(QStringLiteral("LetterReceiversStatsDialogModel"));
}

// An invalid time means that no receipt filled the field, and the cell stays empty.
QString dateText(const QDateTime& time)
{
    return time.isValid() ? time.toString(QStringLiteral("dd.MM.yyyy HH:mm")) : QString();
}

// A label that elides its one line to its width.
class ElidedLabel : public QLabel {
public:
    ElidedLabel(const QString& text, int indent, bool bold) : full_(text)
    {
        setTextFormat(Qt::PlainText);
        QFont f = Theme::font(TextStyle::Body);
        f.setBold(bold);
        setFont(f);
        setContentsMargins(4 + indent, 4, 4, 4);
        // With an Ignored width the text does not hold its column open, so the column can become
        // narrower than the name and resizeEvent() gets to shorten it.
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        setAccessibleName(text);
        setText(text);
    }

protected:
    void resizeEvent(QResizeEvent* event) override
    {
        QLabel::resizeEvent(event);
        // The contents rectangle leaves out the margins. A name cell 120 wide with indent 28 has
        // 120 - 32 - 4 = 84 for its text. A cell narrower than its margins is held at 0.
        const int width = contentsRect().width();
        // Elides from full_ and not from the shown text, so a column that grows again gets the
        // full name back.
        setText(fontMetrics().elidedText(full_, Qt::ElideRight, std::max(0, width)));
    }

private:
    QString full_;
};

} // namespace

LetterReceiversStatsModel::LetterReceiversStatsModel(Letter letter, QObject* parent)
    : QObject(parent), letter_(std::move(letter))
{
    // Every group starts open. This precedes updateRows(), which reads the flags.
    for (auto kind : kKinds) expanded_[kind] = true;
    updateStats();
    updateRows();
    corvaneApi().subscribeToEvents(this, [this](int type, int value) { onApiEvent(type, value); });
}

LetterReceiversStatsModel::~LetterReceiversStatsModel()
{
    corvaneApi().unsubscribeFromEvents(this);
}

QStringList LetterReceiversStatsModel::headerRow()
{
    return {QStringLiteral("Имя контакта"), QStringLiteral("Отправлено"), QStringLiteral("Доставлено"),
            QStringLiteral("Прочитано")};
}

QString LetterReceiversStatsModel::kindTitle(corvane_api::ReceiverType kind)
{
    switch (kind) {
        case corvane_api::RECEIVER_TO: return QStringLiteral("Кому");
        case corvane_api::RECEIVER_COPY: return QStringLiteral("Копия");
        case corvane_api::RECEIVER_HIDDEN: return QStringLiteral("СК");
        default: return {};
    }
}

// Rebuilds the table data from the letter and its receipts. Kinds without receivers get no group,
// so positions count only the groups present: with no RECEIVER_TO entries, the copies are group 0.
// For RECEIVER_TO 5 and 7 and RECEIVER_COPY 7, node 7 ends up as group 1, receiver 0, and its
// receipts fill that row.
void LetterReceiversStatsModel::updateStats()
{
    stats_.clear();
    // Receipts find their row by node id; a node that is a receiver of two
    // kinds is counted under the later kind.
    QHash<quint32, QPair<int, int>> byNode; // node -> (kind index, receiver index)
    for (auto kind : kKinds) {
        const QList<quint32> ids = letter_.getReceiverIds(kind);
        if (ids.isEmpty()) continue;
        QList<ReceiverStats> receivers;
        for (quint32 id : ids) {
            ReceiverStats stats;
            stats.nodeId = id;
            // An unnamed id is written as eight hexadecimal digits: 48879 becomes 0000BEEF.
            stats.name = ContactsApi::instance().getContact(id).name();
            // A node the address book does not hold is shown by its number.
            if (stats.name.isEmpty()) stats.name = QStringLiteral("%1").arg(id, 8, 16, QLatin1Char('0')).toUpper();
            // Taken before the two appends, so the current sizes are the indexes these entries
            // will get. Indexes stay right while the lists grow and are copied, which pointers
            // would not.
            byNode[id] = {static_cast<int>(stats_.size()), static_cast<int>(receivers.size())};
            receivers.append(stats);
        }
        stats_.append({kind, receivers});
    }
    for (const Receipt& receipt : corvaneApi().getLetterReceipts(letter_.id())) {
        quint32 node = 0;
        QDateTime ReceiverStats::*field = nullptr;
        // A sent receipt names the node as its receiver. Delivered and read receipts come from
        // that node, so there it is the sender.
        switch (receipt.type()) {
            case corvane_api::LETTER_SENT:
                node = receipt.receiverId();
                field = &ReceiverStats::sent;
                break;
            case corvane_api::LETTER_DELIVERED:
                node = receipt.senderId();
                field = &ReceiverStats::delivered;
                break;
            case corvane_api::LETTER_READ:
                node = receipt.senderId();
                field = &ReceiverStats::read;
                break;
            default: continue;
        }
        const auto at = byNode.constFind(node);
        // Receipts of nodes that are not among the letter's receivers are passed over.
        if (at == byNode.constEnd()) continue;
        // When several receipts of one type exist for a node, the last one in the list wins.
        stats_[at->first].second[at->second].*field = receipt.creationDateTime();
    }
}

// Notes the index of each group's header in groupRows_. Two receivers in the first group and one
// in the second give 5 rows with headers at 0 and 3; collapsing the first gives 3 rows with
// headers at 0 and 1.
void LetterReceiversStatsModel::updateRows()
{
    rows_.clear();
    groupRows_.clear();
    for (const auto& [kind, receivers] : stats_) {
        groupRows_.append(static_cast<int>(rows_.size()));
        ReceiversReportRow group;
        group.isGroup = true;
        group.kind = kind;
        rows_.append(group);
        if (!isExpanded(kind)) continue;
        for (const ReceiverStats& stats : receivers) {
            ReceiversReportRow row;
            row.kind = kind;
            row.stats = stats;
            rows_.append(row);
        }
    }
}

// Finds the last header at or before the row and shades odd distances from it, so the stripes
// start afresh in each group. With headers at 0 and 3, rows 1 and 4 are shaded and rows 0, 2 and 3
// are not.
bool LetterReceiversStatsModel::isShaded(int index) const
{
    int group = -1;
    for (int at : groupRows_) {
        if (at <= index) group = at;
    }
    return group >= 0 && (index - group) % 2 == 1;
}

// Works from the stats already held, so opening or closing a group does not ask the service for
// receipts.
void LetterReceiversStatsModel::toggle(corvane_api::ReceiverType kind)
{
    expanded_[kind] = !isExpanded(kind);
    updateRows();
    emit changed();
}

void LetterReceiversStatsModel::onApiEvent(int type, int value)
{
    if (type != event::LETTER_UPDATED || static_cast<quint32>(value) != letter_.id()) return;
    log().debug(QStringLiteral("[API EVENT] Letter(id=%1) updated").arg(letter_.id()));
    // Receipts and names are read again, while the receiver ids come from the letter held here.
    // The expanded flags are untouched, so collapsed groups stay collapsed.
    updateStats();
    updateRows();
    emit changed();
}

LetterReceiversStatsDialog::LetterReceiversStatsDialog(QWidget* mainWindow, Letter letter)
    : DialogWindow(mainWindow), letter_(std::move(letter))
{
    setObjectName(QStringLiteral("letterReceiversStatsDialog"));
}

// Returns four cells for either kind of row, matching the four header cells. The index must be a
// valid position in the model's current rows.
QList<QWidget*> LetterReceiversStatsDialog::buildRow(int index)
{
    const ReceiversReportRow& row = model_->rows().at(index);
    QList<QWidget*> cells;
    if (row.isGroup) {
        // Copied out of the row, since the click handler outlives this call and a toggle rebuilds
        // the list that the row reference points into.
        const auto kind = row.kind;
        auto* button = new QToolButton;
        const bool expanded = model_->isExpanded(kind);
        button->setObjectName(QStringLiteral("receiverGroup_%1").arg(static_cast<int>(kind)));
        button->setAccessibleName(LetterReceiversStatsModel::kindTitle(kind));
        button->setText(LetterReceiversStatsModel::kindTitle(kind));
        button->setIcon(
            Glyphs::icon(expanded ? Glyph::kChevronDown : Glyph::kChevronRight, QColor::fromRgba(Colors::kText)));
        button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        button->setAutoRaise(true);
        QFont font = Theme::font(TextStyle::Body);
        font.setBold(true);
        button->setFont(font);
        button->setCursor(Qt::PointingHandCursor);
        // The rows are rebuilt on the next turn, after this button's click ends.
        QObject::connect(button, &QToolButton::clicked, model_, [model = model_, kind] {
            // The model is the context of the queued call, so Qt drops the call if the model is
            // destroyed before it runs.
            QMetaObject::invokeMethod(
                model, [model, kind] { model->toggle(kind); }, Qt::QueuedConnection);
        });
        cells << button << new QWidget << new QWidget << new QWidget;
    } else {
        cells << new ElidedLabel(row.stats.name, 28, false) << new ElidedLabel(dateText(row.stats.sent), 0, false)
              << new ElidedLabel(dateText(row.stats.delivered), 0, false)
              << new ElidedLabel(dateText(row.stats.read), 0, false);
    }
    return cells;
}

QWidget* LetterReceiversStatsDialog::onBuild()
{
    // Created first, because the row count below comes from its rows, which the constructor has
    // already filled.
    model_ = new LetterReceiversStatsModel(letter_, this);
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(16, 12, 16, 16);
    column->setSpacing(8);
    auto* title = new QLabel(QStringLiteral("Получатели"));
    title->setObjectName(QStringLiteral("receiversTitle"));
    title->setTextFormat(Qt::PlainText);
    QFont titleFont = Theme::font(TextStyle::Body);
    titleFont.setPixelSize(17);
    titleFont.setBold(true);
    title->setFont(titleFont);
    column->addWidget(title);

    DynamicTableView::Options options;
    for (const QString& text : LetterReceiversStatsModel::headerRow()) {
        auto* cell = new ElidedLabel(text, 0, true);
        cell->setObjectName(QStringLiteral("receiversHeaderCell"));
        options.headerCells.append(cell);
    }
    // The three shares add up to 0.88, which leaves 0.12 for the last column.
    options.initialShares = {{0, 0.66}, {1, 0.11}, {2, 0.11}};
    for (int column = 0; column < 4; ++column) options.limits.push_back({column, SizeLimit{120.0}});
    options.headerBuilder = [](SplitView* header) -> QWidget* {
        auto* box = new QWidget;
        auto* rows = new QVBoxLayout(box);
        rows->setContentsMargins(0, 0, 0, 0);
        rows->setSpacing(0);
        rows->addWidget(header);
        rows->addWidget(makeDividerLine(Qt::Horizontal, Colors::kGrey));
        return box;
    };
    options.rowCount = static_cast<int>(model_->rows().size());
    // Reads the model at the moment the table asks, so the same callback serves after every
    // rebuild.
    options.rowCells = [this](int row, const QVariant&) { return buildRow(row); };
    options.rowBuilder = [this](int row, const DynamicTableView::RowLine& line) -> QWidget* {
        QWidget* widget = line(QVariant());
        if (widget != nullptr && model_->isShaded(row)) {
            // A child widget does not paint its palette's Window colour unless this is on, and the
            // stripe would not show.
            widget->setAutoFillBackground(true);
            QPalette palette = widget->palette();
            palette.setColor(QPalette::Window, QColor::fromRgba(Colors::kStripedRow));
            widget->setPalette(palette);
        }
        return widget;
    };
    table_ = new DynamicTableView(options);
    table_->setObjectName(QStringLiteral("receiversTable"));
    column->addWidget(table_, 1);
    // Connected once table_ exists, since the handler uses it.
    connect(model_, &LetterReceiversStatsModel::changed, this,
            [this] { table_->setRowCount(static_cast<int>(model_->rows().size())); });
    return content;
}

} // namespace cvgui
