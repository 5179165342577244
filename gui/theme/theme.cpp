#include "theme/theme.h"

#include <QApplication>
#include <QDir>
#include <QFontDatabase>
#include <QPalette>

#include "tools/log.h"

namespace cvgui {
namespace {

// Where Debian's fonts-roboto-unhinted puts the faces, in case fontconfig
// does not list them for the platform plugin in use.
const char* const kRobotoDirs[] = {
    "/usr/share/fonts/truetype/roboto/unhinted/RobotoTTF",
    "/usr/share/fonts/truetype/roboto/unhinted",
};

void ensureRoboto()
{
    if (QFontDatabase::families().contains(QStringLiteral("Roboto"))) return;
    for (const char* dir : kRobotoDirs) {
        const QDir d(QString::fromLatin1(dir));
        for (const QString& file : d.entryList({QStringLiteral("Roboto-*.ttf")}, QDir::Files)) {
            QFontDatabase::addApplicationFont(d.filePath(file));
        }
    }
    if (!QFontDatabase::families().contains(QStringLiteral("Roboto"))) {
        Log::getByClassName(QStringLiteral("Theme")).error(QStringLiteral("Font Roboto not found, using DejaVu Sans"));
    }
}

} // namespace

QStringList Theme::fontFamilies()
{
    return {QStringLiteral("Roboto"), QStringLiteral("DejaVu Sans")};
}

QFont Theme::font(TextStyle style)
{
    QFont f;
    f.setFamilies(fontFamilies());
    f.setWeight(QFont::Normal);
    switch (style) {
        case TextStyle::LargeTitle:
            f.setPixelSize(17);
            f.setWeight(QFont::Bold);
            break;
        case TextStyle::MediumTitle: f.setPixelSize(15); break;
        case TextStyle::SmallTitle:
        case TextStyle::Body:
        case TextStyle::Button:
        case TextStyle::Hint: f.setPixelSize(13); break;
    }
    return f;
}

qreal Theme::lineHeight(TextStyle style)
{
    return style == TextStyle::SmallTitle ? 1.2 : 1.0;
}

QColor Theme::iconColor(bool focused)
{
    return QColor::fromRgba(focused ? Colors::kAccent : Colors::kGrey);
}

QString Theme::cssColor(QRgb c)
{
    return QStringLiteral("rgba(%1,%2,%3,%4)").arg(qRed(c)).arg(qGreen(c)).arg(qBlue(c)).arg(qAlpha(c));
}

QString Theme::styleSheet()
{
    const QString accent = cssColor(Colors::kAccent);
    const QString grey = cssColor(Colors::kGrey);
    const QString error = cssColor(Colors::kError);
    return QStringLiteral(
               "QLineEdit, QTextEdit, QPlainTextEdit { background: white; border: 1px solid %2; "
               "border-radius: 0px; padding: 2px 4px; selection-background-color: %1; }\n"
               "QLineEdit:focus, QTextEdit:focus, QPlainTextEdit:focus { border: 1px solid %1; }\n"
               "QLineEdit:disabled, QTextEdit:disabled, QPlainTextEdit:disabled { border: 1px solid %2; }\n"
               "QLineEdit[error=\"true\"], QTextEdit[error=\"true\"] { border: 1px solid %3; }\n"
               "QLineEdit[error=\"true\"]:focus, QTextEdit[error=\"true\"]:focus { border: 1.5px solid %3; }\n"
               "QPushButton { background: %1; color: white; border: none; border-radius: 0px; "
               "padding: 2px 10px; min-height: 20px; }\n"
               "QPushButton:disabled { background: %2; }\n"
               "QToolTip { color: %4; background: white; border: 1px solid %2; }\n")
        .arg(accent, grey, error, cssColor(Colors::kText));
}

void Theme::apply(QApplication& app)
{
    ensureRoboto();
    for (const QString& family : {QStringLiteral("Roboto")}) {
        QFont::insertSubstitution(family, QStringLiteral("DejaVu Sans"));
    }
    app.setFont(font(TextStyle::Body));
    QPalette p = app.palette();
    p.setColor(QPalette::Window, Qt::white);
    p.setColor(QPalette::Base, Qt::white);
    p.setColor(QPalette::AlternateBase, QColor::fromRgba(Colors::kStripedRow));
    p.setColor(QPalette::WindowText, QColor::fromRgba(Colors::kText));
    p.setColor(QPalette::Text, QColor::fromRgba(Colors::kText));
    p.setColor(QPalette::ButtonText, QColor::fromRgba(Colors::kText));
    p.setColor(QPalette::Button, QColor::fromRgba(Colors::kBoxBackground));
    p.setColor(QPalette::Highlight, QColor::fromRgba(Colors::kAccent));
    p.setColor(QPalette::HighlightedText, Qt::white);
    p.setColor(QPalette::Link, QColor::fromRgba(Colors::kAccent));
    p.setColor(QPalette::PlaceholderText, QColor::fromRgba(Colors::kGrey));
    p.setColor(QPalette::Disabled, QPalette::Text, QColor::fromRgba(Colors::kGrey));
    p.setColor(QPalette::Disabled, QPalette::WindowText, QColor::fromRgba(Colors::kGrey));
    app.setPalette(p);
    app.setStyleSheet(styleSheet());
}

} // namespace cvgui
