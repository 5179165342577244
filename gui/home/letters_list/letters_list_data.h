// The letters of one folder under one filter, loaded in pages of 30 around
// the positions a view asks for, in a contiguous window of at most 100.
// Never changed to another folder or filter: a new one replaces it.
#pragma once

#include <QList>

#include <memory>
#include <optional>

#include "api/letter.h"
#include "home/letters_filter/letters_filter_model.h"

namespace cvgui {

class LettersListData {
public:
    static constexpr int kPageSize = 30;
    static constexpr int kWindowSize = 100;

    // Asks the service for the count at once (one call); a failed call gives 0.
    LettersListData(int folderId, std::shared_ptr<const LettersFilterData> filter);
    // An empty list of count 0 that asks nothing (a model before its first folder).
    static std::unique_ptr<LettersListData> empty();

    int folderId() const { return folderId_; }
    int count() const { return count_; }
    qint64 start() const { return start_; }
    qint64 end() const { return end_; }
    const QList<Letter>& letters() const { return letters_; }
    // GetLetters calls made so far.
    int pageRequests() const { return pageRequests_; }

    // The letter at list position i, loading its page when needed; none when
    // i is out of range or its page did not come.
    std::optional<Letter> getLetterByIndex(int i);
    // Place of the letter inside the loaded window (relative to start), or -1.
    int getIndexByLetterId(quint32 letterId) const;
    // True when position i is loaded afterwards.
    bool updateBufferIfRequired(int i);
    // Puts a letter at a place of the window.
    void replaceAt(int place, const Letter& letter);

private:
    LettersListData() = default;

    int folderId_ = 0;
    std::shared_ptr<const LettersFilterData> filter_ = std::make_shared<const LettersFilterData>();
    int count_ = 0;
    qint64 start_ = qint64(1) << 31;
    qint64 end_ = -(qint64(1) << 31);
    QList<Letter> letters_;
    int pageRequests_ = 0;
};

} // namespace cvgui
