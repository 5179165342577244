/*
 * Reduces a received name to its last component, replaces control characters and falls back to a
 * name made from the id when nothing usable remains. Length and location are checked by separate
 * functions, so a caller has to combine them with the cleaning.
 */
#include "home/letter_actions/file_names.h"

#include <QDir>
#include <QFileInfo>

namespace cvgui {
namespace {

QString lastComponent(const QString& name)
{
    // The later separator wins: "a/b\c.txt" has them at 1 and 3, so the result starts at 4 and is
    // "c.txt". A name ending in a separator gives an empty string.
    const qsizetype cut = std::max(name.lastIndexOf(QLatin1Char('/')), name.lastIndexOf(QLatin1Char('\\')));
    return cut < 0 ? name : name.mid(cut + 1);
}

QString withoutControls(QString name)
{
    for (QChar& c : name) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7F || c.category() == QChar::Other_Control) c = QLatin1Char('_');
    }
    return name;
}

} // namespace

QString cleanAttachmentName(const QString& name, quint32 attachmentId)
{
    const QString cleaned = withoutControls(lastComponent(name));
    if (cleaned.isEmpty() || cleaned == QLatin1String(".") || cleaned == QLatin1String("..")) {
        return QStringLiteral("attachment_%1").arg(attachmentId);
    }
    return cleaned;
}

bool isFileNameTooLong(const QString& name)
{
    // Bytes are counted, not characters: 128 Cyrillic letters take 256 bytes and are already too
    // long.
    return name.toUtf8().size() >= 256;
}

std::optional<QString> pathInsideFolder(const QString& folder, const QString& name)
{
    if (folder.isEmpty() || name.isEmpty()) return std::nullopt;
    const QString base = QDir::cleanPath(QDir(folder).absolutePath());
    const QString path = QDir::cleanPath(base + QLatin1Char('/') + name);
    // With the name "../x" the cleaned path lies in the parent folder, so the first comparison
    // rejects it.
    if (QFileInfo(path).absolutePath() != base || QFileInfo(path).fileName() != name) return std::nullopt;
    return path;
}

QString letterPdfFileName(const QString& regNumber, quint32 letterId)
{
    QString reg = regNumber;
    // Done before the control characters are replaced, otherwise a tab would become "_" instead of
    // a space.
    reg.replace(QLatin1Char('\t'), QLatin1Char(' '));
    const QString name = QStringLiteral("letter_") + withoutControls(lastComponent(reg)) + QStringLiteral(".pdf");
    if (isFileNameTooLong(name)) return QStringLiteral("letter_%1.pdf").arg(letterId);
    return name;
}

} // namespace cvgui
