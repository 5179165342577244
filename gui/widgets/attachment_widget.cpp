/*
 * Builds one attachment's tile as two rows of child widgets over a painted background. The
 * constructor does all the layout from the options it is given, and nothing here changes the
 * content later. Which callbacks are set decides which buttons exist, and paintEvent draws the box
 * that the rows stand on.
 */
#include "widgets/attachment_widget.h"

#include <QBoxLayout>
#include <QPainter>

#include "theme/glyphs.h"
#include "widgets/bytes_formatter.h"
#include "widgets/icon_button.h"

namespace cvgui {
namespace {
constexpr int kTileWidth = 300;
constexpr int kTileHeight = 50;
constexpr int kRoom = 4; // above and below the tile
} // namespace

AttachmentWidget::AttachmentWidget(const QString& name, quint64 size, Options options, QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("attachmentWidget"));
    setAccessibleName(QStringLiteral("Вложение ") + name);
    // The widget is 300 by 58: the 50 of the tile and 4 of room above and below, which paintEvent
    // leaves unpainted.
    setFixedSize(kTileWidth, kTileHeight + 2 * kRoom);
    auto* column = new QVBoxLayout(this);
    // The vertical margin is measured from the widget's edge, so it has to include kRoom: 4 + 6 =
    // 10 puts the rows 6 inside the tile.
    column->setContentsMargins(8, kRoom + 6, 8, kRoom + 6);
    column->setSpacing(2);

    auto* first = new QHBoxLayout;
    first->setSpacing(4);
    TextExt::Options nameOptions;
    nameOptions.oneLine = true;
    nameOptions.highlightSearch = options.highlightSearch;
    nameOptions.searchTerms = options.searchTerms;
    auto* nameText = new TextExt(name, nameOptions);
    nameText->setObjectName(QStringLiteral("attachmentName"));
    // The name takes all the spare width, which keeps the buttons at the right edge.
    first->addWidget(nameText, 1);
    // An empty callback means no button at all, not a disabled one.
    if (options.onDelete) {
        auto* remove = new IconButtonStrictSize(Glyph::kClose, QStringLiteral("Удалить вложение"), options.onDelete);
        remove->setObjectName(QStringLiteral("attachmentDelete"));
        first->addWidget(remove);
    }
    if (options.onDownload) {
        auto* download =
            new IconButtonStrictSize(Glyph::kDownload, QStringLiteral("Сохранить вложение"), options.onDownload);
        download->setObjectName(QStringLiteral("attachmentDownload"));
        first->addWidget(download);
    }
    column->addLayout(first);

    auto* second = new QHBoxLayout;
    second->setSpacing(2);
    if (options.encrypted) {
        auto* lock = new GlyphLabel(Glyph::kLock, 16, QColor::fromRgba(Colors::kGrey));
        lock->setObjectName(QStringLiteral("attachmentLock"));
        second->addWidget(lock);
    }
    TextExt::Options sizeOptions;
    sizeOptions.oneLine = true;
    auto* sizeText = new TextExt(BytesFormatter::format(size), sizeOptions);
    sizeText->setObjectName(QStringLiteral("attachmentSize"));
    second->addWidget(sizeText, 1);
    column->addLayout(second);
}

void AttachmentWidget::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    // Gives a rectangle from (0.5, 4.5) to (299, 52.5). The half-pixel offset centres the top and
    // left lines on a pixel row and column, so they are not smeared over two.
    const QRectF tile(0.5, kRoom + 0.5, kTileWidth - 1.5, kTileHeight - 2.0);
    p.fillRect(tile, QColor::fromRgba(Colors::kTile));
    const QColor grey = QColor::fromRgba(Colors::kGrey);
    p.setRenderHint(QPainter::Antialiasing);
    // Hairline top and left, heavier right and bottom: a slight shadow edge.
    p.setPen(QPen(grey, 0));
    p.drawLine(tile.topLeft(), tile.topRight());
    p.drawLine(tile.topLeft(), tile.bottomLeft());
    p.setPen(QPen(grey, 0.8));
    p.drawLine(tile.topRight(), tile.bottomRight());
    p.setPen(QPen(grey, 1.0));
    p.drawLine(tile.bottomLeft(), tile.bottomRight());
}

} // namespace cvgui
