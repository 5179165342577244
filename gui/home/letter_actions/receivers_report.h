// The delivery report of one outgoing letter: per receiver, when the letter
// was sent to it, delivered there and read there, grouped by receiver kind
// and refreshed while the window is open.
#pragma once

#include <QDateTime>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>

#include "api/letter.h"
#include "widgets/dialog_window.h"

namespace cvgui {

class DynamicTableView;

struct ReceiverStats {
    quint32 nodeId = 0;
    QString name;
    QDateTime sent; // invalid until a receipt gives it
    QDateTime delivered;
    QDateTime read;
};

// One row of the table: a group row (kind set, stats empty) or a receiver row.
struct ReceiversReportRow {
    bool isGroup = false;
    corvane_api::ReceiverType kind = corvane_api::RECEIVER_TO;
    ReceiverStats stats;
};

class LetterReceiversStatsModel : public QObject {
    Q_OBJECT
public:
    explicit LetterReceiversStatsModel(Letter letter, QObject* parent = nullptr);
    ~LetterReceiversStatsModel() override;

    static QStringList headerRow();
    static QString kindTitle(corvane_api::ReceiverType kind);
    const QList<ReceiversReportRow>& rows() const { return rows_; }
    const QList<int>& receiverTypeRowIndexes() const { return groupRows_; }
    bool isExpanded(corvane_api::ReceiverType kind) const { return expanded_.value(kind, true); }
    void toggle(corvane_api::ReceiverType kind);
    // Whether row `index` has the grey background.
    bool isShaded(int index) const;

signals:
    void changed();

private:
    void updateStats();
    void updateRows();
    void onApiEvent(int type, int value);

    Letter letter_;
    QMap<corvane_api::ReceiverType, bool> expanded_;
    // Per kind, the receivers in the letter's order, keyed by node id.
    QList<QPair<corvane_api::ReceiverType, QList<ReceiverStats>>> stats_;
    QList<ReceiversReportRow> rows_;
    QList<int> groupRows_;
};

class LetterReceiversStatsDialog : public DialogWindow {
    Q_OBJECT
public:
    LetterReceiversStatsDialog(QWidget* mainWindow, Letter letter);

    LetterReceiversStatsModel* model() const { return model_; }
    DynamicTableView* table() const { return table_; }

protected:
    QWidget* onBuild() override;

private:
    QList<QWidget*> buildRow(int index);

    Letter letter_;
    LetterReceiversStatsModel* model_ = nullptr;
    DynamicTableView* table_ = nullptr;
};

} // namespace cvgui
