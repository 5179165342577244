/*
 * Builds the page shown after a mass encryption or decryption, with the number of letters
 * processed and one button that leads back to the home route. The model fetches its count from the
 * API while it is constructed, StatisticsBuilder turns that model into labels and a button, and
 * the page supplies the callback for the button. The encryption and decryption pages share all of
 * this and differ in the model they create, the wording flag and their object name. Leaving is
 * deferred to the event loop and happens at most once per page.
 */
#include "home/service/statistics_pages.h"

#include <QBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QTimer>

#include "api/corvane_api.h"
#include "home/service/plural.h"
#include "home/service/progress_window_builder.h"
#include "theme/theme.h"
#include "tools/log.h"

namespace cvgui {
namespace {

// QRgb is laid out as 0xAARRGGBB, so the leading FF means fully opaque.
constexpr QRgb kDarkGrey = 0xFF505055;

// The ellipse fills the whole widget, so the fixed 8 by 8 size is also the diameter of the circle.
class Dot : public QWidget {
public:
    explicit Dot(QRgb color) : color_(color) { setFixedSize(8, 8); }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // Without a pen the fill alone makes the shape; a pen would add an outline in its own
        // colour.
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor::fromRgba(color_));
        painter.drawEllipse(rect());
    }

private:
    QRgb color_;
};

} // namespace

// The label comes back without a parent, so the caller has to place it in a layout that gives it
// an owner.
QLabel* bodyText(const QString& text, const QString& objectName)
{
    auto* label = new QLabel(text);
    label->setObjectName(objectName);
    label->setAccessibleName(text);
    // With automatic detection, a text that looks like markup would be rendered as rich text.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setFont(Theme::font(TextStyle::Body));
    return label;
}

QLabel* statisticsText(const QString& text, const QString& objectName)
{
    QLabel* label = bodyText(text, objectName);
    label->setStyleSheet(QStringLiteral("color: %1;").arg(Theme::cssColor(kDarkGrey)));
    return label;
}

// The object name goes to the label and not to the row. The label has the stretch, so it takes the
// width left over and the dot stays at the left edge.
QWidget* statisticsLine(const QString& text, QRgb dotColor, const QString& objectName)
{
    auto* line = new QWidget;
    auto* row = new QHBoxLayout(line);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    row->addWidget(new Dot(dotColor), 0, Qt::AlignVCenter);
    row->addWidget(statisticsText(text, objectName), 1);
    return line;
}

// The count is a snapshot: a run that ends after this constructor does not change it.
MassStatisticsModel::MassStatisticsModel(EncryptionActionType action, QObject* parent)
    : QObject(parent), action_(action),
      totalLetters_(corvaneApi().getMassEncryptionStatistics(action).successfullyProcessedLetters())
{
}

QString MassStatisticsModel::letterInfo() const
{
    // The base class does the logging for both subclasses, so the logger's name is picked from the
    // action.
    Log::getByClassName(action_ == EncryptionActionType::Encryption ? QStringLiteral("EncryptionStatisticsModel")
                                                                    : QStringLiteral("DecryptionStatisticsModel"))
        .debug(action_ == EncryptionActionType::Encryption
                   ? QStringLiteral("Getting statistics for encrypted letters")
                   : QStringLiteral("Getting statistics for decrypted letters"));
    return FormatData::letterInfo(totalLetters_);
}

// The model is dereferenced here, so it must not be null. With a null parent, the layout that
// receives the page becomes responsible for owning it.
QWidget* StatisticsBuilder::statisticsComponents(std::function<void()> onDone, QWidget* parent) const
{
    auto* page = new QWidget(parent);
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* body = new QVBoxLayout;
    body->setContentsMargins(20, 20, 20, 20);
    body->setSpacing(12);
    body->addWidget(statisticsText(encryption_ ? QStringLiteral("Шифрование писем завершено.")
                                               : QStringLiteral("Расшифрование писем завершено."),
                                   QStringLiteral("statisticsTitle")));
    body->addWidget(statisticsText(encryption_ ? QStringLiteral("Зашифровано") : QStringLiteral("Расшифровано"),
                                   QStringLiteral("statisticsHeading")));
    body->addWidget(statisticsLine(model_->letterInfo(), kMovedDot, QStringLiteral("statisticsLetters")));
    body->addStretch(1);
    column->addLayout(body, 1);

    // onDone is moved into the button and is empty from here on.
    column->addWidget(buildBottomBar({buttons_.buildButton(std::move(onDone), QStringLiteral("Готово"), QSize(84, 20),
                                                           QStringLiteral("doneButton"))}));
    return page;
}

MassStatisticsPage::MassStatisticsPage(std::unique_ptr<MassStatisticsModel> model, bool encryption,
                                       ChangeWindow changeWindow, QWidget* parent)
    : QWidget(parent), model_(std::move(model)), changeWindow_(std::move(changeWindow))
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // The constructor argument has already been moved into the member, hence model_.get(). The
    // builder is a temporary that ends with this statement; the callback captures the page and
    // nothing of the builder.
    layout->addWidget(StatisticsBuilder(model_.get(), encryption).statisticsComponents([this] {
        // A second click before the deferred call has run would otherwise queue a second change of
        // window.
        if (left_) return;
        left_ = true;
        // The zero timer fires after the click handler has returned, so a window change that
        // destroys this page does not delete the button inside its own signal. With the page as
        // context, the call is dropped if the page goes first.
        QTimer::singleShot(0, this, [this] {
            if (changeWindow_) changeWindow_(routeOptions(RouteInfo::home));
        });
    }));
}

QPushButton* MassStatisticsPage::doneButton() const
{
    // The lookup depends on the object name given in statisticsComponents; if the two differ, this
    // returns null.
    return findChild<QPushButton*>(QStringLiteral("doneButton"));
}

EncryptionStatisticsPage::EncryptionStatisticsPage(ChangeWindow changeWindow, QWidget* parent)
    : MassStatisticsPage(std::make_unique<EncryptionStatisticsModel>(), true, std::move(changeWindow), parent)
{
    setObjectName(QStringLiteral("encryptionStatisticsPage"));
}

DecryptionStatisticsPage::DecryptionStatisticsPage(ChangeWindow changeWindow, QWidget* parent)
    : MassStatisticsPage(std::make_unique<DecryptionStatisticsModel>(), false, std::move(changeWindow), parent)
{
    setObjectName(QStringLiteral("decryptionStatisticsPage"));
}

} // namespace cvgui
