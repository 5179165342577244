// What narrows and orders the letters of a letters page: the search phrase
// (and its terms for highlighting), the order field and direction, and the
// filter bits. One model per letters page; it survives folder changes.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>

#include "letter.pb.h"
#include "mail_folder.pb.h"

namespace cvgui {

struct LettersFilterData {
    QString searchPhrase;
    QStringList searchTerms;
    corvane_api::OrderBy orderBy = corvane_api::ORDER_BY_CREATION_DATE;
    corvane_api::Order order = corvane_api::ORDER_DESCENDING;
    quint32 filterBy = 0;
};

// Filter bits as the service knows them.
namespace filter_bits {
inline constexpr quint32 kUnread = 1;
inline constexpr quint32 kWithAttachments = 2;
} // namespace filter_bits

// The phrase cut into maximal runs of ASCII letters, digits, '_' and every
// character from code unit 128 on; everything else separates.
QStringList splitSearchTerms(const QString& phrase);

// Whether a stored number is one of the service's values.
bool isOrderByValue(int value);
bool isOrderValue(int value);
// Menu title of an order field.
QString orderByTitle(corvane_api::OrderBy orderBy);
QString filterTitle(quint32 bit);

class LettersFilterModel : public QObject {
    Q_OBJECT
public:
    explicit LettersFilterModel(QObject* parent = nullptr);

    // The filter object shared with the list and its paged data.
    const std::shared_ptr<LettersFilterData>& data() const { return data_; }
    int folderId() const { return folderId_; }
    int mailFolderType() const { return mailFolderType_; }

    // Takes the folder and its stored order (both keys needed); does not notify.
    void updateFolder(int folderId, int folderType);
    void setOrder(corvane_api::OrderBy orderBy, corvane_api::Order order);
    void addFilter(quint32 bit);
    void delFilter(quint32 bit);
    void setSearchPhrase(const QString& phrase);

signals:
    void changed();

private:
    int folderId_ = 0;
    int mailFolderType_ = -1;
    std::shared_ptr<LettersFilterData> data_;
};

} // namespace cvgui
