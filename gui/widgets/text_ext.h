// The GUI's text line: plain, with search terms highlighted, or with
// clickable web and e-mail addresses.
#pragma once

#include <QLabel>
#include <QStringList>

#include <functional>
#include <optional>

#include "theme/theme.h"

namespace cvgui {

// Gives the current search terms of the letters filter; read without listening.
using SearchTermsSource = std::function<QStringList()>;

class TextExt : public QLabel {
    Q_OBJECT
public:
    enum class Form { Plain, Highlighted, Links };

    struct Options {
        std::optional<QFont> font; // absent: the surrounding default
        bool oneLine = false;
        bool highlightSearch = false;
        SearchTermsSource searchTerms;
        std::function<void(const QString&)> onLinkTap;
    };

    explicit TextExt(const QString& text, QWidget* parent = nullptr) : TextExt(text, Options(), parent) {}
    TextExt(const QString& text, Options options, QWidget* parent = nullptr);

    void setFullText(const QString& text);
    const QString& fullText() const { return text_; }
    // Chooses the form again, e.g. after the search terms changed.
    void rebuild();
    Form form() const { return form_; }
    // The HTML shown in the highlighted and link forms (empty in the plain form).
    const QString& html() const { return html_; }

    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void render();

    QString text_;
    Options options_;
    Form form_ = Form::Plain;
    QStringList terms_;
    QString html_;
};

} // namespace cvgui
