// A table whose header is a split view of resizable columns; every row lays
// its cells out with the header's current column shares.
#pragma once

#include <QPointer>
#include <QVariant>
#include <QWidget>

#include <functional>
#include <optional>

#include "widgets/split_view.h"

class QBoxLayout;
class QScrollArea;
class QVBoxLayout;

namespace cvgui {

class DynamicTableView : public QWidget {
    Q_OBJECT
public:
    // Returns the row's cells laid out as a line (nullptr when the cell count is wrong).
    using RowLine = std::function<QWidget*(const QVariant& extra)>;
    using HeaderBuilder = std::function<QWidget*(SplitView* header)>;
    using RowCellsBuilder = std::function<QList<QWidget*>(int row, const QVariant& extra)>;
    using RowBuilder = std::function<QWidget*(int row, const RowLine& line)>;

    struct Options {
        QList<QWidget*> headerCells;
        HeaderBuilder headerBuilder; // absent: the header split view itself
        QMap<int, double> initialShares;
        SizeLimits limits;
        RowCellsBuilder rowCells;
        RowBuilder rowBuilder; // absent: the row line with no extra value
        int rowCount = 0;
        std::optional<int> rowHeight;
    };

    explicit DynamicTableView(Options options, QWidget* parent = nullptr);

    SplitView* header() const { return header_; }
    // Rows that were built; a failed row is an empty placeholder.
    QWidget* row(int index) const;
    // Builds the rows again, e.g. after the row count changed.
    void setRowCount(int count);

    static const QString kRowCountError;

private:
    void buildRows();
    QWidget* buildLine(int row, const QVariant& extra);
    void applyShares();

    Options options_;
    SplitView* header_;
    QScrollArea* scroll_;
    QWidget* body_;
    QVBoxLayout* bodyLayout_;
    QList<QWidget*> rows_;
    QList<QPointer<QWidget>> lines_;
};

// The usual text-editing shortcuts with the Russian layout active:
// Ctrl+С copy, Ctrl+М paste, Ctrl+Ч cut, Ctrl+Ф select all, Ctrl+Я undo, Ctrl+Shift+Я redo.
class DefaultShortcuts : public QObject {
    Q_OBJECT
public:
    // Wraps a QLineEdit, QTextEdit or QPlainTextEdit; the filter lives as long as it.
    static void install(QWidget* input);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    explicit DefaultShortcuts(QObject* parent) : QObject(parent) {}
};

} // namespace cvgui
