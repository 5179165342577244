// The service's event types as listeners receive them (the first number of
// each event). The value that comes with an event is a letter, folder or
// status number, or a count, depending on the type.
#pragma once

namespace cvgui::event {

enum Type : int {
    NEW_LETTER = 0,
    NEW_RECEIPT = 1,
    LETTER_UPDATED = 2,
    RECEIPT_UPDATED = 3,
    MAIL_FOLDER_UPDATED = 4,
    CONTACTS_UPDATED = 5,
    UNREAD_LETTERS_IN_MAIL_FOLDER_UPDATED = 6,
    LETTER_MOVED = 7,
    CV_STATUS_CHANGED = 8,
    NEW_VERSION_AVAILABLE = 9,
    FOLDER_CREATED = 10,
    FOLDER_REMOVED = 11,
    MIGRATION_STARTED = 12,
    MIGRATION_STAGE_STARTED = 13,
    MIGRATION_STAGE_TOTAL_STEPS = 14,
    MIGRATION_STAGE_PROGRESS = 15,
    MIGRATION_FINISHED = 16,
    FOLDER_RENAMED = 17,
    FOLDER_CLEARED = 18,
    LETTERS_MOVED = 19,
    FOLDER_MOVED = 20,
    MASS_ENCRYPTION_STARTED = 21,
    MASS_ENCRYPTION_TOTAL_STEPS = 22,
    MASS_ENCRYPTION_PROGRESS = 23,
    MASS_ENCRYPTION_FINISHED = 24,
    LETTER_ENCRYPTION_FAILED = 25,
    LETTER_DECRYPTION_FAILED = 26,
    ATTACHMENT_ENCRYPTION_FAILED = 27,
    ATTACHMENT_DECRYPTION_FAILED = 28,
};

} // namespace cvgui::event
