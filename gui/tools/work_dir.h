// Where the GUI keeps its log and preferences when the service names no
// work directory.
#pragma once

#include <QString>

namespace cvgui {

// The service's directory when it gave one; otherwise "<base>/corvane", used
// only when it is (or is created as) a directory of ours with mode 0700 and
// not a link, else "<base>/corvane-<uid>" under the same checks. Empty when
// neither qualifies.
QString chooseWorkDirectory(const QString& fromService, const QString& base = QStringLiteral("/tmp"));

} // namespace cvgui
