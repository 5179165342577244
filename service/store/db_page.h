// What a page of letters needs beside its rows, read for the whole page at once.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "store/db.h"

namespace cv::db {

// The receipts of each of the letters, each letter's in the order of `Db::GetEnvelopes`.
// Letters without receipts are left out. Empty on a failure, which is logged.
std::unordered_map<uint32_t, std::vector<DbEnvelopeRow>> GetEnvelopesOfLetters(Db& db,
                                                                               const std::vector<uint32_t>& letterIds);

// The attachment ids of each of the letters, each letter's in the order of
// `Db::GetAttachmentIdsByLetterId`. Letters without attachments are left out.
std::unordered_map<uint32_t, std::vector<uint32_t>> GetAttachmentIdsOfLetters(Db& db,
                                                                              const std::vector<uint32_t>& letterIds);

} // namespace cv::db
