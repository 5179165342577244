#pragma once

#include <string>
#include <string_view>

namespace cv {

// Windows-1251 text (as the VPN library's mail table uses it) to UTF-8. The
// undefined byte 0x98 is dropped. Reads the input up to its first NUL byte.
std::string Cp1251ToUtf8(std::string_view text);

// UTF-8 to Windows-1251. Malformed UTF-8 gives the input back unchanged; a
// character outside the code page gives the input back in strict mode and "??"
// otherwise. Reads the input up to its first NUL byte.
std::string Utf8ToCp1251(std::string_view text, bool strict = false);

} // namespace cv
