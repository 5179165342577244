#include "home/service/button_builder.h"

#include <QGraphicsOpacityEffect>

#include "theme/theme.h"

namespace cvgui {

QPushButton* ButtonBuilder::buildButton(std::function<void()> onPressed, const QString& text, QSize size,
                                        const QString& objectName, bool available, QWidget* parent) const
{
    auto* button = new QPushButton(text, parent);
    button->setObjectName(objectName);
    button->setAccessibleName(text);
    button->setFont(Theme::font(TextStyle::Button));
    button->setFlat(true);
    // The size goes into the style sheet too: a sheet's own min-height would
    // otherwise win over the fixed size when the button is polished. The
    // disabled look is the opacity below, not the style's grey.
    button->setStyleSheet(
        QStringLiteral("QPushButton, QPushButton:disabled { background: %1; color: %2; border: none; "
                       "border-radius: 4px; padding: 0px; min-width: %3px; max-width: %3px; min-height: %4px; "
                       "max-height: %4px; }")
            .arg(Theme::cssColor(Colors::kAccent), Theme::cssColor(Colors::kLightText))
            .arg(size.width())
            .arg(size.height()));
    button->setFixedSize(size);
    if (available) {
        button->setCursor(Qt::PointingHandCursor);
        if (onPressed)
            QObject::connect(button, &QPushButton::clicked, button, [action = std::move(onPressed)] { action(); });
    } else {
        button->setEnabled(false);
        auto* effect = new QGraphicsOpacityEffect(button);
        effect->setOpacity(0.5);
        button->setGraphicsEffect(effect);
    }
    return button;
}

bool ButtonBuilder::isAvailable(const QPushButton* button)
{
    return button != nullptr && button->isEnabled();
}

} // namespace cvgui
