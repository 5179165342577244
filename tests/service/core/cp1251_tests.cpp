/*
 * Checks the Windows-1251 and UTF-8 converters in both directions. Single bytes are compared with
 * iconv as an outside reference, then the whole code page goes through a round trip, and two
 * tables pin down the edge cases: NUL, the unassigned byte, unmapped characters in strict and
 * lenient mode, and malformed UTF-8.
 */
#include <gtest/gtest.h>
#include <iconv.h>

#include <string>

#include "core/cp1251.h"

namespace cv {
namespace {

using namespace std::string_literals;

// The C library's converter serves as an independent reference for the code page.
std::string IconvCp1251ToUtf8(const std::string& in)
{
    // iconv_open takes the target encoding first and the source second.
    iconv_t cd = ::iconv_open("UTF-8", "CP1251");
    if (cd == reinterpret_cast<iconv_t>(-1)) return "<no iconv>";
    std::string input = in;
    // Four bytes per input byte is more than any character of the page needs, so iconv cannot stop
    // for lack of room.
    std::string out(in.size() * 4 + 4, '\0');
    char* src = input.data();
    size_t src_left = input.size();
    char* dst = out.data();
    size_t dst_left = out.size();
    const size_t rc = ::iconv(cd, &src, &src_left, &dst, &dst_left);
    ::iconv_close(cd);
    if (rc == static_cast<size_t>(-1)) return "<invalid>";
    // iconv lowers dst_left by what it wrote, so the difference is the length of the result.
    out.resize(out.size() - dst_left);
    return out;
}

TEST(Cp1251, EveryUpperByteMatchesTheReferenceCodePage)
{
    for (int byte = 0x80; byte <= 0xFF; ++byte) {
        // 0x98 has no character in the code page, and Cp1251ToUtf8 drops it, so there is nothing
        // to compare.
        if (byte == 0x98) continue;
        const std::string one(1, static_cast<char>(byte));
        const std::string utf8 = Cp1251ToUtf8(one);
        EXPECT_EQ(utf8, IconvCp1251ToUtf8(one)) << std::hex << byte;
        EXPECT_EQ(Utf8ToCp1251(utf8, true), one) << std::hex << byte;
    }
}

TEST(Cp1251, AllBytesSurviveARoundTrip)
{
    std::string all;
    // Starts at 1 because conversion ends at the first NUL, which would cut off all the bytes
    // after it.
    for (int byte = 1; byte <= 0xFF; ++byte) {
        if (byte != 0x98) all.push_back(static_cast<char>(byte));
    }
    const std::string utf8 = Cp1251ToUtf8(all);
    EXPECT_LE(utf8.size(), all.size() * 3);
    EXPECT_EQ(Utf8ToCp1251(utf8), all);
}

TEST(Cp1251, ToUtf8Cases)
{
    struct Case {
        std::string cp1251;
        std::string utf8;
    };
    const Case cases[] = {
        {"", ""},
        {"plain ASCII 123 ~", "plain ASCII 123 ~"},
        {"\xCF\xF0\xE8\xE2\xE5\xF2", "Привет"},
        {"\xA8\xB8\xB9\x88", "Ёё№€"},
        {"\x85\x86\x99", "…†™"},
        {"a\x98"
         "b",
         "ab"},
        {"\x98", ""},
        {"\xC0\xFF", "Ая"},
        {"before\0after"s, "before"},
    };
    for (const auto& c : cases) EXPECT_EQ(Cp1251ToUtf8(c.cp1251), c.utf8) << c.utf8;
}

TEST(Cp1251, FromUtf8Cases)
{
    struct Case {
        const char* what;
        std::string utf8;
        bool strict;
        std::string cp1251;
    };
    const Case cases[] = {
        {"empty", "", false, ""},
        {"ascii", "plain ASCII 123 ~", true, "plain ASCII 123 ~"},
        {"cyrillic word", "Привет", false, "\xCF\xF0\xE8\xE2\xE5\xF2"},
        {"mapped symbols", "Ёё№€", true, "\xA8\xB8\xB9\x88"},
        {"alphabet ends", "АяA", true,
         "\xC0\xFF"
         "A"},
        {"unmapped, lenient", "中文", false, "????"},
        {"unmapped, strict", "中文", true, "中文"},
        {"unmapped among mapped", "A€Б😀z", false, "A\x88\xC1??z"},
        {"latin-1 outside the page", "é", false, "??"},
        {"cut sequence at end", "Пр\xC3", false, "Пр\xC3"},
        {"cut three-byte sequence", "ab\xE2\x82", false, "ab\xE2\x82"},
        {"lone continuation byte",
         "a\x80"
         "b",
         false,
         "a\x80"
         "b"},
        {"invalid lead byte", "Я\xF8\x80\x80\x80", false, "Я\xF8\x80\x80\x80"},
        {"bad continuation",
         "Я\xD0"
         "A",
         false,
         "Я\xD0"
         "A"},
        {"stops at NUL", "Пр\0ивет"s, false, "\xCF\xF0"},
        {"invalid before NUL only", "\xC3\0tail"s, false, "\xC3"},
        {"overlong Cyrillic letter", "\xE0\x90\x90\x01\0\x04[\xC3"s, true, "\xE0\x90\x90\x01"},
        {"overlong slash",
         "a\xC0\xAF"
         "b",
         false,
         "a\xC0\xAF"
         "b"},
        {"overlong four-byte form", "\xF0\x80\x90\x90", false, "\xF0\x80\x90\x90"},
        {"surrogate half", "\xED\xA0\x80", false, "\xED\xA0\x80"},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", false, "\xF4\x90\x80\x80"},
    };
    for (const auto& c : cases) EXPECT_EQ(Utf8ToCp1251(c.utf8, c.strict), c.cp1251) << c.what;
}

} // namespace
} // namespace cv
