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

// ---- MassRunPage ----

MassRunPage::MassRunPage(ChangeWindow changeWindow, Texts texts, QWidget* parent)
    : QWidget(parent), boxes_(this, std::move(changeWindow)), texts_(std::move(texts))
{
}

void MassRunPage::buildView(const ProgressWindowBuilder& builder, MassRunModel* model)
{
    runModel_ = model;
    view_ = builder.buildComponents(
        texts_.title, [this] { onCancelPressed(); }, model->stageProgress(), model->totalStageProgress());
    fillLayout(this)->addWidget(view_);
    connect(model, &MassRunModel::changed, this, &MassRunPage::refresh);
}

void MassRunPage::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // The run starts once, when the page first shows; a page opened on a
    // running run starts nothing.
    if (startTried_) return;
    startTried_ = true;
    startRun();
}

void MassRunPage::refresh()
{
    view_->setProgress(texts_.title, runModel_->stageProgress(), runModel_->totalStageProgress());
}

void MassRunPage::onCancelPressed()
{
    QTimer::singleShot(0, this, [this] {
        if (boxes_.isOpen() || boxes_.hasLeft()) return;
        Log::getByObj(this).debug(texts_.cancelLog);
        boxes_.show(texts_.cancelQuestion, {}, [this](std::optional<bool> yes) {
            if (!yes || !*yes) return;
            stopRun([this] { boxes_.leave(routeOptions(RouteInfo::home)); });
        });
    });
}

void MassRunPage::finish(RouteOptions options)
{
    QTimer::singleShot(0, this, [this, options = std::move(options)] {
        boxes_.closeOpen();
        boxes_.leave(options);
    });
}

// ---- EncryptionLettersPage ----

EncryptionLettersPage::EncryptionLettersPage(ChangeWindow changeWindow, const ProgressWindowBuilder& builder,
                                             InitialEncryptionRunState mode, QWidget* parent)
    : MassRunPage(std::move(changeWindow),
                  {QStringLiteral("Зашифрование писем"), QStringLiteral("[USER] Cancel encryption pressed"),
                   QStringLiteral("Отменить шифрование писем?")},
                  parent),
      mode_(mode)
{
    setObjectName(QStringLiteral("encryptionLettersPage"));
    model_ = std::make_unique<EncryptionModel>(
        [this](const QString& message, std::function<void()> action) { onError(message, std::move(action)); },
        [this] {
            finish(routeOptions(mode_ == InitialEncryptionRunState::Migration ? RouteInfo::hybridStatistics
                                                                              : RouteInfo::encryptionStatistics));
        });
    buildView(builder, model_.get());
}

EncryptionLettersPage::~EncryptionLettersPage()
{
    model_->dispose();
}

void EncryptionLettersPage::startRun()
{
    if (!model_->isEncryptionStarted()) model_->startEncryption(mode_ == InitialEncryptionRunState::Migration);
}

void EncryptionLettersPage::stopRun(const std::function<void()>& after)
{
    model_->stopEncryption(after);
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
    : MassRunPage(std::move(changeWindow),
                  {QStringLiteral("Расшифрование писем"), QStringLiteral("[USER] Cancel decryption pressed"),
                   QStringLiteral("Отменить расшифрование писем?")},
                  parent)
{
    setObjectName(QStringLiteral("decryptionLettersPage"));
    model_ = std::make_unique<DecryptionModel>([this](const QString& message) { onError(message); },
                                               [this] { finish(routeOptions(RouteInfo::decryptionStatistics)); });
    buildView(builder, model_.get());
}

DecryptionLettersPage::~DecryptionLettersPage()
{
    model_->dispose();
}

void DecryptionLettersPage::startRun()
{
    if (!model_->isDecryptionStarted()) model_->startDecryption();
}

void DecryptionLettersPage::stopRun(const std::function<void()>& after)
{
    model_->stopDecryption(after);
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
