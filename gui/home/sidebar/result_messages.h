// The Russian message of each result of the folder and move operations;
// success, and a value we do not know, have none.
#pragma once

#include <QString>

#include <optional>

#include "letter.pb.h"
#include "mail_folder.pb.h"

namespace cvgui {

std::optional<QString> resultMessage(corvane_api::CreateItemResult result);
std::optional<QString> resultMessage(corvane_api::RenameItemResult result);
std::optional<QString> resultMessage(corvane_api::ClearItemResult result);
std::optional<QString> resultMessage(corvane_api::RemoveItemResult result);
std::optional<QString> resultMessage(corvane_api::MoveItemResult result);
std::optional<QString> resultMessage(corvane_api::MoveSideBarItemResult result);

} // namespace cvgui
