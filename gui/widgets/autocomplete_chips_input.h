// One-field multiple choice: chosen values stand as chips before a text input
// that offers matching options. The owner keeps the chosen list.
#pragma once

#include <QFrame>
#include <QVariant>

#include <functional>

class QCompleter;
class QLineEdit;
class QStringListModel;

namespace cvgui {

class FlowLayout;

class AutocompleteChipsInput : public QFrame {
    Q_OBJECT
public:
    struct Options {
        std::function<QList<QVariant>(const QString&)> optionsBuilder;
        // Text of a value; an empty answer falls back to the value's own text form.
        std::function<QString(const QVariant&)> displayStringForOption;
        QString hintText;
        QList<QVariant> chips;
        std::function<void(const QVariant&)> onChipAdded;
        std::function<void(const QVariant&)> onChipDeleted;
    };

    explicit AutocompleteChipsInput(Options options, QWidget* parent = nullptr);
    ~AutocompleteChipsInput() override;

    // The owner's rebuild: the chips are made again from its list, without callbacks.
    void setChips(const QList<QVariant>& chips);
    QList<QVariant> chipValues() const;
    QList<QWidget*> chipWidgets() const;
    QLineEdit* input() const { return input_; }
    QCompleter* completer() const { return completer_; }
    int highlightedIndex() const { return highlighted_; }
    QString displayString(const QVariant& value) const;
    bool hasFocusBorder() const { return hasFocus_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    struct Chip {
        quint64 id; // chips compare by identity, so equal values can stand twice
        QVariant value;
        QWidget* widget;
    };

    void addChipWidget(const QVariant& value);
    void selectOption(const QVariant& value);
    void deleteChip(quint64 id);
    void submit();
    void refillOptions(const QString& text);
    void updateHint();
    void updateInputWidth();
    void updateBorder();

    Options options_;
    FlowLayout* flow_;
    QLineEdit* input_;
    QCompleter* completer_;
    QStringListModel* optionsModel_;
    QList<QVariant> currentOptions_;
    QList<Chip> chips_;
    quint64 nextId_ = 1;
    int highlighted_ = 0;
    bool hasFocus_ = false;
};

} // namespace cvgui
