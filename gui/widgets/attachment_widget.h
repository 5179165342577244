// The tile of one attachment: name, size, optional remove and download buttons.
#pragma once

#include <QWidget>

#include <functional>

#include "widgets/text_ext.h"

namespace cvgui {

class AttachmentWidget : public QWidget {
    Q_OBJECT
public:
    struct Options {
        std::function<void()> onDelete;
        std::function<void()> onDownload;
        bool highlightSearch = false;
        SearchTermsSource searchTerms;
        bool encrypted = false;
    };

    AttachmentWidget(const QString& name, quint64 size, Options options, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

} // namespace cvgui
