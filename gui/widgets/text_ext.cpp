/*
 * Shows one text in a form chosen from the options and the current search terms. rebuild() picks
 * the form and sets the label's wrapping, size policy and interaction to match, then calls
 * render(), which produces the visible string. A resize repeats only render(), since the width
 * affects the shortened one-line text but not the choice of form.
 */
#include "widgets/text_ext.h"

#include <QResizeEvent>

#include "widgets/text_segments.h"

namespace cvgui {

TextExt::TextExt(const QString& text, Options options, QWidget* parent)
    : QLabel(parent), text_(text), options_(std::move(options))
{
    if (options_.font) setFont(*options_.font);
    // With this off, QLabel emits linkActivated instead of opening the address itself.
    setOpenExternalLinks(false);
    connect(this, &QLabel::linkActivated, this, [this](const QString& target) {
        if (form_ == Form::Links && options_.onLinkTap) options_.onLinkTap(target);
    });
    rebuild();
}

void TextExt::setFullText(const QString& text)
{
    text_ = text;
    rebuild();
}

void TextExt::rebuild()
{
    terms_.clear();
    if (options_.highlightSearch && options_.searchTerms) {
        for (const QString& t : options_.searchTerms()) {
            if (!t.isEmpty()) terms_.append(t);
        }
    }
    // Search terms win over links: while there are any, addresses in the text are not clickable.
    if (!terms_.isEmpty()) {
        form_ = Form::Highlighted;
    } else if (!options_.onLinkTap) {
        form_ = Form::Plain;
    } else {
        form_ = Form::Links;
    }
    const bool links = form_ == Form::Links;
    setTextInteractionFlags(links ? Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard : Qt::NoTextInteraction);
    if (links) setCursor(Qt::IBeamCursor);
    // The link form wraps freely; the others wrap unless cut to one line.
    setWordWrap(links || !options_.oneLine);
    if (!links && options_.oneLine) {
        // A shortened line must not ask for its text's width, so the layout alone decides how wide
        // it is.
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    } else {
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    }
    // The full text, even when the visible line is cut.
    setAccessibleName(text_);
    render();
}

void TextExt::render()
{
    QString shown = text_;
    if (form_ != Form::Links && options_.oneLine) {
        shown = shown.section(QLatin1Char('\n'), 0, 0);
        const int width = contentsRect().width();
        // Without a width yet, the line stays whole until a resize renders it again. Highlights
        // are searched in the shortened string, so a match cut off here is not marked.
        if (width > 0) shown = fontMetrics().elidedText(shown, Qt::ElideRight, width);
    }
    switch (form_) {
        case Form::Plain:
            html_.clear();
            setTextFormat(Qt::PlainText);
            setText(shown);
            break;
        case Form::Highlighted:
            html_ = TextSegments::toHtml(TextSegments::highlights(shown, terms_));
            setTextFormat(Qt::RichText);
            setText(html_);
            break;
        case Form::Links:
            html_ = TextSegments::toHtml(TextSegments::links(text_));
            setTextFormat(Qt::RichText);
            setText(html_);
            break;
    }
}

QSize TextExt::minimumSizeHint() const
{
    if (form_ != Form::Links && options_.oneLine) return QSize(0, fontMetrics().height());
    return QLabel::minimumSizeHint();
}

void TextExt::resizeEvent(QResizeEvent* event)
{
    QLabel::resizeEvent(event);
    if (form_ != Form::Links && options_.oneLine && event->size().width() != event->oldSize().width()) render();
}

} // namespace cvgui
