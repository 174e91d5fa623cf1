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
inline constexpr std::uint32_t TAG_RF64 = chunkTag('R', 'F', '6', '4');
inline constexpr std::uint32_t TAG_BW64 = chunkTag('B', 'W', '6', '4');
inline constexpr std::uint32_t TAG_DS64 = chunkTag('d', 's', '6', '4');

inline constexpr std::uint16_t FORMAT_PCM = 1;
inline constexpr std::uint16_t FORMAT_EXTENSIBLE = 0xFFFE;

inline std::uint32_t readLe32(const std::uint8_t* b) {
    return std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 | std::uint32_t(b[2]) << 16 |
           std::uint32_t(b[3]) << 24;
}

inline std::uint64_t readLe64(const std::uint8_t* b) {
    return std::uint64_t(readLe32(b)) | std::uint64_t(readLe32(b + 4)) << 32;
}

inline std::int16_t readLe16(const std::uint8_t* b) {
    return static_cast<std::int16_t>(std::uint16_t(b[0] | b[1] << 8));
}

inline void putLe32(std::uint8_t* b, std::uint32_t value) {
    for (int i = 0; i < 4; ++i)
        b[i] = std::uint8_t(value >> (8 * i));
}

inline void putLe64(std::uint8_t* b, std::uint64_t value) {
    putLe32(b, std::uint32_t(value));
    putLe32(b + 4, std::uint32_t(value >> 32));
}

inline void putLe16(std::uint8_t* b, std::int16_t value) {
    std::uint16_t bits = static_cast<std::uint16_t>(value);
    b[0] = std::uint8_t(bits);
    b[1] = std::uint8_t(bits >> 8);
}
