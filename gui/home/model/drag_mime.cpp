/*
 * Packs dragged letters or a dragged folder into a QMimeData and reads them back. Writer and
 * reader must keep the same field order and the same 32-bit width, as the stream carries no field
 * names. The letters format is folder id, folder type, count, then the ids.
 */
#include "home/model/drag_mime.h"

#include <QDataStream>
#include <QIODevice>

namespace cvgui {
namespace {

constexpr qint32 kMaxDraggedLetters = 1'000'000;

} // namespace

std::unique_ptr<QMimeData> lettersMimeData(const DraggedLetters& letters)
{
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    // Three letters make six numbers, 24 bytes in all.
    out << qint32(letters.sourceFolderId) << qint32(letters.sourceFolderType) << qint32(letters.letterIds.size());
    for (int id : letters.letterIds) out << qint32(id);
    auto data = std::make_unique<QMimeData>();
    data->setData(kLettersMimeType, bytes);
    return data;
}

std::unique_ptr<QMimeData> folderMimeData(const DraggedFolder& folder)
{
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    out << qint32(folder.folderId) << qint32(folder.folderType);
    auto data = std::make_unique<QMimeData>();
    data->setData(kFolderMimeType, bytes);
    return data;
}

std::optional<DraggedLetters> draggedLetters(const QMimeData* data)
{
    if (!data || !data->hasFormat(kLettersMimeType)) return std::nullopt;
    QDataStream in(data->data(kLettersMimeType));
    qint32 folderId = 0, folderType = 0, count = 0;
    in >> folderId >> folderType >> count;
    // The count is checked before the loop trusts it; zero passes and gives an empty list.
    if (in.status() != QDataStream::Ok || count < 0 || count > kMaxDraggedLetters) return std::nullopt;
    DraggedLetters letters{{}, folderId, folderType};
    for (qint32 i = 0; i < count; ++i) {
        qint32 id = 0;
        in >> id;
        // A count of 5 followed by only 3 ids fails at the fourth read, and the partial list is
        // dropped.
        if (in.status() != QDataStream::Ok) return std::nullopt;
        letters.letterIds.append(id);
    }
    return letters;
}

std::optional<DraggedFolder> draggedFolder(const QMimeData* data)
{
    if (!data || !data->hasFormat(kFolderMimeType)) return std::nullopt;
    QDataStream in(data->data(kFolderMimeType));
    qint32 folderId = 0, folderType = 0;
    in >> folderId >> folderType;
    if (in.status() != QDataStream::Ok) return std::nullopt;
    return DraggedFolder{folderId, folderType};
}

} // namespace cvgui
