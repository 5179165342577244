/*
 * Converts text between Windows-1251 and UTF-8 in three ranges: ASCII maps to itself, the main
 * Cyrillic block is shifted by a constant, and the bytes between them go through a table. The
 * reverse map is built from that same table, so the two directions cannot disagree. Input is cut
 * at its first NUL before either conversion. The encoder has no error result: when it gives up, it
 * drops its partial output and returns the cut input, so a caller cannot tell from the return
 * value alone that conversion failed.
 */
#include "core/cp1251.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <unordered_map>

namespace cv {
namespace {

// Code points of the bytes 0x80..0xBF; 0 marks the undefined 0x98.
constexpr char32_t kUpperHalf[64] = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021, // 80
    0x20AC, 0x2030, 0x0409, 0x2039, 0x040A, 0x040C, 0x040B, 0x040F, // 88
    0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, // 90
    0x0000, 0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F, // 98
    0x00A0, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6, 0x00A7, // A0
    0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407, // A8
    0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6, 0x00B7, // B0
    0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457, // B8
};

constexpr char32_t kCyrillicFirst = 0x0410; // А, byte 0xC0
constexpr char32_t kCyrillicLast = 0x044F;  // я, byte 0xFF
// Distance between code point and byte: 0x0410 - 0x350 = 0xC0 and 0x044F - 0x350 = 0xFF, so the
// whole block fits in one byte.
constexpr char32_t kCyrillicOffset = 0x350;

// The result is a view into the caller's characters, not a copy, and is valid only as long as they
// are.
std::string_view UpToNul(std::string_view text)
{
    const size_t nul = text.find('\0');
    return nul == std::string_view::npos ? text : text.substr(0, nul);
}

// Writes one to three bytes, which covers code points up to U+FFFF; the code page needs no more.
// For example, 0x0410 becomes D0 90 and 0x20AC becomes E2 82 AC.
void AppendUtf8(std::string& out, char32_t cp)
{
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::unordered_map<char32_t, unsigned char> BuildCp1251ReverseMap()
{
    std::unordered_map<char32_t, unsigned char> map;
    for (unsigned i = 0; i < 64; ++i) {
        // Without the zero test, U+0000 would be entered as the character for byte 0x98.
        if (kUpperHalf[i] != 0) map.emplace(kUpperHalf[i], static_cast<unsigned char>(0x80 + i));
    }
    return map;
}

const std::unordered_map<char32_t, unsigned char>& ReverseMap()
{
    // Built on the first call; initialisation of a local static is thread-safe, and later calls
    // only read it.
    static const auto map = BuildCp1251ReverseMap();
    return map;
}

} // namespace

std::string Cp1251ToUtf8(std::string_view text)
{
    // Each byte's UTF-8 form, worked out once; a body is converted chunk by chunk, and sizing the
    // result exactly keeps a large chunk from being allocated three times over.
    struct Encoded {
        char bytes[3];
        unsigned char size;
    };
    static const auto kTable = [] {
        // Zero-initialised, so the entry skipped for 0x98 keeps size 0 and adds nothing to the
        // output.
        std::array<Encoded, 256> table{};
        for (unsigned byte = 0; byte < 256; ++byte) {
            char32_t cp = byte;
            if (byte >= 0xC0) {
                cp = kCyrillicFirst + (byte - 0xC0);
            } else if (byte >= 0x80) {
                cp = kUpperHalf[byte - 0x80];
                if (cp == 0) {
                    continue;
                }
            }
            std::string utf8;
            AppendUtf8(utf8, cp);
            Encoded& entry = table[byte];
            entry.size = static_cast<unsigned char>(utf8.size());
            std::copy(utf8.begin(), utf8.end(), entry.bytes);
        }
        return table;
    }();
    text = UpToNul(text);
    size_t size = 0;
    // The cast matters in both loops: char may be signed, and a byte such as 0xC0 would then
    // become a negative index.
    for (const char ch : text) {
        size += kTable[static_cast<unsigned char>(ch)].size;
    }
    std::string out(size, '\0');
    char* at = out.data();
    // Must walk the same text and table as the sizing loop, since the writes through the pointer
    // are not bounds-checked.
    for (const char ch : text) {
        const Encoded& entry = kTable[static_cast<unsigned char>(ch)];
        for (unsigned i = 0; i < entry.size; ++i) {
            *at++ = entry.bytes[i];
        }
    }
    return out;
}

std::string Utf8ToCp1251(std::string_view text, bool strict)
{
    text = UpToNul(text);
    const auto& reverse = ReverseMap();
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        if (lead < 0x80) {
            out.push_back(static_cast<char>(lead));
            ++i;
            continue;
        }
        size_t continuation = 0;
        char32_t cp = 0;
        // The high bits of the lead byte give the number of continuation bytes, and the mask keeps
        // its payload bits. A stray continuation byte (0x80 to 0xBF) or a lead from 0xF8 up
        // matches no case and ends the conversion.
        if ((lead & 0xE0) == 0xC0) {
            continuation = 1;
            cp = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            continuation = 2;
            cp = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            continuation = 3;
            cp = lead & 0x07;
        } else {
            return std::string(text);
        }
        // The sum is the index of the sequence's last byte. A lone D0 at the end of the text gives
        // 0 + 1 >= 1 for a one-byte input, so the loop below never reads past the end.
        if (i + continuation >= text.size()) {
            return std::string(text);
        }
        for (size_t k = 1; k <= continuation; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return std::string(text);
            // Each continuation byte adds six bits: D0 90 gives (0x10 << 6) | 0x10 = 0x0410.
            cp = (cp << 6) | (next & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are malformed too.
        constexpr char32_t kShortest[4] = {0, 0x80, 0x800, 0x10000};
        // The table is indexed by continuation count, 1 to 3 here. C0 80 decodes to 0, below the
        // 0x80 minimum for two bytes, and is refused.
        if (cp < kShortest[continuation] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
            return std::string(text);
        }
        i += continuation + 1;

        if (cp >= kCyrillicFirst && cp <= kCyrillicLast) {
            out.push_back(static_cast<char>(cp - kCyrillicOffset));
        } else if (auto it = reverse.find(cp); it != reverse.end()) {
            out.push_back(static_cast<char>(it->second));
        } else if (strict) {
            return std::string(text);
        } else {
            // One pair of marks per character, however many bytes it took.
            out += "??";
        }
    }
    return out;
}

} // namespace cv
