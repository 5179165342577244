// What a drag of letters or of a folder carries between the letters list and
// the sidebar: our own MIME types, so nothing from outside is taken for them.
#pragma once

#include <QList>
#include <QMimeData>
#include <QString>

#include <memory>
#include <optional>

namespace cvgui {

inline const QString kLettersMimeType = QStringLiteral("application/x-telvorcorvane-letters");
inline const QString kFolderMimeType = QStringLiteral("application/x-telvorcorvane-folder");

// Letter ids and the folder they come from.
struct DraggedLetters {
    QList<int> letterIds;
    int sourceFolderId = 0;
    int sourceFolderType = 0;
};

struct DraggedFolder {
    int folderId = 0;
    int folderType = 0;
};

std::unique_ptr<QMimeData> lettersMimeData(const DraggedLetters& letters);
std::unique_ptr<QMimeData> folderMimeData(const DraggedFolder& folder);
// Nothing for data of another type or that does not parse.
std::optional<DraggedLetters> draggedLetters(const QMimeData* data);
std::optional<DraggedFolder> draggedFolder(const QMimeData* data);

} // namespace cvgui
