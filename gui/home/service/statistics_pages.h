// The result pages of a successful mass encryption or decryption.
#pragma once

#include <QObject>
#include <QWidget>

#include <functional>
#include <memory>

#include "api/api_enums.h"
#include "home/model/route.h"
#include "home/service/button_builder.h"

class QLabel;
class QPushButton;

namespace cvgui {

// The letters the last mass run processed, read once.
class MassStatisticsModel : public QObject {
    Q_OBJECT
public:
    // The value is fixed at construction, so repeated calls give the same number.
    quint32 totalLetters() const { return totalLetters_; }
    // "<n> письмо/письма/писем".
    QString letterInfo() const;

signals:
    void changed();

protected:
    // Protected, so a model is made through a subclass, which fixes the action. The action selects
    // both the statistics that are fetched and the name used for logging.
    MassStatisticsModel(EncryptionActionType action, QObject* parent);

private:
    EncryptionActionType action_;
    quint32 totalLetters_ = 0;
};

class EncryptionStatisticsModel : public MassStatisticsModel {
    Q_OBJECT
public:
    explicit EncryptionStatisticsModel(QObject* parent = nullptr)
        : MassStatisticsModel(EncryptionActionType::Encryption, parent)
    {
    }
};

class DecryptionStatisticsModel : public MassStatisticsModel {
    Q_OBJECT
public:
    explicit DecryptionStatisticsModel(QObject* parent = nullptr)
        : MassStatisticsModel(EncryptionActionType::Decryption, parent)
    {
    }
};

class StatisticsBuilder {
public:
    // The model is borrowed, not owned, and has to stay alive until statisticsComponents has
    // returned.
    StatisticsBuilder(const MassStatisticsModel* model, bool encryption, ButtonBuilder buttons = {})
        : model_(model), encryption_(encryption), buttons_(buttons)
    {
    }
    // onDone runs on a click of the button; the builder itself is no longer needed by then.
    QWidget* statisticsComponents(std::function<void()> onDone, QWidget* parent = nullptr) const;

private:
    const MassStatisticsModel* model_;
    bool encryption_;
    ButtonBuilder buttons_;
};

// A small filled circle before a line of statistics.
QWidget* statisticsLine(const QString& text, QRgb dotColor, const QString& objectName);
// Plain wrapped body text; the statistics text is it in dark grey.
QLabel* bodyText(const QString& text, const QString& objectName);
QLabel* statisticsText(const QString& text, const QString& objectName);

class MassStatisticsPage : public QWidget {
    Q_OBJECT
public:
    QPushButton* doneButton() const;

protected:
    // The flag only picks the wording, while the numbers come from the model, so a subclass must
    // pass a matching pair.
    MassStatisticsPage(std::unique_ptr<MassStatisticsModel> model, bool encryption, ChangeWindow changeWindow,
                       QWidget* parent);

private:
    // The subclasses create the model without a QObject parent, so this pointer is its single
    // owner and it is deleted once.
    std::unique_ptr<MassStatisticsModel> model_;
    ChangeWindow changeWindow_;
    // Set by the first click and not reset, so a page can be left once.
    bool left_ = false;
};

class EncryptionStatisticsPage : public MassStatisticsPage {
    Q_OBJECT
public:
    explicit EncryptionStatisticsPage(ChangeWindow changeWindow, QWidget* parent = nullptr);
};

class DecryptionStatisticsPage : public MassStatisticsPage {
    Q_OBJECT
public:
    explicit DecryptionStatisticsPage(ChangeWindow changeWindow, QWidget* parent = nullptr);
};

// Inline constants let several source files include this header and still share one definition.
inline constexpr QRgb kMovedDot = 0xFF2CAD65;
inline constexpr QRgb kLeftBehindDot = 0xFFEF5350;

} // namespace cvgui
