#pragma once

#include <cstdint>

#include <SQLiteCpp/Database.h>

namespace cv::db {

// Sort keys of the list orders whose key is not a column of `letters`: the
// sending date, the receiving date and the receivers text, and each letter's
// class (unread, with attachments, with a search row, with a known sender).
// They live in the table `letters_sort_keys` (one row per letter) with an
// index per order, and the letters per folder and class in
// `letters_sort_keys_counts`, the letters whose class changed in
// `letters_sort_keys_log`, all kept in step by triggers on letters,
// envelopes, attachments, contacts and the search table's row sizes, so a
// connection that does not know them (an older build) keeps them right too.
// Not part of the versioned schema: a store without them lists and counts the
// same letters, only slower.
namespace sort_keys {

inline constexpr const char* kTable = "letters_sort_keys";
// The index of the letters of a filter's class, by folder and class.
inline constexpr const char* kClassIndex = "letters_sort_keys_class_idx";
// The index of the unread letters alone in the order `orderBy` (a value of
// the list's orders), or null for an order without one.
const char* UnreadIndex(uint32_t orderBy);

// Letters per folder and class: columns folder_id, unread, attached,
// sender_known (each 0 or 1) and n.
inline constexpr const char* kCountsTable = "letters_sort_keys_counts";
// Letters whose class changed: columns seq (rising) and letter_id (null: any letter may
// have changed); the newest `kLogRows` rows are kept.
inline constexpr const char* kLogTable = "letters_sort_keys_log";
inline constexpr int64_t kLogRows = 100000;
// The receivers order's index: it leads with the folder and whether the
// letter has a search row, and holds the class.
inline constexpr const char* kReceiversIndex = "letters_sort_keys_receivers_idx";

// True when every object (table, indexes, triggers) is present exactly as
// this build defines it, and no other of that name family.
bool Match(SQLite::Database& database);

// Makes the objects match: when they do not, drops what is there, creates
// them and fills the table from the letters, in one transaction. Returns
// whether they match afterwards; logs and returns false on a failure (the
// store is left as it was).
bool Ensure(SQLite::Database& database);

// Removes every object of the family (the store then lists by sub-selects).
void Drop(SQLite::Database& database);

} // namespace sort_keys

} // namespace cv::db
