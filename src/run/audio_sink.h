// Where a conversion's frames go a chunk at a time, whatever the
// destination's format: a WAVE stream written in order (its header the
// source's, copied on the way, or a plain one for FLAC's frames), or a FLAC
// encoder. Failures come back as a record for the form's reporter.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fault.h"
#include "format/flac_file.h"
#include "run/audio_source.h"
#include "sys/safe_write.h"

struct AudioSink {
    AudioFormat format = AudioFormat::wave;
    TempFile temp;
    FlacWriter flac;
    RunFiles files{nullptr, nullptr, 0};
    int bytes = 2;  // per sample
};

// What a FLAC destination carries over from a FLAC source: its metadata
// blocks (which must outlive the sink), its fixed block size (0: none) and
// an ID3v2 tag ahead of its stream.
struct FlacCarried {
    std::vector<FLAC__StreamMetadata*> blocks;
    unsigned blockSize = 0;
    std::string id3;
};

// The encoder opened on the destination; `claimed`: the length its header
// claims where it cannot be written again (0: unknown).
Failure startFlacSink(AudioSink& out, std::uint32_t rate, std::uint64_t claimed, const FlacCarried& carried);
// A plain header for `frames` frames from a FLAC stream.
Failure startPlainWave(AudioSink& out, std::uint32_t rate, std::uint64_t frames);

// `count` frames of the sink's word.
bool writeAudioFrames(AudioSink& out, const std::uint8_t* frames, std::size_t count);
// What a failed write was.
Failure writeFailure(const AudioSink& out);

Failure finishFlacSink(AudioSink& out);
// The plain header written again where the stream held other than the
// `declared` frames it claimed.
Failure finishPlainWave(AudioSink& out, std::uint32_t rate, std::uint64_t declared, std::uint64_t written);
// What follows the frames in a WAVE source (a partial frame, the rest of
// its chunks) carried over; with `newWord`, the header `held` written again
// for the sink's word once the frames took `frameBytes` of the source's.
Failure finishCopiedWave(AudioSink& out, AudioSource& in, const HeldBytes* held, long long frameBytes);
