// A source's frames read a chunk at a time, whatever its format: a WAVE
// file or stream (its header copied on the way), or a FLAC decoder. The
// format is told once, when the source is opened; failures come back as a
// record for the form's reporter.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <sys/stat.h>

#include "fault.h"
#include "format/container.h"
#include "format/flac_file.h"
#include "run/job_said.h"

// A regular file by its first bytes ("fLaC"), anything else by its name.
AudioFormat sourceFormat(const std::string& path);
// By its name (.flac, .wav, .wave); otherwise the source's.
AudioFormat destinationFormat(const std::string& path, AudioFormat source);

// The bytes a source's passes count for the progress line: a FLAC file's
// decoded frames, another file's size; `format` as the plan told it.
std::uint64_t progressBytesOf(const std::string& path, AudioFormat format);

// A source that cannot be opened again at its start (a pipe, a socket): no
// regular file.
bool readsOnce(const std::string& path);

// Opens a source for reading (standard input for "-"), refusing
// directories; null with `failure` set where it cannot be.
std::FILE* openSourceFile(const std::string& path, struct stat& st, Failure& failure);

// The frames a WAVE header declares; 0 where the size is streamed.
std::uint64_t declaredFrames(const SampleData& data);

struct AudioSource {
    AudioFormat format = AudioFormat::wave;
    RunFiles files{nullptr, nullptr, 0};  // WAVE: the source, and where its header is copied
    SampleData data{};                    // a FLAC source's format is given as a WAVE file's would be
    long long frameBytesLeft = 0;
    std::string partial;                  // WAVE: a partial frame at the end, carried over unchanged
    std::unique_ptr<FlacReader> flac;
    int bytes = 2;
    std::uint32_t rate = 0;
    std::uint64_t totalFrames = 0;        // 0: not known
    std::uint64_t framesRead = 0;
    long long sizeAtOpen = -1;            // WAVE: a regular file's size when opened

    AudioSource() = default;
    AudioSource(const AudioSource&) = delete;
    AudioSource& operator=(const AudioSource&) = delete;
    ~AudioSource();
};

// Opens a source of the format told; a WAVE source's header is copied to
// `header` (a null sink when it goes nowhere). `watchSize`: a regular WAVE
// file that ends before the size it had now fails its reads.
Failure openAudioSource(const std::string& path, AudioFormat format, std::FILE* header, AudioSource& in,
                        struct stat& st, bool watchSize = true);
// Up to `frames` frames; fewer only at the end. -1 on failure.
long long readAudioFrames(AudioSource& in, std::uint8_t* out, std::size_t frames);
// What a failed read was.
Failure readFailure(const AudioSource& in);
// A FLAC source's end: every frame its STREAMINFO counts was there, and the
// MD5 signature matches.
Failure finishAudioSource(AudioSource& in);

// The last `frames` frames of a sheet's previous FILE, when it has the same
// rate and word (its `format` as the plan told it): the disc runs on from
// it into this file. Empty when it
// cannot be read (its own job reports why), and for a pipe, whose bytes
// are its own job's: read here, they would be missing there.
std::vector<std::uint8_t> historyFrom(const std::string& path, AudioFormat format, std::uint32_t rate, int bytes,
                                      std::size_t frames);

// A stream to /dev/null, for a header copied nowhere.
struct NullSink {
    std::FILE* f = std::fopen("/dev/null", "wb");
    NullSink() = default;
    NullSink(const NullSink&) = delete;
    NullSink& operator=(const NullSink&) = delete;
    ~NullSink() {
        if (f != nullptr)
            std::fclose(f);
    }
};

// For the plan, before any frame is written: whether a source (of the
// format the plan told) opens as the
// conversion would open it (said into `said` where not; without `said`,
// opened plainly and not said), its rate, and how many frames it really
// holds (0: not known, as of a pipe, which is not read). A streamed WAVE
// file's frames are counted from its size, and a declared size is never
// taken past the file's end.
bool probeSource(const std::string& path, AudioFormat format, std::uint32_t& rate, std::uint64_t& frames, JobSaid* said);
