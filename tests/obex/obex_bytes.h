// OBEX bytes as a peer writes them, for the tests of both managers that
// speak OBEX: headers and packets with their big-endian lengths.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace obexbytes {

using Bytes = std::vector<uint8_t>;

inline Bytes u16(uint16_t v)
{
    return {(uint8_t)(v >> 8), (uint8_t)v};
}

inline Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// With the two-byte NUL.
inline Bytes ucs2(const std::string &ascii)
{
    Bytes out;
    for (char c : ascii) {
        out.push_back(0);
        out.push_back((uint8_t)c);
    }
    out.push_back(0);
    out.push_back(0);
    return out;
}

inline Bytes header(uint8_t id, const Bytes &value)
{
    return cat({{id}, u16((uint16_t)(value.size() + 3)), value});
}

inline Bytes packet(uint8_t opcode, const Bytes &rest)
{
    return cat({{opcode}, u16((uint16_t)(rest.size() + 3)), rest});
}

} // namespace obexbytes
