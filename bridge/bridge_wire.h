#pragma once

// The few messages the bridge itself reads or writes (health check, event
// subscription, events) are tiny; their wire form is handled here instead of
// compiling a schema into a library that shares the GUI's process.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane_bridge::wire {

inline void PutVarint(std::string& out, std::uint64_t value)
{
    while (value >= 0x80) {
        out.push_back(static_cast<char>((value & 0x7F) | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<char>(value));
}

// A field of wire type 0 (varint); default values are not written.
inline void PutVarintField(std::string& out, std::uint32_t field, std::uint64_t value)
{
    if (value == 0) return;
    PutVarint(out, static_cast<std::uint64_t>(field) << 3);
    PutVarint(out, value);
}

inline std::optional<std::uint64_t> GetVarint(std::string_view& in)
{
    std::uint64_t value = 0;
    for (int shift = 0; shift < 64; shift += 7) {
        if (in.empty()) return std::nullopt;
        const auto byte = static_cast<std::uint8_t>(in.front());
        in.remove_prefix(1);
        value |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
        if ((byte & 0x80) == 0) return value;
    }
    return std::nullopt;
}

// Reads the varint fields of a message, skipping fields of other wire types.
// Calls on_field(number, value) for each varint field; false when malformed.
template <typename OnField>
bool ReadVarintFields(std::string_view in, OnField on_field)
{
    while (!in.empty()) {
        auto key = GetVarint(in);
        if (!key) return false;
        const auto field = static_cast<std::uint32_t>(*key >> 3);
        if (field == 0) return false;
        switch (*key & 7) {
            case 0: {
                auto value = GetVarint(in);
                if (!value) return false;
                on_field(field, *value);
                break;
            }
            case 1:
                if (in.size() < 8) return false;
                in.remove_prefix(8);
                break;
            case 2: {
                auto length = GetVarint(in);
                if (!length || *length > in.size()) return false;
                in.remove_prefix(static_cast<std::size_t>(*length));
                break;
            }
            case 5:
                if (in.size() < 4) return false;
                in.remove_prefix(4);
                break;
            default: return false;
        }
    }
    return true;
}

} // namespace corvane_bridge::wire
