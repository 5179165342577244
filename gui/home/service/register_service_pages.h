// Registers the service page with the home page and the encryption pages
// with the routes.
#pragma once

#include <QString>

#include <optional>

#include "home/model/route.h"

namespace cvgui {

void registerServicePages();

// A route option of the stated kind; nothing when it is absent or of another kind.
std::optional<QString> textOption(const RouteOptions& options, const QString& key);
std::optional<InitialEncryptionRunState> runStateOption(const RouteOptions& options);

} // namespace cvgui
