/*
 * Paints letters as two-line tiles, as table cells and as a stack of cards for dragging. A
 * delegate asks the table model for the letter of a row, fills the background by selection and
 * parity, and then draws the texts through paintLetterText, which shortens them and marks search
 * terms. Tiles and the front drag card share paintTileContent, so they look alike. Selection comes
 * from the list model by letter id and not from the view's option state, and the base class
 * painting is not called.
 */
#include "home/letters_list/letters_delegates.h"

#include <QPainter>
#include <QPainterPath>

#include "home/letters_list/letters_list_model.h"
#include "home/letters_list/letters_table_model.h"
#include "theme/glyphs.h"
#include "theme/theme.h"
#include "widgets/text_segments.h"

namespace cvgui {
namespace {

QFont pixelFont(int pixels, bool bold)
{
    // Sizes are in pixels because the row and tile heights are fixed in pixels as well.
    QFont font = Theme::font(TextStyle::Body);
    font.setPixelSize(pixels);
    font.setBold(bold);
    return font;
}

const QColor kBlack = QColor::fromRgba(0xFF000000);
const QColor kDimBlack = QColor::fromRgba(0x8A000000); // 54 % black

// Draws the two tile lines into rect; the front card of a drag uses it too.
void paintTileContent(QPainter* p, const QRect& rect, const Letter& letter, int folderType, const QStringList& terms)
{
    // The height is halved for the two lines: a tile of 54 less its margins gives 44, so 22 each,
    // and the drag card gives 36, so 18 each.
    const int glyph = Theme::kSmallIconSize;
    const bool unread = letter.isIncomingUnread();
    const QRect line1(rect.left(), rect.top(), rect.width(), rect.height() / 2);
    const QRect line2(rect.left(), rect.top() + rect.height() / 2, rect.width(), rect.height() / 2);
    // This is a width, not a coordinate. The icon's space plus 6 pixels is kept free in both lines
    // even without an icon, so the texts of different letters end at the same place.
    const int textRight = rect.width() - glyph - 6;
    paintLetterText(p, QRect(line1.left(), line1.top(), textRight, line1.height()), letterSubjectText(letter),
                    pixelFont(15, unread), kBlack, terms);
    if (letter.hasAttachments()) {
        Glyphs::paint(*p, QRectF(line1.right() - glyph, line1.center().y() - glyph / 2.0, glyph, glyph),
                      Glyph::kAttachment, QColor::fromRgba(Colors::kAccent));
    }
    const QFont small = pixelFont(13, false);
    const QString date = letterDateText(letter, folderType);
    // The date takes its width plus a gap of 8 first, and the contact gets what is left. In a very
    // narrow tile that is clamped to 0, and paintLetterText then draws nothing.
    const int dateWidth = date.isEmpty() ? 0 : QFontMetrics(small).horizontalAdvance(date) + 8;
    const QStringList contactTerms = letterContactHighlightable(letter, folderType) ? terms : QStringList();
    paintLetterText(p, QRect(line2.left(), line2.top(), std::max(0, textRight - dateWidth), line2.height()),
                    letterContactText(letter, folderType), small, kDimBlack, contactTerms);
    if (!date.isEmpty()) {
        p->setFont(small);
        p->setPen(kDimBlack);
        p->drawText(QRect(line2.left() + textRight - dateWidth, line2.top(), dateWidth, line2.height()),
                    Qt::AlignVCenter | Qt::AlignRight, date);
    }
    if (letter.hasEncrypted()) {
        Glyphs::paint(*p, QRectF(line2.right() - glyph, line2.center().y() - glyph / 2.0, glyph, glyph), Glyph::kLock,
                      QColor::fromRgba(Colors::kAccent));
    }
}

} // namespace

std::optional<QColor> letterRowBackground(int position, bool selected)
{
    // Selection wins over the stripe. An empty result tells the caller to fill nothing, so the
    // view's own background shows.
    if (selected) return QColor::fromRgba(Colors::kSelectedRow);
    if (position % 2 == 0) return QColor::fromRgba(Colors::kStripedRow);
    return std::nullopt;
}

void paintLetterText(QPainter* painter, const QRect& rect, const QString& text, const QFont& font, const QColor& color,
                     const QStringList& terms)
{
    if (rect.width() <= 0) return;
    const QFontMetrics fm(font);
    // The text is shortened before the terms are looked up, so the marks match what is drawn, and
    // a part hidden by the ellipsis is not marked. The font and pen set below stay on the painter;
    // the delegates restore them.
    const QString shown = fm.elidedText(text, Qt::ElideRight, rect.width());
    painter->setFont(font);
    painter->setPen(color);
    if (terms.isEmpty()) {
        painter->drawText(rect, Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine, shown);
        return;
    }
    int x = rect.left();
    const int top = rect.top() + (rect.height() - fm.height()) / 2;
    // Segments are drawn one after another, with x moved on by each one's advance. The mark is
    // filled before its text so that it lies beneath. The text rectangle is a pixel wider than the
    // advance, but x does not move by that pixel, so no gap appears between segments.
    for (const TextSegment& segment : TextSegments::highlights(shown, terms)) {
        const int width = fm.horizontalAdvance(segment.text);
        if (segment.highlighted)
            painter->fillRect(QRect(x, top, width, fm.height()), QColor::fromRgba(Colors::kSearchHighlight));
        painter->drawText(QRect(x, rect.top(), width + 1, rect.height()),
                          Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine, segment.text);
        x += width;
    }
}

// The terms come as a function and are asked for at each paint, so a new search needs only a
// repaint. The model is not owned and must outlive the delegate.
LettersTileDelegate::LettersTileDelegate(LettersTableModel* model, std::function<QStringList()> terms, QObject* parent)
    : QStyledItemDelegate(parent), model_(model), terms_(std::move(terms))
{
}

QSize LettersTileDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const
{
    // A constant size, so measuring a row never needs its letter.
    return QSize(200, kHeight);
}

void LettersTileDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    const auto letter = model_->letterAt(index.row());
    if (!letter) return; // a row whose page did not come stays empty
    // Saved only after the early return, so each save has its restore. The view goes on to use the
    // same painter for other items.
    painter->save();
    const auto background = letterRowBackground(index.row(), model_->listModel()->isSelected(letter->id()));
    if (background) painter->fillRect(option.rect, *background);
    paintTileContent(painter, option.rect.adjusted(8, 5, -8, -5), *letter, model_->folderType(), terms_());
    painter->restore();
}

LettersRowDelegate::LettersRowDelegate(LettersTableModel* model, std::function<QStringList()> terms, QObject* parent)
    : QStyledItemDelegate(parent), model_(model), terms_(std::move(terms))
{
}

QSize LettersRowDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const
{
    return QSize(60, kHeight);
}

void LettersRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    const auto letter = model_->letterAt(index.row());
    if (!letter) return;
    painter->save();
    // Runs for each cell, but depends on the row and the letter alone, so the cells of a row get
    // the same background.
    const auto background = letterRowBackground(index.row(), model_->listModel()->isSelected(letter->id()));
    if (background) painter->fillRect(option.rect, *background);
    const bool unread = letter->isIncomingUnread();
    const int type = model_->folderType();
    // Side margins for the text columns. The attachment icon is centred in the full cell instead.
    const QRect rect = option.rect.adjusted(4, 0, -4, 0);
    // A column outside the enum's cases gets the background and no content.
    switch (static_cast<LettersColumn>(index.column())) {
        case LettersColumn::Attachment:
            if (letter->hasAttachments()) {
                const int size = Theme::kSmallIconSize;
                Glyphs::paint(
                    *painter,
                    QRectF(option.rect.center().x() - size / 2.0, option.rect.center().y() - size / 2.0, size, size),
                    Glyph::kAttachment, QColor::fromRgba(Colors::kAccent));
            }
            break;
        case LettersColumn::RegNum:
            // The number is not bold for an unread letter, unlike subject, contact and date, and
            // like the date it gets no terms, so a search never marks it.
            paintLetterText(painter, rect, letter->regNumber(), pixelFont(13, false), kBlack, {});
            break;
        case LettersColumn::Subject:
            paintLetterText(painter, rect, letterSubjectText(*letter), pixelFont(13, unread), kBlack, terms_());
            break;
        case LettersColumn::Contact:
            paintLetterText(painter, rect, letterContactText(*letter, type), pixelFont(13, unread), kBlack,
                            letterContactHighlightable(*letter, type) ? terms_() : QStringList());
            break;
        case LettersColumn::Date:
            paintLetterText(painter, rect, letterDateText(*letter, type), pixelFont(13, unread), kBlack, {});
            break;
    }
    painter->restore();
}

// Draws the rear cards first and the front card last, over them. An invalid background colour
// falls back to white. The front card passes no terms, so a dragged letter shows no search marks.
QPixmap lettersDragPixmap(const Letter& front, int cards, int folderType, const QColor& background)
{
    constexpr int kWidth = 300, kHeight = 40, kStep = 10, kMaxCards = 5;
    // Zero or fewer cards still give one, and more than five are drawn as five. Three cards leave
    // two behind, so the pixmap is 324 by 64; the 4 spare pixels hold the shadow, which is shifted
    // by 2.
    cards = std::clamp(cards, 1, kMaxCards);
    const int behind = cards - 1;
    QPixmap pixmap(kWidth + behind * kStep + 4, kHeight + behind * kStep + 4);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor border = QColor::fromRgba(Colors::kGrey);
    // Cards further back lie further right and lower; drawn back to front.
    for (int k = behind; k >= 1; --k) {
        // The quarter pixel is half the width of the 0.5 pen, so the border's outer edge falls on
        // a whole pixel and is not cut off at the pixmap's edge.
        const QRectF card(k * kStep + 0.25, k * kStep + 0.25, kWidth, kHeight);
        p.fillRect(card.translated(2, 2), QColor(0, 0, 0, 40));
        p.fillRect(card, background.isValid() ? background : QColor(Qt::white));
        p.setPen(QPen(border, 0.5));
        p.drawRect(card);
        Glyphs::paint(p, QRectF(card.right() - 24, card.center().y() - 8, 16, 16), Glyph::kDeny, border);
    }
    const QRectF card(0.25, 0.25, kWidth, kHeight);
    p.fillRect(card, background.isValid() ? background : QColor(Qt::white));
    p.setPen(QPen(border, 0.5));
    p.drawRect(card);
    paintTileContent(&p, QRect(6, 2, kWidth - 12, kHeight - 4), front, folderType, {});
    // The painter is closed while the pixmap is still in place, before its pixel ratio is set and
    // it is returned.
    p.end();
    pixmap.setDevicePixelRatio(1.0);
    return pixmap;
}

} // namespace cvgui
