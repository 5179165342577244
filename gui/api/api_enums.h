// The GUI's own enumerations around the service, and lookups of the
// schema's enumerations by number and name.
#pragma once

#include <google/protobuf/generated_enum_reflection.h>

#include <QString>

#include <optional>

namespace cvgui {

enum class DbMigrationRunState { CanBePerformed, CanNotBePerformed, Emergency };

// Chooses the texts of mass encryption and decryption; never sent.
enum class EncryptionActionType { Encryption, Decryption };

// The service's log level: the number is what setLogLevel sends.
enum class CoreLogLevel : int {
    LL_ERROR = 0,
    LL_WARNING = 1,
    LL_INFO = 2,
    LL_DEBUG = 3,
    LL_VERBOSE = 4,
    LL_DEEP = 5,
    LL_DETAIL = 6,
};

// The state of the mandatory mass encryption, stored in
// "encryption.mandatory_state".
enum class MandatoryEncryptionState : int { NotComplete = 1, Complete = 2 };

// The service level for a GUI log level (0 verbose .. 6 nothing).
CoreLogLevel mappingLogLevel(int guiLevel);

// The member of a schema enumeration with that number, or nothing.
template <typename E>
std::optional<E> enumValueOf(int number)
{
    const auto* value = google::protobuf::GetEnumDescriptor<E>()->FindValueByNumber(number);
    if (value == nullptr) return std::nullopt;
    return static_cast<E>(value->number());
}

// The member's name as the schema spells it (the first name of a number).
template <typename E>
QString enumName(E member)
{
    const auto* value = google::protobuf::GetEnumDescriptor<E>()->FindValueByNumber(static_cast<int>(member));
    return value != nullptr ? QString::fromStdString(value->name()) : QString::number(static_cast<int>(member));
}

} // namespace cvgui
