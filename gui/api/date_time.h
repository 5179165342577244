// Times of the service: whole seconds since the epoch, UTC.
#pragma once

#include <QDateTime>

namespace cvgui {

// The local date-time of those seconds; 0 gives the epoch.
inline QDateTime localDateTime(quint32 secondsSinceEpoch)
{
    return QDateTime::fromSecsSinceEpoch(static_cast<qint64>(secondsSinceEpoch), Qt::LocalTime);
}

} // namespace cvgui
