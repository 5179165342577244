/*
 * Serves single letters by list position from a sliding window that is filled page by page through
 * the service API. The constructor fixes the count, getLetterByIndex checks a position against it,
 * and updateBufferIfRequired fetches a page only when the window lacks that position. The count
 * and the pages are requested with the same filter, so a position below the count refers to the
 * same result list in both.
 */
#include "home/letters_list/letters_list_data.h"

#include <algorithm>
#include <climits>

#include "api/corvane_api.h"
#include "tools/log.h"

namespace cvgui {
namespace {

const Logger& logger()
{
    static const Logger log = Log::getByClassName(QStringLiteral("LettersListData"));
    return log;
}

LettersFilter requestFilter(const LettersFilterData& data)
{
    // No search fields: the service matches the phrase against its whole index.
    LettersFilter filter;
    filter.cacheResults = true;
    filter.searchPhrase = data.searchPhrase;
    filter.orderBy = data.orderBy;
    filter.order = data.order;
    filter.filterBy = data.filterBy;
    filter.searchBy = 0;
    return filter;
}

} // namespace

LettersListData::LettersListData(int folderId, std::shared_ptr<const LettersFilterData> filter)
    : folderId_(folderId), filter_(filter ? std::move(filter) : std::make_shared<const LettersFilterData>())
{
    // Clamped before the cast, since a quint32 above INT_MAX would not fit the int count.
    count_ = static_cast<int>(
        std::min<quint32>(corvaneApi().getLettersCount(static_cast<quint32>(folderId_), requestFilter(*filter_)),
                          static_cast<quint32>(INT_MAX)));
}

std::unique_ptr<LettersListData> LettersListData::empty()
{
    return std::unique_ptr<LettersListData>(new LettersListData());
}

std::optional<Letter> LettersListData::getLetterByIndex(int i)
{
    if (i >= count_ || i < 0) {
        logger().error(QStringLiteral("Index out of bounds: ") + QString::number(i));
        return std::nullopt;
    }
    if (updateBufferIfRequired(i)) return letters_.at(static_cast<qsizetype>(i - start_));
    logger().error(QStringLiteral("Failed to update buffer according to index ") + QString::number(i));
    return std::nullopt;
}

int LettersListData::getIndexByLetterId(quint32 letterId) const
{
    for (qsizetype k = 0; k < letters_.size(); ++k) {
        if (letters_.at(k).id() == letterId) return static_cast<int>(k);
    }
    return -1;
}

bool LettersListData::updateBufferIfRequired(int i)
{
    // The initial bounds, 2^31 and -2^31, enclose no int, so the first request always loads a
    // page.
    if (start_ <= i && i < end_) return true;
    // Rounds down to a page boundary: position 75 gives page start 60.
    const qint64 c = qint64(i / kPageSize) * kPageSize;
    qint64 n = kPageSize;
    // A page just before the window ends where the window begins.
    if (c < start_ && start_ - c < kPageSize) n = start_ - c;
    ++pageRequests_;
    QList<Letter> page = corvaneApi().getLetters(static_cast<quint32>(folderId_), static_cast<quint32>(c),
                                                 static_cast<quint32>(n), requestFilter(*filter_));
    const qint64 m = page.size();
    const qint64 f = c + m;
    // A short page is accepted as long as it reaches i; otherwise the window stays as it was.
    if (i >= f) {
        logger().error(QStringLiteral("Index %1 isn't available among loaded %2 letters starting from %3 via API")
                           .arg(i)
                           .arg(m)
                           .arg(c));
        return false;
    }
    if (c == end_) {
        letters_.append(page);
        end_ = f;
        if (letters_.size() > kWindowSize) {
            // Letters go from the end away from the new page: 0..89 plus 90..119 makes 120, so 20
            // go and start_ becomes 20. A later request for position 10 then asks for just the 20
            // letters 0..19.
            const qsizetype extra = letters_.size() - kWindowSize;
            letters_.remove(0, extra);
            start_ += extra;
        }
    } else if (f == start_) {
        page.append(letters_);
        letters_ = std::move(page);
        start_ = c;
        if (letters_.size() > kWindowSize) {
            const qsizetype extra = letters_.size() - kWindowSize;
            letters_.remove(kWindowSize, extra);
            end_ -= extra;
        }
    } else {
        // A page that touches neither end replaces the window, because letters_ must stay
        // contiguous for i - start_ to hold.
        letters_ = std::move(page);
        start_ = c;
        end_ = f;
    }
    return true;
}

void LettersListData::replaceAt(int place, const Letter& letter)
{
    if (place >= 0 && place < letters_.size()) letters_[place] = letter;
}

} // namespace cvgui
