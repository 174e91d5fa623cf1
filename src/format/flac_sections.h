// A FLAC stream encoded on several cores: the frames are cut into sections
// of whole blocks, each section encoded by an encoder of its own with the
// same settings, and the frames handed out in stream order with their frame
// numbers (and so their CRC-8 and CRC-16) rewritten as one encoder numbers
// them. At a fixed block size and without loose mid-side stereo (which
// carries state from frame to frame) the frames are then byte for byte a
// single encoder's: that libFLAC keeps no other state across frames at the
// settings used is what tests/flac_parallel_test.cpp checks. STREAMINFO's
// MD5 signature is computed here, over the frames in order, on a thread of
// its own.
#pragma once

#include "fault.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

struct FlacSectionSettings {
    unsigned sampleRate = 0;
    int bytes = 2;               // 2 or 3: 16- or 24-bit stereo
    unsigned blockSize = 0;      // the single encoder's, as it reports it
    bool subset = true;          // the single encoder's streamable-subset setting
    unsigned compressionLevel = 5;
    unsigned encoders = 2;       // sections encoded at once
};

// Each frame in stream order: its bytes and samples. False stops the encode.
using FlacFrameOut = std::function<bool(const std::uint8_t* frame, std::size_t bytes, unsigned samples)>;
// Runs a task on a thread of its own (the caller's pool); the sections wait
// for their tasks' end themselves.
using FlacSpawn = std::function<void(std::function<void()>)>;

struct FlacSections;

// Null when out of memory.
FlacSections* openFlacSections(const FlacSectionSettings& settings, FlacFrameOut out, const FlacSpawn& spawn);
// `count` frames of interleaved little-endian samples, as the single
// encoder's writer takes them. False when a frame could not be handed out
// or encoded (finishFlacSections says which).
bool addFlacSections(FlacSections& sections, const std::uint8_t* frames, std::size_t count);
// Encodes what is left and hands out every frame; `md5` gets the stream's
// MD5 signature. A frame output that refused is a failed write of the
// destination (its errno is the output's to keep).
Failure finishFlacSections(FlacSections& sections, std::uint8_t md5[16]);
// Why a call above returned false.
Failure flacSectionsFailure(const FlacSections& sections);
// Stops the encoders (waiting for them) and frees everything.
void closeFlacSections(FlacSections* sections);
