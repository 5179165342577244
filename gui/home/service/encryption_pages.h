// The full-window pages of mass encryption and decryption, and the page that
// sends the user back to an unfinished mandatory encryption.
#pragma once

#include <QWidget>

#include <memory>

#include "home/model/route.h"
#include "home/service/encryption_models.h"
#include "home/service/page_boxes.h"
#include "home/service/progress_window_builder.h"

namespace cvgui {

class EncryptionLettersPage : public QWidget {
    Q_OBJECT
public:
    EncryptionLettersPage(ChangeWindow changeWindow, const ProgressWindowBuilder& builder,
                          InitialEncryptionRunState mode, QWidget* parent = nullptr);
    ~EncryptionLettersPage() override;

    EncryptionModel* model() const { return model_.get(); }
    ProgressView* progressView() const { return view_; }
    const PageBoxes& boxes() const { return boxes_; }
    InitialEncryptionRunState mode() const { return mode_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void refresh();
    void onCancelPressed();
    void onCompleted();
    void onError(const QString& message, std::function<void()> action);

    InitialEncryptionRunState mode_;
    PageBoxes boxes_;
    std::unique_ptr<EncryptionModel> model_;
    ProgressView* view_;
    bool startTried_ = false;
};

class DecryptionLettersPage : public QWidget {
    Q_OBJECT
public:
    DecryptionLettersPage(ChangeWindow changeWindow, const ProgressWindowBuilder& builder, QWidget* parent = nullptr);
    ~DecryptionLettersPage() override;

    DecryptionModel* model() const { return model_.get(); }
    ProgressView* progressView() const { return view_; }
    const PageBoxes& boxes() const { return boxes_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void refresh();
    void onCancelPressed();
    void onCompleted();
    void onError(const QString& message);

    PageBoxes boxes_;
    std::unique_ptr<DecryptionModel> model_;
    ProgressView* view_;
    bool startTried_ = false;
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
