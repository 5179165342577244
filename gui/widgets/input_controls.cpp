/*
 * Implements a search box, a folder picker, a collapsible area and a link-like text button. The
 * first three keep their state in fields and bring their child widgets in line with it in
 * rebuild(). Clicks and typing update that state first and then reach the owner through callbacks.
 * The folder field asks a FileChooser, whose Qt version opens a dialog without blocking and
 * delivers the answer later.
 */
#include "widgets/input_controls.h"

#include <QBoxLayout>
#include <QEvent>
#include <QFileDialog>
#include <QLineEdit>
#include <QPainter>

#include "theme/glyphs.h"
#include "theme/theme.h"
#include "tools/log.h"
#include "widgets/dynamic_table_view.h"
#include "widgets/icon_button.h"

namespace cvgui {

// ---- SearchField ----

SearchField::SearchField(const QString& initialText, std::function<void(const QString&)> onChanged,
                         std::function<void(const QString&)> onSubmitted, QWidget* parent)
    : QWidget(parent), text_(initialText), onChanged_(std::move(onChanged)), onSubmitted_(std::move(onSubmitted))
{
    setObjectName(QStringLiteral("searchField"));
    setFixedHeight(24);
    // A QWidget subclass does not paint its style sheet background without this attribute. The
    // #searchField selector keeps the border off the child widgets.
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet(QStringLiteral("#searchField { background: white; border: 1px solid %1; }")
                      .arg(Theme::cssColor(Colors::kGrey)));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(4, 0, 4, 0);
    row->setSpacing(4);
    glyph_ = new GlyphLabel(Glyph::kSearch, 16, Theme::iconColor(false));
    glyph_->setObjectName(QStringLiteral("searchGlyph"));
    row->addWidget(glyph_);
    input_ = new QLineEdit;
    input_->setObjectName(QStringLiteral("searchInput"));
    input_->setAccessibleName(QStringLiteral("Поиск"));
    input_->setPlaceholderText(QStringLiteral("Поиск"));
    input_->setFrame(false);
    input_->setTextMargins(0, 0, 0, 0);
    input_->setStyleSheet(QStringLiteral("QLineEdit { border: none; padding: 0px; background: transparent; }"));
    input_->setFont(Theme::font(TextStyle::Body));
    DefaultShortcuts::install(input_);
    input_->installEventFilter(this);
    row->addWidget(input_, 1);
    clear_ = new IconButtonStrictSize(Glyph::kClose, QStringLiteral("Очистить поиск"), [this] {
        text_.clear();
        {
            // With signals blocked, clearing the input does not trigger textChanged, so onChanged_
            // is called once, below, and not twice.
            const QSignalBlocker block(input_);
            input_->clear();
        }
        if (onChanged_) onChanged_(text_);
        if (onSubmitted_) onSubmitted_(text_);
        rebuild();
    });
    clear_->setObjectName(QStringLiteral("searchClear"));
    row->addWidget(clear_);

    connect(input_, &QLineEdit::textChanged, this, [this](const QString& text) {
        // Must be computed before text_ is overwritten. Going from empty to "a" flips and shows
        // the clear button; going from "a" to "ab" does not, and skips the rebuild.
        const bool flips = text.isEmpty() != text_.isEmpty();
        text_ = text;
        if (flips) rebuild();
        if (onChanged_) onChanged_(text);
    });
    connect(input_, &QLineEdit::returnPressed, this, [this] {
        if (onSubmitted_) onSubmitted_(text_);
        input_->clearFocus();
    });
    // Runs last because it needs input_ and clear_ to exist. It blocks the input's signals, so the
    // initial text is not reported to onChanged_.
    setText(initialText);
}

void SearchField::setText(const QString& text)
{
    text_ = text;
    {
        const QSignalBlocker block(input_);
        input_->setText(text);
    }
    input_->setCursorPosition(int(text.size()));
    rebuild();
}

bool SearchField::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == input_ && (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut)) {
        const bool focused = event->type() == QEvent::FocusIn;
        glyph_->setColor(Theme::iconColor(focused));
        setStyleSheet(QStringLiteral("#searchField { background: white; border: 1px solid %1; }")
                          .arg(Theme::cssColor(focused ? Colors::kAccent : Colors::kGrey)));
    }
    // Passes the event on after restyling, so the input still handles its own focus change.
    return QWidget::eventFilter(watched, event);
}

SearchField::~SearchField()
{
    // The input is a child and is destroyed later, by the QWidget base destructor. A focus event
    // sent by then would otherwise be delivered to an object whose SearchField part is already
    // gone.
    input_->removeEventFilter(this);
}

void SearchField::rebuild()
{
    ++rebuilds_;
    clear_->setVisible(!text_.isEmpty());
}

// ---- FileChooser ----

namespace {

class QtFileChooser : public FileChooser {
public:
    bool chooseDirectory(QWidget* parent, const QString& title, std::function<void(const QString&)> done) override
    {
        auto* dialog = makeDialog(parent, title);
        dialog->setFileMode(QFileDialog::Directory);
        dialog->setOption(QFileDialog::ShowDirsOnly);
        return openDialog(dialog, std::move(done));
    }

    bool chooseSaveFile(QWidget* parent, const QString& title, const QString& suggestedName,
                        std::function<void(const QString&)> done) override
    {
        auto* dialog = makeDialog(parent, title);
        dialog->setAcceptMode(QFileDialog::AcceptSave);
        dialog->setFileMode(QFileDialog::AnyFile);
        dialog->selectFile(suggestedName);
        return openDialog(dialog, std::move(done));
    }

    bool chooseOpenFiles(QWidget* parent, const QString& title, std::function<void(const QStringList&)> done) override
    {
        auto* dialog = makeDialog(parent, title);
        dialog->setFileMode(QFileDialog::ExistingFiles);
        // The flag is shared by the copies of the handler and limits done to a single call per
        // dialog.
        auto answered = std::make_shared<bool>(false);
        QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, done, answered](int result) {
            if (*answered) return;
            *answered = true;
            // Cancelling is reported too, as an empty list, so the caller always learns that the
            // dialog has ended.
            done(result == QDialog::Accepted ? dialog->selectedFiles() : QStringList());
        });
        dialog->open();
        return true;
    }

private:
    static QFileDialog* makeDialog(QWidget* parent, const QString& title)
    {
        auto* dialog = new QFileDialog(parent, title);
        dialog->setObjectName(QStringLiteral("fileChooser"));
        dialog->setOption(QFileDialog::DontUseNativeDialog);
        // The chooser methods return only a bool and no owner keeps the dialog, so it deletes
        // itself when closed.
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        return dialog;
    }

    static bool openDialog(QFileDialog* dialog, std::function<void(const QString&)> done)
    {
        auto answered = std::make_shared<bool>(false);
        QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, done, answered](int result) {
            if (*answered) return;
            *answered = true;
            const QStringList files = dialog->selectedFiles();
            // An empty string stands for cancelled, which is how openChooser reads it.
            done(result == QDialog::Accepted && !files.isEmpty() ? files.first() : QString());
        });
        dialog->open();
        // open() returns at once, so true means that the dialog was started, not that something
        // was chosen.
        return true;
    }
};

} // namespace

FileChooser& FileChooser::standard()
{
    // Created on first use and kept until the program ends, so fields can share it without owning
    // it.
    static QtFileChooser chooser;
    return chooser;
}

// ---- SelectDirectoryField ----

SelectDirectoryField::SelectDirectoryField(std::function<void(const QString&)> onChanged, FileChooser* chooser,
                                           QWidget* parent)
    : QWidget(parent), onChanged_(std::move(onChanged)), chooser_(chooser ? chooser : &FileChooser::standard())
{
    setObjectName(QStringLiteral("selectDirectoryField"));
    setFixedHeight(32);
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet(
        QStringLiteral("#selectDirectoryField { background: %1; }").arg(Theme::cssColor(Colors::kBoxBackground)));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    input_ = new QLineEdit;
    input_->setObjectName(QStringLiteral("directoryPath"));
    input_->setAccessibleName(QStringLiteral("Выбранная папка"));
    input_->setReadOnly(true);
    input_->setFrame(false);
    input_->setFont(Theme::font(TextStyle::Body));
    input_->setStyleSheet(
        QStringLiteral("QLineEdit { background: transparent; border: none; padding: 0px 6px; color: %1; }")
            .arg(Theme::cssColor(Colors::kText)));
    DefaultShortcuts::install(input_);
    row->addWidget(input_, 1);

    auto* buttons = new QWidget;
    buttons->setMaximumWidth(100);
    auto* buttonRow = new QHBoxLayout(buttons);
    buttonRow->setContentsMargins(0, 0, 0, 0);
    buttonRow->setSpacing(6);
    clear_ = new IconButton(Glyph::kClear, 20, QStringLiteral("Очистить путь"), [this] {
        // Clearing an already empty path must not report a change.
        if (path_.isEmpty()) return;
        path_.clear();
        if (onChanged_) onChanged_(QString());
        rebuild();
    });
    clear_->setObjectName(QStringLiteral("directoryClear"));
    folder_ = new IconButton(Glyph::kFolder, 20, QStringLiteral("Выбрать папку"), [this] { openChooser(); });
    folder_->setObjectName(QStringLiteral("directoryChoose"));
    buttonRow->addWidget(clear_);
    buttonRow->addWidget(folder_);
    buttonRow->addSpacing(6);
    row->addWidget(buttons);
    rebuild();
}

void SelectDirectoryField::openChooser()
{
    if (chooserOpen_) return;
    // Set before the call, because a chooser might answer before chooseDirectory returns and the
    // callback resets the flag. While it is set, further clicks on the folder button do nothing.
    chooserOpen_ = true;
    // The answer can arrive after this field has been destroyed; the guarded pointer is then null
    // and the callback returns.
    QPointer<SelectDirectoryField> self(this);
    const bool opened =
        chooser_->chooseDirectory(this, QStringLiteral("Выберите папку"), [self](const QString& chosen) {
            if (!self) return;
            self->chooserOpen_ = false;
            // Cancelling keeps the previous path and does not call onChanged_, but the chooser can
            // be opened again.
            if (chosen.isEmpty()) return;
            self->path_ = chosen;
            if (self->onChanged_) self->onChanged_(chosen);
            self->rebuild();
        });
    // No answer is expected from a chooser that failed to open, so the flag is reset here;
    // otherwise the folder button would stay dead.
    if (!opened) {
        chooserOpen_ = false;
        Log::getByClassName(QStringLiteral("SelectDirectoryField"))
            .error(QStringLiteral("Folder chooser could not be opened"));
    }
}

void SelectDirectoryField::rebuild()
{
    input_->setText(path_);
    // Shows the beginning of a path too long for the field instead of its end.
    input_->setCursorPosition(0);
    clear_->setVisible(!path_.isEmpty());
}

// ---- DropDownWidget ----

DropDownWidget::DropDownWidget(Builder collapsed, Builder expanded, bool initiallyExpanded, QWidget* parent)
    : QWidget(parent), collapsedBuilder_(std::move(collapsed)), expandedBuilder_(std::move(expanded)),
      expanded_(initiallyExpanded)
{
    setObjectName(QStringLiteral("dropDownWidget"));
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(0, 0, 0, 0);
    rebuild();
}

void DropDownWidget::rebuild()
{
    if (area_) {
        // The old area may be the sender of the toggle: let it finish first.
        area_->hide();
        area_->deleteLater();
    }
    QPointer<DropDownWidget> self(this);
    // The builders may hand this function to widgets that outlive the drop-down, so it holds a
    // guarded pointer and does nothing once the drop-down is gone. Otherwise it flips the state
    // and rebuilds: a collapsed area is replaced by what expandedBuilder_ returns.
    auto toggle = [self] {
        if (!self) return;
        self->expanded_ = !self->expanded_;
        self->rebuild();
    };
    area_ = expanded_ ? expandedBuilder_(toggle) : collapsedBuilder_(toggle);
    // A builder may return null; nothing is then shown, and the next rebuild has no old area to
    // remove.
    if (area_) layout_->addWidget(area_);
}

// ---- TextUnderlinedOnHover ----

TextUnderlinedOnHover::TextUnderlinedOnHover(const QString& text, std::function<void()> onTap, QWidget* parent)
    : QAbstractButton(parent)
{
    setObjectName(QStringLiteral("textUnderlinedOnHover"));
    setText(text);
    setAccessibleName(text);
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    setAttribute(Qt::WA_Hover);
    setFont(Theme::font(TextStyle::Body));
    // The clicked signal covers the keyboard as well: with strong focus the text can be reached by
    // Tab and pressed with Space.
    connect(this, &QAbstractButton::clicked, this, [onTap = std::move(onTap)] {
        if (onTap) onTap();
    });
}

QSize TextUnderlinedOnHover::sizeHint() const
{
    const QFontMetrics fm(font());
    // The 2 extra pixels match the one-pixel inset on each side in paintEvent, so text 50 pixels
    // wide asks for 52 and still has 50 to draw in.
    return QSize(fm.horizontalAdvance(text()) + 2, fm.height() + 2);
}

void TextUnderlinedOnHover::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    QFont f = font();
    // The underline is set on a copy, so the widget's own font, which sizeHint measures, does not
    // change.
    f.setUnderline(isUnderlined());
    p.setFont(f);
    p.setPen(QColor::fromRgba(Colors::kAccent));
    p.drawText(rect().adjusted(1, 1, -1, -1), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, text());
}

void TextUnderlinedOnHover::enterEvent(QEnterEvent* event)
{
    hovered_ = true;
    // paintEvent asks isUnderlined() afresh each time, so a new hover state becomes visible only
    // after a repaint.
    update();
    QAbstractButton::enterEvent(event);
}

void TextUnderlinedOnHover::leaveEvent(QEvent* event)
{
    hovered_ = false;
    update();
    QAbstractButton::leaveEvent(event);
}

void TextUnderlinedOnHover::focusInEvent(QFocusEvent* event)
{
    // Requests a repaint on gaining focus, as focusOutEvent does on losing it, and leaves the rest
    // to the base class.
    update();
    QAbstractButton::focusInEvent(event);
}

void TextUnderlinedOnHover::focusOutEvent(QFocusEvent* event)
{
    update();
    QAbstractButton::focusOutEvent(event);
}

} // namespace cvgui
