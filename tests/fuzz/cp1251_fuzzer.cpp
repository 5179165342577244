// Windows-1251 conversion of texts that come from the VPN library and from old
// databases: any bytes in either direction.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/cp1251.h"
#include "fuzz_util.h"

namespace {

using cv::fuzz::Fail;

bool IsValidUtf8(std::string_view s)
{
    size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        size_t n = 0;
        char32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            n = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            n = 2;
            cp = c & 0x0F;
        } else {
            return false; // the code page has nothing beyond the BMP
        }
        if (i + n >= s.size()) return false;
        for (size_t k = 1; k <= n; ++k) {
            const auto next = static_cast<unsigned char>(s[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (next & 0x3F);
        }
        if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += n + 1;
    }
    return true;
}

// The text as the code page keeps it: up to the first NUL, without the
// undefined byte.
std::string Kept(std::string_view text)
{
    std::string out;
    for (const char c : text) {
        if (c == '\0') break;
        if (static_cast<unsigned char>(c) != 0x98) out.push_back(c);
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    // Any bytes as Windows-1251: valid UTF-8 that converts back exactly.
    const std::string utf8 = cv::Cp1251ToUtf8(input);
    if (!IsValidUtf8(utf8)) Fail("Cp1251ToUtf8 gave malformed UTF-8");
    if (cv::Utf8ToCp1251(utf8, true) != Kept(input)) Fail("Cp1251ToUtf8 does not convert back (strict)");
    if (cv::Utf8ToCp1251(utf8, false) != Kept(input)) Fail("Cp1251ToUtf8 does not convert back");

    // Any bytes as UTF-8: strict mode gives either the input back or a text
    // that converts back to the input.
    const std::string upToNul(input.substr(0, input.find('\0')));
    const std::string strict = cv::Utf8ToCp1251(input, true);
    if (strict != upToNul && cv::Cp1251ToUtf8(strict) != upToNul) Fail("Utf8ToCp1251 (strict) lost characters");
    const std::string lenient = cv::Utf8ToCp1251(input, false);
    if (lenient.size() > 2 * upToNul.size()) Fail("Utf8ToCp1251 output too long");
    if (strict != upToNul && lenient != strict) Fail("Utf8ToCp1251 modes differ on a convertible text");
    return 0;
}
