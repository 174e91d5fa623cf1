// RIFF basics: chunk tags as 32-bit little-endian integers of their four
// characters, and little-endian numbers assembled from bytes.
#pragma once

#include <cstdint>

constexpr std::uint32_t chunkTag(char a, char b, char c, char d) {
    return std::uint32_t(std::uint8_t(a)) | std::uint32_t(std::uint8_t(b)) << 8 |
           std::uint32_t(std::uint8_t(c)) << 16 | std::uint32_t(std::uint8_t(d)) << 24;
}
inline constexpr std::uint32_t TAG_RIFF = chunkTag('R', 'I', 'F', 'F');
inline constexpr std::uint32_t TAG_WAVE = chunkTag('W', 'A', 'V', 'E');
inline constexpr std::uint32_t TAG_FMT = chunkTag('f', 'm', 't', ' ');
inline constexpr std::uint32_t TAG_DATA = chunkTag('d', 'a', 't', 'a');

// The bytes are widened before the shift: a plain byte of 0x80 or more, promoted to int, would
// reach the sign bit at << 24.
inline std::uint32_t readLe32(const std::uint8_t* b) {
    return std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 | std::uint32_t(b[2]) << 16 |
           std::uint32_t(b[3]) << 24;
}

// The two bytes are joined unsigned, then taken as two's complement: 00 80 gives -32768, FF FF
// gives -1.
inline std::int16_t readLe16(const std::uint8_t* b) {
    return static_cast<std::int16_t>(std::uint16_t(b[0] | b[1] << 8));
}

// Goes through the unsigned bits, the reverse of readLe16: -2 is stored as FE FF.
inline void putLe16(std::uint8_t* b, std::int16_t value) {
    std::uint16_t bits = static_cast<std::uint16_t>(value);
    b[0] = std::uint8_t(bits);
    b[1] = std::uint8_t(bits >> 8);
}
