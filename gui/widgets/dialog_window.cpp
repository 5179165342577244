/*
 * Shows a dimming, frameless dialog laid exactly over another window, with a framed panel inset
 * from its edges. The overlay filters the covered window's events to copy its moves and resizes.
 * Content is built late: showDialog hands onPreBuild a builder that runs buildFramed, which adds
 * the title bar and then asks the subclass's onBuild for the rest.
 */
#include "widgets/dialog_window.h"

#include <QBoxLayout>
#include <QEvent>
#include <QLabel>
#include <QPainter>

#include "theme/glyphs.h"
#include "widgets/icon_button.h"

namespace cvgui {

ModalOverlay::ModalOverlay(QWidget* cover, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint), cover_(cover)
{
    setAttribute(Qt::WA_TranslucentBackground);
    setFocusPolicy(Qt::StrongFocus);
    if (cover_) cover_->installEventFilter(this);
    followCover();
}

void ModalOverlay::followCover()
{
    if (!cover_) return;
    // The dialog is a top-level window, so its geometry is in screen coordinates: a cover at
    // screen position (100, 50) sized 800 x 600 gives QRect(100, 50, 800, 600).
    setGeometry(QRect(cover_->mapToGlobal(QPoint(0, 0)), cover_->size()));
}

bool ModalOverlay::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == cover_ && (event->type() == QEvent::Resize || event->type() == QEvent::Move)) followCover();
    return QDialog::eventFilter(watched, event);
}

void ModalOverlay::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.fillRect(rect(), QColor::fromRgba(Colors::kDim));
}

WindowTitlebar::WindowTitlebar(std::function<void()> onClose, const QString& title, QRgb titleColor, QWidget* parent)
    : QWidget(parent), color_(titleColor)
{
    setObjectName(QStringLiteral("windowTitlebar"));
    setFixedHeight(28);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(8, 0, 8, 0);
    title_ = new QLabel(title);
    title_->setTextFormat(Qt::PlainText);
    title_->setObjectName(QStringLiteral("windowTitle"));
    row->addWidget(title_, 1);
    close_ = new IconButtonStrictSize(Glyph::kClose, QStringLiteral("Закрыть окно"), std::move(onClose),
                                      QColor::fromRgba(Colors::kText));
    close_->setObjectName(QStringLiteral("windowClose"));
    row->addWidget(close_);
}

QString WindowTitlebar::title() const
{
    return title_->text();
}

void WindowTitlebar::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.fillRect(rect(), QColor::fromRgba(color_));
}

DialogWindow::DialogWindow(QWidget* mainWindow, const QString& title, QRgb titleColor)
    : ModalOverlay(mainWindow, mainWindow), title_(title), titleColor_(titleColor)
{
    setObjectName(QStringLiteral("dialogWindow"));
    setAccessibleName(title);
    setWindowTitle(title);
}

QWidget* DialogWindow::buildFramed()
{
    frame_ = new QWidget;
    frame_->setObjectName(QStringLiteral("dialogFrame"));
    frame_->setAutoFillBackground(true);
    QPalette p = frame_->palette();
    p.setColor(QPalette::Window, Qt::white);
    frame_->setPalette(p);
    auto* column = new QVBoxLayout(frame_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    titlebar_ = new WindowTitlebar([this] { onClose(); }, title_, titleColor_);
    column->addWidget(titlebar_);
    column->addWidget(onBuild(), 1);
    return frame_;
}

void DialogWindow::showDialog()
{
    // Building waits for the first show because onPreBuild and onBuild are virtual and could not
    // reach the subclass from the constructor.
    if (!built_) {
        built_ = true;
        auto* outer = new QVBoxLayout(this);
        outer->setContentsMargins(kInset, kInset, kInset, kInset);
        outer->addWidget(onPreBuild([this] { return buildFramed(); }));
    }
    followCover();
    open();
    activateWindow();
    setFocus(Qt::OtherFocusReason);
}

void DialogWindow::reject()
{
    onClose();
}

void DialogWindow::onClose()
{
    // Calls done() rather than reject(), since reject() leads back here and would recurse.
    // Deletion is deferred because the call may come from the close button, a child of this dialog
    // still handling its click.
    done(QDialog::Rejected);
    deleteLater();
}

} // namespace cvgui
