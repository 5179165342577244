// The item model both letters views read: one row per letter of the folder
// (the folder's count), its cells fetched through the paged window only when
// a view asks for them. data() never emits.
#pragma once

#include <QAbstractTableModel>
#include <QList>
#include <QString>

#include <optional>

#include "api/letter.h"
#include "letter.pb.h"

namespace cvgui {

class LettersListModel;

enum class LettersColumn { Attachment = 0, RegNum = 1, Subject = 2, Contact = 3, Date = 4 };

struct LettersColumnInfo {
    QString title; // empty for the attachment column
    std::optional<corvane_api::OrderBy> orderBy;
};

// The table's columns for a folder type.
QList<LettersColumnInfo> lettersColumns(int folderType);
// Whether the contact cell shows the receivers (outbox, drafts) or the sender.
bool showsReceivers(int folderType);
// The arrow glyph of a direction.
int sortGlyph(corvane_api::Order order);

// Cell texts of a letter.
QString letterSubjectText(const Letter& letter);
QString letterSenderText(const Letter& letter);
// One receiver: the name; none: empty; more: "Получателей - " and the number.
QString letterReceiversText(const Letter& letter);
// Whether the contact cell carries a name that search terms may mark.
bool letterContactHighlightable(const Letter& letter, int folderType);
QString letterContactText(const Letter& letter, int folderType);
// "dd.MM.yyyy HH:mm" local time of the folder's date; empty for time 0.
QString letterDateText(const Letter& letter, int folderType);
QString formatLetterTime(quint32 secondsSinceEpoch);

class LettersTableModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Role {
        UnreadRole = Qt::UserRole + 1,
        EncryptedRole,
        AttachmentsRole,
        SelectedRole,
        HighlightableRole,
        // Of a header cell: the glyph of the arrow shown beside the current order field.
        SortGlyphRole
    };

    explicit LettersTableModel(LettersListModel* model, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    // The letter of a row through the window, or none.
    std::optional<Letter> letterAt(int row) const;
    int folderType() const;
    LettersListModel* listModel() const { return model_; }

private:
    LettersListModel* model_;
    int rows_ = 0;
};

} // namespace cvgui
