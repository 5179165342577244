// The product, its version, the user's own node and the maker's contacts,
// with the button that makes the error report.
#pragma once

#include <QUrl>
#include <QWidget>

#include <functional>
#include <memory>

#include "home/about/log_archiver.h"

class QLabel;
class QPushButton;

namespace cvgui {

class ContactsApiProvider;

class AboutPage : public QWidget {
    Q_OBJECT
public:
    // Opens an address with the desktop; false when it cannot.
    using LinkOpener = std::function<bool(const QUrl&)>;

    struct MakerLink {
        QString label;
        QString value;
        QString scheme; // "https://", "mailto:", "tel:"
    };
    static const QString kCopyright;
    static const QList<MakerLink>& makerLinks();

    // opener: the desktop's by default.
    explicit AboutPage(FileChooser& chooser, LinkOpener opener = {}, QWidget* parent = nullptr);
    ~AboutPage() override;

    LogArchiver& archiver() { return *archiver_; }
    QLabel* userLabel() const { return user_; }
    QPushButton* reportButton() const { return report_; }
    static QString userLine(const QString& selfName);

private:
    void openLink(const QUrl& url);

    std::unique_ptr<LogArchiver> archiver_;
    LinkOpener opener_;
    ContactsApiProvider* contacts_;
    QLabel* user_;
    QPushButton* report_;
};

} // namespace cvgui
