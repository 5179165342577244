// Painters of the letters views: the two-line tile and the table row. They
// read only the rows a view paints.
#pragma once

#include <QPixmap>
#include <QStringList>
#include <QStyledItemDelegate>

#include <functional>
#include <optional>

#include "api/letter.h"

namespace cvgui {

class LettersTableModel;

// Background of a row or tile: selected, striped at even positions, or none.
std::optional<QColor> letterRowBackground(int position, bool selected);

// Draws one line of outside text, cut with an ellipsis, with the terms marked.
void paintLetterText(QPainter* painter, const QRect& rect, const QString& text, const QFont& font, const QColor& color,
                     const QStringList& terms);

class LettersTileDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    static constexpr int kHeight = 54;
    LettersTileDelegate(LettersTableModel* model, std::function<QStringList()> terms, QObject* parent = nullptr);
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

private:
    LettersTableModel* model_;
    std::function<QStringList()> terms_;
};

class LettersRowDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    static constexpr int kHeight = 24;
    LettersRowDelegate(LettersTableModel* model, std::function<QStringList()> terms, QObject* parent = nullptr);
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

private:
    LettersTableModel* model_;
    std::function<QStringList()> terms_;
};

// The drag image: one card per dragged letter (a few at most), the front one
// showing the letter under the pointer in two lines.
QPixmap lettersDragPixmap(const Letter& front, int cards, int folderType, const QColor& background);

} // namespace cvgui
