#include "home/service/encryption_pages.h"

#include <QBoxLayout>
#include <QTimer>

#include "tools/log.h"

namespace cvgui {
namespace {

QVBoxLayout* fillLayout(QWidget* page)
{
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    return layout;
}

RouteOptions encryptionRoute(InitialEncryptionRunState mode)
{
    RouteOptions options = routeOptions(RouteInfo::encryptionProcess);
    options.insert(route_keys::initialEncryptionRunState, QVariant::fromValue(mode));
    return options;
}

} // namespace

// ---- EncryptionLettersPage ----

EncryptionLettersPage::EncryptionLettersPage(ChangeWindow changeWindow, const ProgressWindowBuilder& builder,
                                             InitialEncryptionRunState mode, QWidget* parent)
    : QWidget(parent), mode_(mode), boxes_(this, std::move(changeWindow))
{
    setObjectName(QStringLiteral("encryptionLettersPage"));
    model_ = std::make_unique<EncryptionModel>(
        [this](const QString& message, std::function<void()> action) { onError(message, std::move(action)); },
        [this] { onCompleted(); });
    view_ = builder.buildComponents(
        QStringLiteral("Зашифрование писем"), [this] { onCancelPressed(); }, model_->stageProgress(),
        model_->totalStageProgress());
    fillLayout(this)->addWidget(view_);
    connect(model_.get(), &EncryptionModel::changed, this, &EncryptionLettersPage::refresh);
}

EncryptionLettersPage::~EncryptionLettersPage()
{
    model_->dispose();
}

void EncryptionLettersPage::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // The run starts once, when the page first shows; a page opened on a
    // running encryption starts nothing.
    if (startTried_) return;
    startTried_ = true;
    if (!model_->isEncryptionStarted()) model_->startEncryption(mode_ == InitialEncryptionRunState::Migration);
}

void EncryptionLettersPage::refresh()
{
    view_->setProgress(QStringLiteral("Зашифрование писем"), model_->stageProgress(), model_->totalStageProgress());
}

void EncryptionLettersPage::onCancelPressed()
{
    QTimer::singleShot(0, this, [this] {
        if (boxes_.isOpen() || boxes_.hasLeft()) return;
        Log::getByObj(this).debug(QStringLiteral("[USER] Cancel encryption pressed"));
        boxes_.show(QStringLiteral("Отменить шифрование писем?"), {}, [this](std::optional<bool> yes) {
            if (!yes || !*yes) return;
            model_->stopEncryption([this] { boxes_.leave(routeOptions(RouteInfo::home)); });
        });
    });
}

void EncryptionLettersPage::onCompleted()
{
    QTimer::singleShot(0, this, [this] {
        boxes_.closeOpen();
        boxes_.leave(routeOptions(mode_ == InitialEncryptionRunState::Migration ? RouteInfo::hybridStatistics
                                                                                : RouteInfo::encryptionStatistics));
    });
}

void EncryptionLettersPage::onError(const QString& message, std::function<void()> action)
{
    QTimer::singleShot(0, this, [this, message, action = std::move(action)] {
        if (boxes_.hasLeft()) return;
        boxes_.closeOpen();
        boxes_.showMessage(message, [this, action] {
            if (mode_ == InitialEncryptionRunState::Migration) {
                if (action) action();
            } else {
                boxes_.leave(routeOptions(RouteInfo::home));
            }
        });
    });
}

// ---- DecryptionLettersPage ----

DecryptionLettersPage::DecryptionLettersPage(ChangeWindow changeWindow, const ProgressWindowBuilder& builder,
                                             QWidget* parent)
    : QWidget(parent), boxes_(this, std::move(changeWindow))
{
    setObjectName(QStringLiteral("decryptionLettersPage"));
    model_ = std::make_unique<DecryptionModel>([this](const QString& message) { onError(message); },
                                               [this] { onCompleted(); });
    view_ = builder.buildComponents(
        QStringLiteral("Расшифрование писем"), [this] { onCancelPressed(); }, model_->stageProgress(),
        model_->totalStageProgress());
    fillLayout(this)->addWidget(view_);
    connect(model_.get(), &DecryptionModel::changed, this, &DecryptionLettersPage::refresh);
}

DecryptionLettersPage::~DecryptionLettersPage()
{
    model_->dispose();
}

void DecryptionLettersPage::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (startTried_) return;
    startTried_ = true;
    if (!model_->isDecryptionStarted()) model_->startDecryption();
}

void DecryptionLettersPage::refresh()
{
    view_->setProgress(QStringLiteral("Расшифрование писем"), model_->stageProgress(), model_->totalStageProgress());
}

void DecryptionLettersPage::onCancelPressed()
{
    QTimer::singleShot(0, this, [this] {
        if (boxes_.isOpen() || boxes_.hasLeft()) return;
        Log::getByObj(this).debug(QStringLiteral("[USER] Cancel decryption pressed"));
        boxes_.show(QStringLiteral("Отменить расшифрование писем?"), {}, [this](std::optional<bool> yes) {
            if (!yes || !*yes) return;
            model_->stopDecryption([this] { boxes_.leave(routeOptions(RouteInfo::home)); });
        });
    });
}

void DecryptionLettersPage::onCompleted()
{
    QTimer::singleShot(0, this, [this] {
        boxes_.closeOpen();
        boxes_.leave(routeOptions(RouteInfo::decryptionStatistics));
    });
}

void DecryptionLettersPage::onError(const QString& message)
{
    QTimer::singleShot(0, this, [this, message] {
        if (boxes_.hasLeft()) return;
        boxes_.closeOpen();
        boxes_.showMessage(message, [this] { boxes_.leave(routeOptions(RouteInfo::home)); });
    });
}

// ---- EncryptionLettersErrorHandlerPage ----

EncryptionLettersErrorHandlerPage::EncryptionLettersErrorHandlerPage(ChangeWindow changeWindow, QString resumeMessage,
                                                                     QWidget* parent)
    : QWidget(parent), boxes_(this, std::move(changeWindow)), message_(std::move(resumeMessage))
{
    setObjectName(QStringLiteral("encryptionLettersErrorHandlerPage"));
}

void EncryptionLettersErrorHandlerPage::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (shown_) return;
    shown_ = true;
    QTimer::singleShot(0, this, [this] {
        boxes_.showMessage(message_, [this] { boxes_.leave(encryptionRoute(InitialEncryptionRunState::Migration)); });
    });
}

} // namespace cvgui
