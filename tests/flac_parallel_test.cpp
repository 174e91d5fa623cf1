// FLAC encoded in sections on several CPUs, through the real binary: the
// file is byte for byte the one a single encoder writes (the same run on one
// CPU), its frames are those libFLAC's encoder gives for the same audio
// here, its audio is the WAVE route's, and `flac -t` passes it.
#include <gtest/gtest.h>

#include <FLAC/stream_encoder.h>

#include <cmath>
#include <cstdlib>
#include <sched.h>
#include <string>
#include <vector>

#include "run/block_pipeline.h"
#include "wave_fixture.h"

namespace {

using namespace fixture;

class FlacParallel : public TempDirTest {};

// Music-like frames, for the encoder's predictors to work on: tones that
// come and go over a random walk, a stretch of digital silence (constant
// subframes), a full-scale square burst.
std::string musicFrames(std::size_t count, unsigned rate, int bytes) {
    std::string out;
    out.reserve(count * 2 * std::size_t(bytes));
    std::uint32_t seed = 12345;
    double walk[2] = {0, 0};
    const double full = bytes == 2 ? 32767 : 8388607;
    for (std::size_t n = 0; n < count; ++n) {
        const double t = double(n) / rate;
        for (int c = 0; c < 2; ++c) {
            seed = seed * 1664525u + 1013904223u;
            walk[c] = 0.995 * walk[c] + (double(seed >> 8) / double(1 << 24) - 0.5) * 0.02;
            double x = 0.3 * std::sin(2 * M_PI * (220 + 110 * c) * t) * (0.5 + 0.5 * std::sin(2 * M_PI * 0.7 * t)) +
                       0.2 * walk[c];
            const std::size_t phase = n % 50000;
            if (phase >= 30000 && phase < 33000)
                x = 0;
            else if (phase >= 40000 && phase < 40400)
                x = (n / 20) % 2 == 0 ? 1 : -1;
            std::int32_t v = std::int32_t(std::lround(x * full));
            v = v > full ? std::int32_t(full) : v < -full - 1 ? std::int32_t(-full - 1) : v;
            for (int b = 0; b < bytes; ++b)
                out += char(std::uint32_t(v) >> (8 * b));
        }
    }
    return out;
}

std::string waveOf(const std::string& frames, unsigned rate, int bytes) {
    const int align = 2 * bytes;
    return riff(chunk("fmt ", fmtBody(1, 2, std::int32_t(rate), std::int32_t(rate) * align, align, 8 * bytes)) +
                chunk("data", frames));
}

FLAC__StreamEncoderWriteStatus collect(const FLAC__StreamEncoder*, const FLAC__byte buffer[], size_t bytes,
                                       uint32_t samples, uint32_t, void* client) {
    if (samples > 0)  // frames only, not the stream's header
        static_cast<std::string*>(client)->append(reinterpret_cast<const char*>(buffer), bytes);
    return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
}

// One libFLAC encoder over the frames, as the tool sets it up: level 5,
// the block size, the streamable subset only where the block size keeps it.
// Its frames, without its header.
std::string singleEncoderFrames(const std::string& frames, unsigned rate, int bytes, unsigned blockSize) {
    FLAC__StreamEncoder* e = FLAC__stream_encoder_new();
    FLAC__stream_encoder_set_channels(e, 2);
    FLAC__stream_encoder_set_bits_per_sample(e, unsigned(8 * bytes));
    FLAC__stream_encoder_set_sample_rate(e, rate);
    FLAC__stream_encoder_set_compression_level(e, 5);
    FLAC__stream_encoder_set_blocksize(e, blockSize);
    if ((blockSize > 4608 && rate <= 48000) || blockSize > 16384)
        FLAC__stream_encoder_set_streamable_subset(e, false);
    std::string out;
    EXPECT_EQ(FLAC__stream_encoder_init_stream(e, collect, nullptr, nullptr, nullptr, &out),
              FLAC__STREAM_ENCODER_INIT_STATUS_OK);
    std::vector<FLAC__int32> samples = flacSamplesOf(frames, bytes);
    if (!samples.empty()) {
        EXPECT_TRUE(FLAC__stream_encoder_process_interleaved(e, samples.data(), unsigned(samples.size() / 2)));
    }
    EXPECT_TRUE(FLAC__stream_encoder_finish(e));
    FLAC__stream_encoder_delete(e);
    return out;
}

// Where a stream's frames start: past "fLaC" and its metadata blocks.
std::size_t framesStart(const std::string& flac) {
    std::size_t at = 4;
    for (bool last = false; !last && at + 4 <= flac.size();) {
        const auto* h = reinterpret_cast<const std::uint8_t*>(flac.data() + at);
        last = (h[0] & 0x80) != 0;
        at += 4 + (std::size_t(h[1]) << 16 | std::size_t(h[2]) << 8 | h[3]);
    }
    return at;
}

// The run's CPUs narrowed to the first of them, for as long as it lives.
struct OneCpu {
    cpu_set_t saved;
    OneCpu() {
        sched_getaffinity(0, sizeof saved, &saved);
        cpu_set_t one;
        CPU_ZERO(&one);
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &saved)) {
                CPU_SET(cpu, &one);
                break;
            }
        sched_setaffinity(0, sizeof one, &one);
    }
    ~OneCpu() { sched_setaffinity(0, sizeof saved, &saved); }
};

struct Row {
    const char* what;
    bool fromFlac;       // a FLAC source of that block size; else WAVE (block size 4096)
    unsigned blockSize;
    unsigned rate;
    int bytes;
    std::size_t frames;
};

TEST_F(FlacParallel, SectionsGiveTheSingleEncodersBytes) {
    if (usableCpus() < 2)
        std::printf("one CPU: the run on all CPUs encodes on one thread too\n");
    const bool flacTool = std::system("command -v flac >/dev/null 2>&1") == 0;
    // A section is at least 16384 frames, in whole blocks. The frame
    // numbers' coded length grows after frames 127, 2047 and 65535.
    const Row rows[] = {
        {"no frames", false, 4096, 44100, 2, 0},
        {"less than one block", false, 4096, 44100, 2, 1000},
        {"exactly one block", false, 4096, 44100, 2, 4096},
        {"one section and a frame", false, 4096, 44100, 2, 16385},
        {"128 frames, numbers of one byte", false, 4096, 44100, 2, 128 * 4096},
        {"129 frames, the last number of two bytes", false, 4096, 96000, 3, 128 * 4096 + 1},
        {"2048 frames", true, 16, 44100, 2, 2048 * 16},
        {"2049 frames, the last number of three bytes", true, 16, 96000, 3, 2048 * 16 + 7},
        {"65537 frames, numbers of four bytes", true, 16, 44100, 2, 65536 * 16 + 1},
        {"sections of blocks that do not divide 16384", true, 4608, 44100, 2, 300000},
        {"a block size beyond the subset at 44.1 kHz", true, 8192, 44100, 3, 200000},
        {"24-bit at 96 kHz, 1152-frame blocks", true, 1152, 96000, 3, 250000},
        {"blocks of 65535 frames: three sections in flight", true, 65535, 44100, 2, 65535 * 7 + 11},
        {"blocks of 32768 frames at 96 kHz, beyond the subset there", true, 32768, 96000, 3, 32768 * 9 + 5},
        {"a long file: 40 s, many times the sections in flight", false, 4096, 44100, 2, 40 * 44100 + 123},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string base = path(std::to_string(&row - rows) + "-row");
        const std::string frames = musicFrames(row.frames, row.rate, row.bytes);
        const std::string source = base + (row.fromFlac ? "-in.flac" : "-in.wav");
        FlacBlocks none;
        if (row.fromFlac)
            writeFlac(source, frames, row.bytes, none, 2, row.rate, row.blockSize);
        else
            writeFile(source, waveOf(frames, row.rate, row.bytes));

        RunResult r = runTool({"-q", "--emphasis=all", source, base + "-all.flac"});
        ASSERT_EQ(r.status, 0) << r.err;
        {
            OneCpu one;
            r = runTool({"-q", "--emphasis=all", source, base + "-one.flac"});
            ASSERT_EQ(r.status, 0) << r.err;
        }
        const std::string all = readFile(base + "-all.flac"), single = readFile(base + "-one.flac");
        EXPECT_BYTES_EQ(all, single);

        // The audio is the WAVE route's, and one encoder here gives its frames.
        r = runTool({"-q", "--emphasis=all", source, base + ".wav"});
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string wave = readFile(base + ".wav");
        ASSERT_GE(wave.size(), 44u);
        const std::string audio = wave.substr(44);
        ASSERT_EQ(audio.size(), frames.size());
        EXPECT_BYTES_EQ(all.substr(std::min(framesStart(all), all.size())),
                        singleEncoderFrames(audio, row.rate, row.bytes, row.blockSize));
        if (flacTool) {
            // Its decode checks every CRC and the MD5 signature.
            // Warnings are errors, but for an empty stream's (STREAMINFO
            // does not say its length, 0).
            EXPECT_EQ(std::system(("flac -t -s " + std::string(row.frames > 0 ? "-w " : "") + base + "-all.flac").c_str()),
                      0);
            EXPECT_EQ(std::system(("flac -d -s -f --force-raw-format --endian=little --sign=signed -o " + base +
                                   "-dec.raw " + base + "-all.flac").c_str()),
                      0);
            EXPECT_BYTES_EQ(readFile(base + "-dec.raw"), audio);
        }
        for (const char* end : {"-in.flac", "-in.wav", "-all.flac", "-one.flac", ".wav", "-dec.raw"})
            std::remove((base + end).c_str());
    }
}

} // namespace
