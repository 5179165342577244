// Colours, text styles, fonts and the application's style sheet.
#pragma once

#include <QColor>
#include <QFont>
#include <QString>

class QApplication;
class QWidget;

namespace cvgui {

namespace Colors {
inline constexpr QRgb kAccent = 0xFF236192;
inline constexpr QRgb kGrey = 0xFFA6A6A6; // borders, inactive icons
inline constexpr QRgb kError = 0xFFEF5350;
inline constexpr QRgb kText = 0xFF202025;
inline constexpr QRgb kBoxBackground = 0xFFF4F4F4;
inline constexpr QRgb kLightText = 0xFFF0F0F0;
inline constexpr QRgb kTitleBar = 0x33202020; // dark grey at 20 % opacity
inline constexpr QRgb kFolderTitleBar = 0xFFE9E9EA;
inline constexpr QRgb kSearchHighlight = 0xFFFFE082;
inline constexpr QRgb kSelectedRow = 0xFFABD7F0;
inline constexpr QRgb kStripedRow = 0xFFF0F0F0;
inline constexpr QRgb kTile = 0xFFF0F0F0;
inline constexpr QRgb kDim = 0x66000000; // shade behind modal windows
} // namespace Colors

enum class TextStyle { LargeTitle, MediumTitle, SmallTitle, Body, Button, Hint };

class Theme {
public:
    static constexpr int kIconSize = 20;
    static constexpr int kSmallIconSize = 16;

    // Installs fonts, palette and style sheet on the application. Safe to call twice.
    static void apply(QApplication& app);

    // The family list every font uses: Roboto, then DejaVu Sans for what it lacks.
    static QStringList fontFamilies();
    static QFont font(TextStyle style);
    // Line height factor of a text style (1.2 for small titles, else the font's own).
    static qreal lineHeight(TextStyle style);
    static QString styleSheet();
    // Colour of the leading and trailing icons of an input field.
    static QColor iconColor(bool focused);
    static QString cssColor(QRgb rgba);
};

} // namespace cvgui
