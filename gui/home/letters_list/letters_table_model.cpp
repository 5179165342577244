/*
 * Presents the letters of a LettersListModel as a five-column table with cell texts, state roles
 * and header cells. The constructor turns the source model's dataReplaced into a model reset and
 * its rowChanged into a dataChanged for that row. Reads go the other way: data() gets a letter
 * through letterAt() and hands it to the free text functions, which pick contact and date by
 * folder type. Selection, folder type and sort order are asked of the source model on each call,
 * while the row count is a copy renewed only in a reset.
 */
#include "home/letters_list/letters_table_model.h"

#include "api/date_time.h"
#include "home/letters_list/letters_list_model.h"
#include "theme/glyphs.h"

namespace cvgui {

int sortGlyph(corvane_api::Order order)
{
    return order == corvane_api::ORDER_ASCENDING ? Glyph::kArrowUp : Glyph::kArrowDown;
}

bool showsReceivers(int folderType)
{
    return folderType == corvane_api::OUTBOX_FOLDER || folderType == corvane_api::DRAFTS_FOLDER;
}

// The list has five entries in the order of LettersColumn, because data() switches on that enum
// while headerData() indexes this list by section. A drafts folder, for example, gets the receiver
// at 3 and the creation date at 4.
QList<LettersColumnInfo> lettersColumns(int folderType)
{
    QList<LettersColumnInfo> columns{{QString(), std::nullopt},
                                     {QStringLiteral("Номер"), corvane_api::ORDER_BY_REG_NUM},
                                     {QStringLiteral("Тема"), corvane_api::ORDER_BY_SUBJECT}};
    if (showsReceivers(folderType))
        columns.append({QStringLiteral("Получатель"), corvane_api::ORDER_BY_RECEIVER});
    else
        columns.append({QStringLiteral("Отправитель"), corvane_api::ORDER_BY_SENDER});
    if (folderType == corvane_api::INBOX_FOLDER)
        columns.append({QStringLiteral("Дата получения"), corvane_api::ORDER_BY_RECEIVING_DATE});
    else if (folderType == corvane_api::OUTBOX_FOLDER)
        columns.append({QStringLiteral("Дата отправления"), corvane_api::ORDER_BY_SENDING_DATE});
    else
        columns.append({QStringLiteral("Дата создания"), corvane_api::ORDER_BY_CREATION_DATE});
    return columns;
}

QString letterSubjectText(const Letter& letter)
{
    QString subject = letter.subject();
    subject.replace(QLatin1Char('\t'), QLatin1Char(' '));
    // Trimming serves only this test: a subject of nothing but tabs gets the placeholder, while
    // one with leading spaces keeps them.
    if (subject.trimmed().isEmpty()) return QStringLiteral("(без темы)");
    return subject;
}

QString letterSenderText(const Letter& letter)
{
    return letter.sender().name();
}

QString letterReceiversText(const Letter& letter)
{
    // Counting ids comes first, so receivers are fetched only when a single name is shown; three
    // ids give "Получателей - 3" from the count alone.
    const QList<quint32> ids = letter.getReceiverIds(corvane_api::RECEIVER_ANY);
    if (ids.isEmpty()) return {};
    if (ids.size() == 1) return letter.getReceivers(corvane_api::RECEIVER_ANY).first().name();
    return QStringLiteral("Получателей - ") + QString::number(ids.size());
}

bool letterContactHighlightable(const Letter& letter, int folderType)
{
    // With no receiver or several, the cell is empty or holds a count, so there is no name to
    // mark.
    return !showsReceivers(folderType) || letter.getReceiverIds(corvane_api::RECEIVER_ANY).size() == 1;
}

QString letterContactText(const Letter& letter, int folderType)
{
    return showsReceivers(folderType) ? letterReceiversText(letter) : letterSenderText(letter);
}

QString formatLetterTime(quint32 secondsSinceEpoch)
{
    // Zero counts as no date and must not be formatted as the start of the epoch.
    if (secondsSinceEpoch == 0) return {};
    return localDateTime(secondsSinceEpoch).toString(QStringLiteral("dd.MM.yyyy HH:mm"));
}

// The folder cases match those of lettersColumns(), so that the date agrees with its column title.
QString letterDateText(const Letter& letter, int folderType)
{
    const auto& proto = letter.proto();
    if (folderType == corvane_api::INBOX_FOLDER) return formatLetterTime(proto.receiving_date_time());
    if (folderType == corvane_api::OUTBOX_FOLDER) return formatLetterTime(proto.sending_date_time());
    return formatLetterTime(proto.creation_date_time());
}

LettersTableModel::LettersTableModel(LettersListModel* model, QObject* parent)
    : QAbstractTableModel(parent), model_(model), rows_(model->lettersCount())
{
    // The count changes between begin and end, as Qt requires, so views drop their old indexes
    // before they see the new number of rows.
    connect(model_, &LettersListModel::dataReplaced, this, [this] {
        beginResetModel();
        rows_ = model_->lettersCount();
        endResetModel();
    });
    connect(model_, &LettersListModel::rowChanged, this,
            [this](int row) { emit dataChanged(index(row, 0), index(row, columnCount() - 1)); });
}

int LettersTableModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : rows_;
}

int LettersTableModel::columnCount(const QModelIndex& parent) const
{
    // This number must equal the length of lettersColumns() and the section limit in headerData().
    return parent.isValid() ? 0 : 5;
}

int LettersTableModel::folderType() const
{
    return model_->mailFolder() ? static_cast<int>(model_->mailFolder()->type()) : -1;
}

std::optional<Letter> LettersTableModel::letterAt(int row) const
{
    // The limit is the count last announced to the views, not the source model's current one.
    if (row < 0 || row >= rows_) return std::nullopt;
    return model_->lettersListData().getLetterByIndex(row);
}

QVariant LettersTableModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid()) return {};
    // Roles the table doesn't serve are turned away before letterAt(), so a view asking for fonts
    // or size hints causes no letter to be fetched.
    switch (role) {
        case Qt::DisplayRole:
        case Qt::AccessibleTextRole:
        case UnreadRole:
        case EncryptedRole:
        case AttachmentsRole:
        case SelectedRole:
        case HighlightableRole: break;
        default: return {};
    }
    const auto letter = letterAt(index.row());
    if (!letter) return {};
    const int type = folderType();
    // The state roles except HighlightableRole ignore the column, so any cell of a row can answer
    // for its letter.
    switch (role) {
        case UnreadRole: return letter->isIncomingUnread();
        case EncryptedRole: return letter->hasEncrypted();
        case AttachmentsRole: return letter->hasAttachments();
        case SelectedRole: return model_->isSelected(letter->id());
        // In an outbox letter with two receivers, the subject cell answers true and the contact
        // cell false.
        case HighlightableRole:
            return index.column() == int(LettersColumn::Subject) ||
                   (index.column() == int(LettersColumn::Contact) && letterContactHighlightable(*letter, type));
        default: break;
    }
    switch (static_cast<LettersColumn>(index.column())) {
        case LettersColumn::Attachment:
            // Only assistive tools get text for this column; the display text stays empty.
            if (role == Qt::AccessibleTextRole && letter->hasAttachments()) return QStringLiteral("Есть вложения");
            return QString();
        case LettersColumn::RegNum: return letter->regNumber();
        case LettersColumn::Subject: return letterSubjectText(*letter);
        case LettersColumn::Contact: return letterContactText(*letter, type);
        case LettersColumn::Date: return letterDateText(*letter, type);
    }
    return {};
}

QVariant LettersTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    // The range check must come before columns.at(section), which doesn't tolerate an index
    // outside the list.
    if (orientation != Qt::Horizontal || section < 0 || section >= 5) return {};
    const auto columns = lettersColumns(folderType());
    if (role == Qt::DisplayRole) return columns.at(section).title;
    if (role == Qt::AccessibleTextRole && section == 0) return QStringLiteral("Вложения");
    if (role == Qt::DecorationRole && section == 0) return Glyphs::icon(Glyph::kAttachment);
    // Only the column that matches the current order carries an arrow: sorted ascending by
    // subject, section 2 gets the up arrow and the other sortable ones get nothing.
    if (role == Qt::DecorationRole && columns.at(section).orderBy) {
        const auto& filter = *model_->filterData();
        if (*columns.at(section).orderBy != filter.orderBy) return {};
        return QIcon(Glyphs::pixmap(sortGlyph(filter.order), 15));
    }
    // Same condition as for the decoration, but the bare glyph code is returned instead of an
    // icon.
    if (role == SortGlyphRole && columns.at(section).orderBy &&
        *columns.at(section).orderBy == model_->filterData()->orderBy)
        return sortGlyph(model_->filterData()->order);
    return {};
}

Qt::ItemFlags LettersTableModel::flags(const QModelIndex& index) const
{
    // Items are not selectable for Qt; the selection lives in the source model and is read through
    // SelectedRole.
    return index.isValid() ? Qt::ItemIsEnabled | Qt::ItemNeverHasChildren : Qt::NoItemFlags;
}

} // namespace cvgui
