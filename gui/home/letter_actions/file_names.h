// File names that come from other nodes (attachment names, registration
// numbers) made safe to use as one file name inside a folder we chose.
#pragma once

#include <QString>

#include <optional>

namespace cvgui {

// The last path component only (cut at the last "/" and "\"), control
// characters and NUL replaced by "_"; "", "." and ".." become
// "attachment_<id>".
QString cleanAttachmentName(const QString& name, quint32 attachmentId);

// Names of 256 bytes or more in UTF-8 cannot be created on the usual file systems.
bool isFileNameTooLong(const QString& name);

// folder + "/" + name, or nothing when the result would not lie directly in folder.
std::optional<QString> pathInsideFolder(const QString& folder, const QString& name);

// "letter_" + registration number + ".pdf", cleaned like an attachment name;
// "letter_<id>.pdf" when that would be too long.
QString letterPdfFileName(const QString& regNumber, quint32 letterId);

} // namespace cvgui
