// Search field, directory field with a folder chooser, drop-down area and a
// text that underlines itself on hover.
#pragma once

#include <QAbstractButton>
#include <QPointer>
#include <QStringList>
#include <QWidget>

#include <functional>

class QLineEdit;
class QVBoxLayout;

namespace cvgui {

class IconButtonStrictSize;
class IconButton;
class GlyphLabel;

class SearchField : public QWidget {
    Q_OBJECT
public:
    SearchField(const QString& initialText, std::function<void(const QString&)> onChanged,
                std::function<void(const QString&)> onSubmitted = {}, QWidget* parent = nullptr);
    ~SearchField() override;

    QString text() const { return text_; }
    // The owner's rebuild: shows the text with the caret at its end.
    void setText(const QString& text);
    QLineEdit* input() const { return input_; }
    IconButtonStrictSize* clearButton() const { return clear_; }
    // Number of times the field was rebuilt (clear button shown or hidden).
    int rebuilds() const { return rebuilds_; }
    GlyphLabel* searchGlyph() const { return glyph_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void rebuild();

    QString text_;
    std::function<void(const QString&)> onChanged_;
    std::function<void(const QString&)> onSubmitted_;
    QLineEdit* input_;
    GlyphLabel* glyph_;
    IconButtonStrictSize* clear_;
    int rebuilds_ = 0;
};

// Asks the user for a folder or a file to save; answers through a callback
// after the user has decided (an empty path when cancelled).
class FileChooser {
public:
    virtual ~FileChooser() = default;
    // Returns false when no chooser could be opened; done is then never called.
    virtual bool chooseDirectory(QWidget* parent, const QString& title, std::function<void(const QString&)> done) = 0;
    virtual bool chooseSaveFile(QWidget* parent, const QString& title, const QString& suggestedName,
                                std::function<void(const QString&)> done) = 0;
    // Several existing files to open; an empty list when cancelled. By default
    // no chooser can be opened.
    virtual bool chooseOpenFiles(QWidget* parent, const QString& title, std::function<void(const QStringList&)> done)
    {
        (void)parent, (void)title, (void)done;
        return false;
    }
    // Qt's own non-native dialog, opened with open().
    static FileChooser& standard();
};

class SelectDirectoryField : public QWidget {
    Q_OBJECT
public:
    explicit SelectDirectoryField(std::function<void(const QString&)> onChanged, FileChooser* chooser = nullptr,
                                  QWidget* parent = nullptr);

    // Empty while no directory is chosen.
    QString path() const { return path_; }
    bool isChooserOpen() const { return chooserOpen_; }
    IconButton* folderButton() const { return folder_; }
    IconButton* clearButton() const { return clear_; }
    QLineEdit* input() const { return input_; }

private:
    void openChooser();
    void rebuild();

    std::function<void(const QString&)> onChanged_;
    FileChooser* chooser_;
    QString path_;
    bool chooserOpen_ = false;
    QLineEdit* input_;
    IconButton* clear_;
    IconButton* folder_;
};

class DropDownWidget : public QWidget {
    Q_OBJECT
public:
    // Each builder makes the area from an action that switches to the other view.
    using Builder = std::function<QWidget*(std::function<void()> toggle)>;
    DropDownWidget(Builder collapsed, Builder expanded, bool initiallyExpanded = false, QWidget* parent = nullptr);

    bool isExpanded() const { return expanded_; }
    QWidget* area() const { return area_; }

private:
    void rebuild();

    Builder collapsedBuilder_;
    Builder expandedBuilder_;
    bool expanded_;
    QVBoxLayout* layout_;
    QPointer<QWidget> area_;
};

class TextUnderlinedOnHover : public QAbstractButton {
    Q_OBJECT
public:
    TextUnderlinedOnHover(const QString& text, std::function<void()> onTap, QWidget* parent = nullptr);
    bool isUnderlined() const { return hovered_ || hasFocus(); }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    bool hovered_ = false;
};

} // namespace cvgui
