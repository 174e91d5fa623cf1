// The WAVE header for a word and sizes: one writer for every route (a file's
// header finished after its frames, a pipe's written before them, the plain
// header of FLAC to WAVE). A copied header keeps the source's chunks byte for
// byte; only the fields a new word or new sizes change are rewritten.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "format/container.h"

// The largest data chunk a plain WAVE file holds, whole frames of 24 bits.
inline constexpr std::uint64_t MOST_WAVE_DATA = 0xFFFFFFFFull - 36 - 5;

// The RIFF size that holds a data chunk of `dataAfter` bytes where `riff`
// held one of `dataBefore`: it moves by what the data moved. One smaller
// than the data it held (a damaged header) stays as it is. False where it
// does not fit 64 bits.
bool riffSizeFor(std::uint64_t riff, std::uint64_t dataBefore, std::uint64_t dataAfter, std::uint64_t& resized);

// `header` (`size` bytes from the header's first byte, as copied from the
// source `data` was read from) rewritten in place for a word of `outBytes`:
// the format record's byte rate, block align and bits (and the extensible
// format's valid bits), the data size, the RIFF size and RF64's ds64 sizes.
// `frameBytes` (the source bytes the frames took) sizes a RIFF size whose
// data size was streamed; -1 when not known yet, and that RIFF size stays.
// Sizes a streaming writer left at 0 or 0xFFFFFFFF stay so. Fields past
// `size` are left out. False where a size in the new word does not fit its
// field (written, it would wrap).
bool waveHeaderForWord(std::uint8_t* header, std::size_t size, const SampleData& data, int outBytes,
                       long long frameBytes);
// Whether the sizes the header declares, in a word of `outBytes`, fit their
// fields.
bool headerFitsWord(const SampleData& data, int outBytes);

// The plain 44-byte header of 16- or 24-bit stereo PCM holding `frames`
// (RIFF size, WAVE, a 16-byte fmt chunk, the data chunk's header); `frames`
// at most MOST_WAVE_DATA's worth.
std::string plainWaveHeader(std::uint32_t rate, int bytes, std::uint64_t frames);

// The header `held` (as copied from the source) written again at `origin`
// in descriptor `fd` for `outBytes`, once the frames took `frameBytes`.
// A failed write (EOVERFLOW where a size does not fit) is the failure.
Failure finishWaveHeader(int fd, long long origin, const HeldBytes& held, const SampleData& data, int outBytes,
                         long long frameBytes);
// A header held in memory (HeldBytes) written to the destination; with
// `mend`, written for `outBytes` first, for a destination that cannot seek
// back to it (a pipe): its sizes are then those the header declares. A
// failure has its errno in `files.systemError` too.
Failure writeHeldHeader(HeldBytes& held, RunFiles& files, const SampleData& data, int outBytes, bool mend);
