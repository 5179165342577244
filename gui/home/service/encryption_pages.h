// The full-window pages of mass encryption and decryption, and the page that
// sends the user back to an unfinished mandatory encryption.
#pragma once

#include <QWidget>

#include <memory>

#include "home/model/route.h"
#include "home/service/encryption_models.h"
#include "home/service/page_boxes.h"
#include "home/service/progress_window_builder.h"
#include "home/service/run_progress_page.h"

namespace cvgui {

// What both mass-run pages share: the view follows the model's counters under a fixed title.
class MassRunPage : public RunProgressPage {
    Q_OBJECT
protected:
    MassRunPage(ChangeWindow changeWindow, QString title, Cancel cancel, QWidget* parent);
    // Builds the view over the page's model; the page keeps the model.
    void buildViewOver(const ProgressWindowBuilder& builder, MassRunModel* model);

private:
    void refresh();

    QString title_;
    MassRunModel* runModel_ = nullptr;
};

class EncryptionLettersPage : public MassRunPage {
    Q_OBJECT
public:
    EncryptionLettersPage(ChangeWindow changeWindow, const ProgressWindowBuilder& builder,
                          InitialEncryptionRunState mode, QWidget* parent = nullptr);
    ~EncryptionLettersPage() override;

    EncryptionModel* model() const { return model_.get(); }
    InitialEncryptionRunState mode() const { return mode_; }

protected:
    void startRun() override;
    void stopRun(const std::function<void()>& after) override;

private:
    void onError(const QString& message, std::function<void()> action);

    InitialEncryptionRunState mode_;
    std::unique_ptr<EncryptionModel> model_;
};

class DecryptionLettersPage : public MassRunPage {
    Q_OBJECT
public:
    DecryptionLettersPage(ChangeWindow changeWindow, const ProgressWindowBuilder& builder, QWidget* parent = nullptr);
    ~DecryptionLettersPage() override;

    DecryptionModel* model() const { return model_.get(); }

protected:
    void startRun() override;
    void stopRun(const std::function<void()>& after) override;

private:
    void onError(const QString& message);

    std::unique_ptr<DecryptionModel> model_;
};

// An empty page whose message box leads to the mandatory encryption.
class EncryptionLettersErrorHandlerPage : public QWidget {
    Q_OBJECT
public:
    EncryptionLettersErrorHandlerPage(ChangeWindow changeWindow, QString resumeMessage, QWidget* parent = nullptr);

    const PageBoxes& boxes() const { return boxes_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    PageBoxes boxes_;
    QString message_;
    bool shown_ = false;
};

} // namespace cvgui
