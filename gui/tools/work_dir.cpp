/*
 * Picks the directory for the GUI's files by trying the service's choice, then a shared name, then
 * one with the user id, such as "/tmp/corvane-1000".
 */
#include "tools/work_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include "tools/log.h"

namespace cvgui {
namespace {

// A directory only we can enter, never reached through a link.
bool PrivateDirectory(const QString& path)
{
    const QByteArray native = path.toLocal8Bit();
    ::mkdir(native.constData(), 0700);
    struct stat info {};
    // The result of mkdir is not needed: whether the directory is new or old, this look at the
    // entry itself, not at a link's target, decides.
    if (::lstat(native.constData(), &info) != 0) return false;
    // The mask 07777 includes the setuid, setgid and sticky bits, so mode 01700 is refused too.
    return S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 07777) == 0700;
}

} // namespace

QString chooseWorkDirectory(const QString& fromService, const QString& base)
{
    if (!fromService.isEmpty()) return fromService;
    const QString shared = base + QStringLiteral("/corvane");
    if (PrivateDirectory(shared)) return shared;
    const QString own = shared + QLatin1Char('-') + QString::number(::geteuid());
    if (PrivateDirectory(own)) return own;
    Log::getByClassName(QStringLiteral("WorkDir"))
        .error(QStringLiteral("No safe work directory: neither ") + shared + QStringLiteral(" nor ") + own);
    return QString();
}

} // namespace cvgui
