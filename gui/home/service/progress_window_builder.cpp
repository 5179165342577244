/*
 * Draws the progress of a long run and lays out its window. The builder creates a view with its
 * cancel button and sets the first counts; later counts go through setProgress, which feeds the
 * same numbers to the ring and the text. The view does not ask for progress itself, so it shows
 * the last counts it was given.
 */
#include "home/service/progress_window_builder.h"

#include <QBoxLayout>
#include <QLabel>
#include <QPainter>

#include "theme/theme.h"

namespace cvgui {
namespace {

constexpr double kRingDiameter = 17.5;
constexpr double kRingLine = 2.0;
constexpr QRgb kBarColor = 0xFFEEEEEE;

} // namespace

ProgressRing::ProgressRing(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("progressRing"));
    setAccessibleName(QStringLiteral("Ход выполнения"));
    setFixedSize(sizeHint());
}

QSize ProgressRing::sizeHint() const
{
    // 17.5 + 2 + 1 is 20.5, cut to a side of 20; the ring with its line takes 19.5 and so still
    // fits.
    const int side = static_cast<int>(kRingDiameter + kRingLine + 1.0);
    return QSize(side, side);
}

void ProgressRing::setFraction(double fraction)
{
    // A count past its total, say 12 of 10, gives 1.2 and is held at 1, so the arc stays within
    // one turn and the description within 100 %.
    fraction_ = qBound(0.0, fraction, 1.0);
    setAccessibleDescription(QString::number(qRound(fraction_ * 100)) + QStringLiteral(" %"));
    update();
}

// Qt measures arcs in sixteenths of a degree and takes a negative span as clockwise: a fraction of
// 0.25 becomes -1440, a quarter turn.
void ProgressRing::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // On a side of 20 the box starts at 1.25; half the line lies outside it, so the stroke begins
    // at 0.25 and is not clipped.
    const QRectF box((width() - kRingDiameter) / 2.0, (height() - kRingDiameter) / 2.0, kRingDiameter, kRingDiameter);
    QPen pen(QColor::fromRgba(Colors::kAccent), kRingLine);
    pen.setCapStyle(Qt::FlatCap);
    painter.setPen(pen);
    // Clockwise from twelve o'clock.
    painter.drawArc(box, 90 * 16, -qRound(fraction_ * 360.0 * 16.0));
}

ProgressView::ProgressView(std::function<void()> onCancel, const ButtonBuilder& buttons, QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("progressView"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addStretch(1);

    ring_ = new ProgressRing;
    column->addWidget(ring_, 0, Qt::AlignHCenter);
    column->addSpacing(8);
    text_ = new QLabel;
    text_->setObjectName(QStringLiteral("progressText"));
    text_->setTextFormat(Qt::PlainText);
    text_->setAlignment(Qt::AlignHCenter);
    text_->setFont(Theme::font(TextStyle::Body));
    column->addWidget(text_, 0, Qt::AlignHCenter);
    column->addStretch(1);

    cancel_ = buttons.buildButton(std::move(onCancel), QStringLiteral("Отмена"), QSize(84, 20),
                                  QStringLiteral("cancelButton"));
    column->addWidget(buildBottomBar({cancel_}));
}

void ProgressView::setProgress(const QString& title, qint64 completed, qint64 total)
{
    // A total of zero hides the ring and also keeps the division below from running; the text
    // still shows the counts, such as 0/0.
    ring_->setVisible(total != 0);
    if (total != 0) ring_->setFraction(static_cast<double>(completed) / static_cast<double>(total));
    text_->setText(title + QLatin1Char('\n') + QString::number(completed) + QLatin1Char('/') + QString::number(total));
    text_->setAccessibleName(text_->text());
}

ProgressView* ProgressWindowBuilder::buildComponents(const QString& title, std::function<void()> onCancel,
                                                     qint64 completed, qint64 total, QWidget* parent) const
{
    auto* view = new ProgressView(std::move(onCancel), buttons_, parent);
    view->setProgress(title, completed, total);
    return view;
}

QWidget* buildBottomBar(const QList<QWidget*>& buttons, QWidget* parent)
{
    auto* bar = new QWidget(parent);
    bar->setObjectName(QStringLiteral("bottomBar"));
    bar->setFixedHeight(72);
    bar->setAttribute(Qt::WA_StyledBackground);
    // The id selector keeps the colour on the bar itself, so the buttons inside do not take it
    // over.
    bar->setStyleSheet(QStringLiteral("#bottomBar { background: %1; }").arg(Theme::cssColor(kBarColor)));
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(20, 0, 20, 0);
    row->setSpacing(8);
    row->addStretch(1);
    for (QWidget* button : buttons) row->addWidget(button, 0, Qt::AlignVCenter);
    return bar;
}

} // namespace cvgui
