// Glyph buttons and labels: IconButtonStrictSize takes exactly 16 x 16 pixels.
#pragma once

#include <QLabel>
#include <QToolButton>

#include <functional>

#include "theme/theme.h"

namespace cvgui {

// A square button whose glyph can change later, while its colour and callback are fixed by the
// constructor.
class IconButton : public QToolButton {
    Q_OBJECT
public:
    // Without onPressed the button is disabled.
    IconButton(int glyph, int size, const QString& accessibleName, std::function<void()> onPressed = {},
               QColor color = QColor::fromRgba(Colors::kAccent), QWidget* parent = nullptr);

    int glyph() const { return glyph_; }
    void setGlyph(int glyph);

private:
    int glyph_;
    QColor color_;
    std::function<void()> onPressed_;
};

// Takes no size parameter and passes Theme::kSmallIconSize to the base, so a caller cannot pick
// another size through this constructor.
class IconButtonStrictSize : public IconButton {
    Q_OBJECT
public:
    IconButtonStrictSize(int glyph, const QString& accessibleName, std::function<void()> onPressed = {},
                         QColor color = QColor::fromRgba(Colors::kAccent), QWidget* parent = nullptr)
        : IconButton(glyph, Theme::kSmallIconSize, accessibleName, std::move(onPressed), color, parent)
    {
    }
};

// A glyph shown without action.
class GlyphLabel : public QLabel {
    Q_OBJECT
public:
    GlyphLabel(int glyph, int size, QColor color = QColor::fromRgba(Colors::kAccent), QWidget* parent = nullptr);
    void setGlyph(int glyph);
    void setColor(QColor color);
    int glyph() const { return glyph_; }
    QColor color() const { return color_; }

private:
    // Must run after a change of glyph_ or color_: the label shows a finished pixmap and does not
    // draw from these fields.
    void refresh();
    int glyph_;
    // Set once by the constructor, which fixes the widget to the same size, and used for each new
    // pixmap.
    int size_;
    QColor color_;
};

} // namespace cvgui
