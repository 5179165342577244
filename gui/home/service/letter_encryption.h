// Encrypting or decrypting one stored letter, for the letter actions.
#pragma once

#include <QtGlobal>

namespace cvgui {

// The service's answer; a failure is logged at debug level.
bool encryptLetter(quint32 letterId);
bool decryptLetter(quint32 letterId);

} // namespace cvgui
