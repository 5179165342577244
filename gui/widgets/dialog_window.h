// DialogWindow: the frame of every dialog window, modal over the main window,
// 32 pixels from its edges, with our own title bar; Escape and the close
// cross run onClose. Opened with open(), never exec().
#pragma once

#include <QDialog>
#include <QPointer>

#include <functional>

#include "theme/theme.h"

class QLabel;

namespace cvgui {

class IconButtonStrictSize;

// A frameless dialog that covers a main window and dims it.
class ModalOverlay : public QDialog {
    Q_OBJECT
public:
    // cover: the window to dim and follow; parent: the window this one is modal to.
    ModalOverlay(QWidget* cover, QWidget* parent);
    QWidget* coverWindow() const { return cover_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void followCover();

private:
    QPointer<QWidget> cover_;
};

class WindowTitlebar : public QWidget {
    Q_OBJECT
public:
    WindowTitlebar(std::function<void()> onClose, const QString& title = QStringLiteral("Telvor Corvane"),
                   QRgb titleColor = Colors::kTitleBar, QWidget* parent = nullptr);
    QString title() const;
    IconButtonStrictSize* closeButton() const { return close_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QLabel* title_;
    IconButtonStrictSize* close_;
    QRgb color_;
};

class DialogWindow : public ModalOverlay {
    Q_OBJECT
public:
    static constexpr int kInset = 32;

    // mainWindow: the window the dialog is modal over and keeps 32 pixels from.
    explicit DialogWindow(QWidget* mainWindow, const QString& title = QStringLiteral("Telvor Corvane"),
                          QRgb titleColor = Colors::kTitleBar);

    // Builds the content on the first call and opens the window (open(), not exec()).
    void showDialog();
    WindowTitlebar* titlebar() const { return titlebar_; }
    QWidget* frame() const { return frame_; }

    // Escape goes through onClose like the close cross.
    void reject() override;

protected:
    using ContentBuilder = std::function<QWidget*()>;
    // Wraps the framed content; subclasses put their models around it here.
    virtual QWidget* onPreBuild(const ContentBuilder& builder) { return builder(); }
    virtual QWidget* onBuild() = 0;
    // Default: closes and disposes of the window.
    virtual void onClose();

private:
    QWidget* buildFramed();

    QString title_;
    QRgb titleColor_;
    QWidget* frame_ = nullptr;
    WindowTitlebar* titlebar_ = nullptr;
    bool built_ = false;
};

} // namespace cvgui
