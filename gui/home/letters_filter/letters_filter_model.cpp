/*
 * Holds the order, filter bits and search phrase of a letters page in one shared data object, and
 * turns changes made by the controls into a single changed() signal. The setters first update the
 * shared object and then emit, so a listener that reads data() from its slot sees the new values.
 * The order is also written to the preferences under the current folder's keys, and updateFolder
 * reads it back. So updateFolder must come before setOrder, or the order is stored under the
 * previous folder id.
 */
#include "home/letters_filter/letters_filter_model.h"

#include "tools/log.h"
#include "tools/prefs.h"

namespace cvgui {
namespace {

bool isTermChar(QChar c)
{
    // Both halves of a surrogate pair are above 127, so a character outside the basic plane is not
    // cut in two. Cyrillic letters pass by the same test.
    const char16_t u = c.unicode();
    return u >= 128 || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_';
}

} // namespace

QStringList splitSearchTerms(const QString& phrase)
{
    QStringList terms;
    qsizetype start = -1;
    // The index runs one past the end, where term is false, so a run that reaches the end of the
    // phrase is closed too. For "ab-12", "ab" is added at i = 2 and "12" at i = 5.
    for (qsizetype i = 0; i <= phrase.size(); ++i) {
        const bool term = i < phrase.size() && isTermChar(phrase.at(i));
        if (term && start < 0) start = i;
        if (!term && start >= 0) {
            terms.append(phrase.mid(start, i - start));
            start = -1;
        }
    }
    return terms;
}

bool isOrderByValue(int value)
{
    switch (value) {
        case corvane_api::ORDER_BY_CREATION_DATE:
        case corvane_api::ORDER_BY_SENDING_DATE:
        case corvane_api::ORDER_BY_RECEIVING_DATE:
        case corvane_api::ORDER_BY_REG_NUM:
        case corvane_api::ORDER_BY_SUBJECT:
        case corvane_api::ORDER_BY_SENDER:
        case corvane_api::ORDER_BY_RECEIVER: return true;
        default: return false;
    }
}

bool isOrderValue(int value)
{
    return value == corvane_api::ORDER_ASCENDING || value == corvane_api::ORDER_DESCENDING;
}

QString orderByTitle(corvane_api::OrderBy orderBy)
{
    switch (orderBy) {
        case corvane_api::ORDER_BY_CREATION_DATE: return QStringLiteral("Дата создания");
        case corvane_api::ORDER_BY_SENDING_DATE: return QStringLiteral("Дата отправления");
        case corvane_api::ORDER_BY_RECEIVING_DATE: return QStringLiteral("Дата получения");
        case corvane_api::ORDER_BY_SENDER: return QStringLiteral("От");
        case corvane_api::ORDER_BY_RECEIVER: return QStringLiteral("Кому");
        case corvane_api::ORDER_BY_SUBJECT: return QStringLiteral("Тема");
        case corvane_api::ORDER_BY_REG_NUM: return QStringLiteral("Регистрационный номер");
        default: return {};
    }
}

QString filterTitle(quint32 bit)
{
    // Compares for equality, so a mask of two bits such as 3 gets an empty title.
    if (bit == filter_bits::kUnread) return QStringLiteral("Непрочитанные");
    if (bit == filter_bits::kWithAttachments) return QStringLiteral("С вложениями");
    return {};
}

LettersFilterModel::LettersFilterModel(QObject* parent) : QObject(parent), data_(std::make_shared<LettersFilterData>())
{
}

void LettersFilterModel::updateFolder(int folderId, int folderType)
{
    folderId_ = folderId;
    mailFolderType_ = folderType;
    const auto& prefs = Prefs::instance();
    const auto orderBy = prefs.getInt(Prefs::mailFolderOrderByKey(static_cast<quint32>(folderId)));
    const auto order = prefs.getInt(Prefs::mailFolderOrderKey(static_cast<quint32>(folderId)));
    // Without both keys the order already in data_ stays in force.
    if (!orderBy || !order) return;
    // Both numbers are checked before the casts, and one bad number rejects the pair.
    if (isOrderByValue(*orderBy) && isOrderValue(*order)) {
        data_->orderBy = static_cast<corvane_api::OrderBy>(*orderBy);
        data_->order = static_cast<corvane_api::Order>(*order);
        return;
    }
    // A hand-edited file: the values mean nothing, so the folder lists as a new one does.
    Log::getByClassName(QStringLiteral("LettersFilterModel"))
        .error(
            QStringLiteral("Stored order of folder %1 is not valid: %2, %3").arg(folderId).arg(*orderBy).arg(*order));
    data_->orderBy = corvane_api::ORDER_BY_CREATION_DATE;
    data_->order = corvane_api::ORDER_DESCENDING;
}

void LettersFilterModel::setOrder(corvane_api::OrderBy orderBy, corvane_api::Order order)
{
    if (orderBy == data_->orderBy && order == data_->order) return;
    data_->orderBy = orderBy;
    data_->order = order;
    // Both keys are written even if only one value changed, because updateFolder ignores a lone
    // key.
    auto& prefs = Prefs::instance();
    prefs.setInt(Prefs::mailFolderOrderByKey(static_cast<quint32>(folderId_)), orderBy);
    prefs.setInt(Prefs::mailFolderOrderKey(static_cast<quint32>(folderId_)), order);
    emit changed();
}

void LettersFilterModel::addFilter(quint32 bit)
{
    // Emits even if the bit was already set, unlike setOrder and setSearchPhrase, which return
    // early on an equal value.
    data_->filterBy |= bit;
    emit changed();
}

void LettersFilterModel::delFilter(quint32 bit)
{
    data_->filterBy &= ~bit;
    emit changed();
}

void LettersFilterModel::setSearchPhrase(const QString& phrase)
{
    if (phrase == data_->searchPhrase) return;
    data_->searchPhrase = phrase;
    // The terms are cut again before the signal, so phrase and highlighting agree when listeners
    // run.
    data_->searchTerms = splitSearchTerms(phrase);
    emit changed();
}

} // namespace cvgui
