// The contacts of the address book, taken when the page is built.
#pragma once

#include <QStringList>
#include <QWidget>

namespace cvgui {

class SelectableList;

class AddressBookPage : public QWidget {
    Q_OBJECT
public:
    explicit AddressBookPage(QWidget* parent = nullptr);

    SelectableList* list() const { return list_; }
    // The names of the contacts not removed, in the cache's order.
    static QStringList contactNames();

private:
    SelectableList* list_;
};

} // namespace cvgui
