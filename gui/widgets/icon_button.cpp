/*
 * Presents glyphs as fixed-size widgets: a flat button that runs a callback when clicked, and a
 * label without action. In each class one method, setGlyph or refresh, replaces the picture and
 * calls Glyphs::mark with the same glyph, so the two stay in step.
 */
#include "widgets/icon_button.h"

#include "theme/glyphs.h"

namespace cvgui {

IconButton::IconButton(int glyph, int size, const QString& accessibleName, std::function<void()> onPressed,
                       QColor color, QWidget* parent)
    : QToolButton(parent), glyph_(glyph), color_(color), onPressed_(std::move(onPressed))
{
    setFixedSize(size, size);
    setIconSize(QSize(size, size));
    setAutoRaise(true);
    setCursor(Qt::PointingHandCursor);
    setToolButtonStyle(Qt::ToolButtonIconOnly);
    setStyleSheet(QStringLiteral("QToolButton { border: none; padding: 0px; margin: 0px; background: transparent; }"
                                 "QToolButton:pressed { background: rgba(35,97,146,40); border-radius: 1px; }"));
    setAccessibleName(accessibleName);
    // Tests the member, because the parameter has been moved from and no longer tells whether a
    // callback was given.
    setEnabled(static_cast<bool>(onPressed_));
    setGlyph(glyph);
    connect(this, &QToolButton::clicked, this, [this] {
        if (onPressed_) onPressed_();
    });
}

void IconButton::setGlyph(int glyph)
{
    glyph_ = glyph;
    // The colour is passed in with each new icon, so a swapped glyph keeps the colour chosen at
    // construction.
    setIcon(Glyphs::icon(glyph, color_));
    Glyphs::mark(this, glyph);
}

GlyphLabel::GlyphLabel(int glyph, int size, QColor color, QWidget* parent)
    : QLabel(parent), glyph_(glyph), size_(size), color_(color)
{
    setFixedSize(size, size);
    refresh();
}

void GlyphLabel::setGlyph(int glyph)
{
    glyph_ = glyph;
    refresh();
}

void GlyphLabel::setColor(QColor color)
{
    color_ = color;
    refresh();
}

void GlyphLabel::refresh()
{
    setPixmap(Glyphs::pixmap(glyph_, size_, color_));
    Glyphs::mark(this, glyph_);
}

} // namespace cvgui
