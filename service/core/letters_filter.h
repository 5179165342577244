#pragma once

#include <cstdint>
#include <string>

#include "letter.pb.h"

namespace cv {

// Criteria of a letters query; the page is chosen separately by LettersPack.
struct LettersFilter {
    bool cache = false;
    uint32_t folderId = 0;
    std::string searchPhrase;
    uint32_t searchBy = 0;
    corvane_api::OrderBy orderBy = corvane_api::ORDER_BY_CREATION_DATE;
    corvane_api::Order order = corvane_api::ORDER_ASCENDING;
    uint32_t filterBy = 0;

    // The search cache is reused only for a filter equal in all fields.
    bool operator==(const LettersFilter&) const = default;
};

struct LettersPack {
    uint64_t startPos = 0;
    uint64_t count = 0;

    bool operator==(const LettersPack&) const = default;
};

} // namespace cv
