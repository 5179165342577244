// The first page, decided once at start-up from the service's state.
#pragma once

#include "home/model/route.h"

namespace cvgui {

namespace start_texts {
inline const QString migrationEmergency =
    QStringLiteral("При переносе писем произошла критическая ошибка. Чтобы продолжить пользоваться Corvane "
                   "обратитесь к администратору сети Telvor.");
inline const QString encryptionResume =
    QStringLiteral("При переносе базы данных произошла ошибка шифрования. Чтобы продолжить пользоваться Corvane "
                   "необходимо завершить процесс шифрования писем.");
} // namespace start_texts

// Stops the service, then starts the close sequence.
RouteAction closeAppAction();

// The first test that holds decides: keys absent, a migration running, a
// mass encryption running, a mass decryption running, then the migration
// state (with the mandatory encryption when no migration can be made).
RouteOptions decideStartRoute();

} // namespace cvgui
