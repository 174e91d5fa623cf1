// Test fixtures: a small WAVE writer, the expected output by the tool's own
// plain filter (filter.h), and a runner for the built binary.
#pragma once

#include <gtest/gtest.h>

#include <FLAC/metadata.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "dsp/filter.h"

namespace fixture {

// The classic form's first line, its version fixed whatever the project's
// own, and its format line for canonicalWave's frames at 44.1 kHz.
inline const std::string BANNER = "wave de-enphasis filter(toralune) version 0.1a\n";
inline const std::string FORMAT_44100 = "type: 1, 2 ch, 44100 S/sec, 176400 byte/sec, 4 byte/sample, 16 bps\n";

std::string le16(int value);
std::string le32(std::uint32_t value);

// A chunk whose header declares the body's length; a pad byte follows an odd
// body when `pad` is set.
std::string chunk(const std::string& tag, const std::string& body, bool pad = true);
// A chunk header with any declared size, followed by the given bytes.
std::string chunkDeclaring(const std::string& tag, std::uint32_t size, const std::string& body);

std::string fmtBody(int formatTag = 1, int channels = 2, std::int32_t rate = 44100,
                    std::int32_t byteRate = 44100 * 4, int blockAlign = 4, int bits = 16);
// "RIFF", a size covering the rest, "WAVE", then the chunks given.
std::string riff(const std::string& chunks);

using Frame = std::pair<std::int16_t, std::int16_t>;
std::string frameBytes(const std::vector<Frame>& frames);
std::vector<Frame> framesOf(const std::string& bytes);
std::vector<Frame> constantFrames(std::size_t count, std::int16_t left, std::int16_t right);
// Deterministic pseudo-random frames spread over the given amplitude.
std::vector<Frame> noiseFrames(std::size_t count, int amplitude, std::uint32_t seed = 1);
// The same frames as 24-bit samples, with low bytes of their own.
std::string widened(const std::string& frames16);

// The canonical 44-byte header followed by the frames.
std::string canonicalWave(const std::vector<Frame>& frames, std::int32_t rate = 44100);

// What the plain filter (filterFrames, measureFrames) gives for these frames
// with the classic design at this rate: the 16-bit output and its maxima, and
// the peaks before any gain.
struct ModelResult {
    std::string frames;
    std::int32_t maxLeft = 0;
    std::int32_t maxRight = 0;
    std::uint64_t clipped = 0;
    double peakLeft = 0;
    double peakRight = 0;
};
// Any design and word, through the plain loops (filter.h).
template <class Design>
ModelResult plainPass(const Design& design, const std::string& frameData, double gain,
                      const SampleWord& word = CLASSIC_WORD) {
    std::size_t frames = frameData.size() / (2 * std::size_t(word.inBytes));
    const auto* in = reinterpret_cast<const std::uint8_t*>(frameData.data());
    std::vector<std::uint8_t> out(frames * 2 * std::size_t(word.outBytes));
    FilterState<Design> state{}, measured{};
    OutputMaxima maxima{};
    Peaks peaks{};
    filterFrames(design, state, in, frames, gain, out.data(), maxima, word);
    measureFrames(design, measured, in, frames, peaks, word.inBytes);
    ModelResult r;
    r.frames.assign(out.begin(), out.end());
    r.maxLeft = maxima.maxLeft;
    r.maxRight = maxima.maxRight;
    r.clipped = maxima.clipped;
    r.peakLeft = peaks.peakLeft;
    r.peakRight = peaks.peakRight;
    return r;
}

// Frames outside a sheet's flagged tracks under a gain or into a shorter
// word, plainly: each sample scaled as it is and rounded as the word says,
// from frame 0 of `frameData`; under dither 0 once its channel's input has
// been 0 for silenceBlanks frames, counted from the file's start (where a
// silent first sample counts as silence for ever, as the filter's start
// does).
// `clipped`, when given, counts the samples the clamp changed.
template <class Design>
std::string plainScaled(const Design& design, const std::string& frameData, double gain, const SampleWord& word,
                        std::uint64_t* clipped = nullptr) {
    const std::size_t frames = frameData.size() / (2 * std::size_t(word.inBytes));
    const auto* in = reinterpret_cast<const std::uint8_t*>(frameData.data());
    std::vector<std::uint8_t> out(frames * 2 * std::size_t(word.outBytes));
    const std::uint64_t blanks = silenceBlanks(design, gain, word);
    std::uint64_t zeros[2] = {0, 0};
    for (std::size_t n = 0; n < frames; ++n) {
        for (int c = 0; c < 2; ++c) {
            double x = inputSample(in, std::ptrdiff_t(n), c, word.inBytes);
            zeros[c] = x != 0 ? 0 : n == 0 ? SILENT_FOREVER : longerRun(zeros[c]);
            std::int32_t o = zeros[c] >= blanks ? 0 : quantize(word, gain, x, n, c);
            if (clipped != nullptr)
                *clipped += clips(o, word.outBytes);
            putSample(out.data(), n, c, o, word.outBytes);
        }
    }
    return std::string(out.begin(), out.end());
}

// The new form's precise design at this rate.
PreciseFilter preciseFor(std::int32_t rate);
ModelResult modelPass(const std::string& frameData, std::int32_t rate, double gain);
double modelAutoGain(const std::string& frameData, std::int32_t rate, double target);
// What the new form writes by default: the precise design, dithered to the
// source's word (or as `word` says).
ModelResult precisePass(const std::string& frameData, std::int32_t rate, double gain,
                        const SampleWord& word = sampleWord(2, 2, Rounding::dither));
double preciseAutoGain(const std::string& frameData, std::int32_t rate, double target);

struct RunResult {
    int status = -1;
    std::string out;  // standard output
    std::string err;  // standard error
};
// How the binary is started, beyond its arguments.
struct RunSetup {
    std::string program;      // empty: the built binary
    std::string stdinPath;    // empty: inherited
    std::string stdoutPath;   // empty: captured into `out`
    // Standard output when not -1: a descriptor the caller opened (and may
    // write through before and after), as a shell's redirection gives it.
    int stdoutFd = -1;
    bool stdoutSocket = false;  // captured from a socket instead of a pipe
    // Fed through a socket as standard input when not null.
    const std::string* stdinSocketBytes = nullptr;
    std::vector<std::string> environment;  // added NAME=value entries
    long long fileSizeLimit = -1;          // RLIMIT_FSIZE, writes past it fail
    // SIGXFSZ ignored, so that the classic form (which the signal would kill,
    // as it does by default) sees a write past the limit as refused.
    bool ignoreFileSizeSignal = false;
    // Not 0: the run is ended by SIGALRM after this many seconds, so that a
    // run that hangs fails its test instead of blocking the suite.
    unsigned timeoutSeconds = 0;
    bool oneCpu = false;  // the run pinned to the first CPU it may use, as taskset does
};
RunResult runTool(const std::vector<std::string>& args, const RunSetup& setup = {});

// The 16-bit frames of a WAVE file the tool wrote, or of a FLAC file it
// wrote, read back by copying it into WAVE at `scratch` (an exact decode).
std::vector<Frame> framesWritten(const std::string& file, const std::string& scratch);

// The offset of the first byte where two strings differ (or the shorter
// one's length), for messages that say where outputs part.
std::string firstDifference(const std::string& actual, const std::string& expected);
#define EXPECT_BYTES_EQ(actual, expected) EXPECT_EQ(::fixture::firstDifference(actual, expected), "")

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& bytes);
bool fileExists(const std::string& path);

// Feeds `bytes` into the FIFO at `path` from a thread if and when a reader
// opens it (a run may refuse the source without opening it); finish() lets
// the thread go either way. SIGPIPE is ignored: a reader may stop early.
struct FifoFeeder {
    FifoFeeder(const std::string& path, std::string bytes);
    ~FifoFeeder() { finish(); }
    void finish();
    std::atomic<bool> stop{false};
    std::thread thread;
};

// FLAC streams as a ripper writes them and as a player reads them, through
// libFLAC.
// Owned metadata blocks, for building a stream and for reading one back.
struct FlacBlocks {
    std::vector<FLAC__StreamMetadata*> list;
    FlacBlocks() = default;
    FlacBlocks(const FlacBlocks&) = delete;
    FlacBlocks& operator=(const FlacBlocks&) = delete;
    ~FlacBlocks();
};
void addComment(FLAC__StreamMetadata* block, const std::string& text);
// A VORBIS_COMMENT block holding these comments.
FLAC__StreamMetadata* commentBlock(const std::vector<std::string>& comments);
// Little-endian frames of `bytes` per sample (2 or 3) as libFLAC takes them.
std::vector<FLAC__int32> flacSamplesOf(const std::string& frames, int bytes);
// Encodes little-endian frames of `bytes` per sample (2 or 3) at level 5,
// with the given blocks after STREAMINFO; a `blockSize` other than 0 fixed
// (outside the streamable subset where it must be).
void writeFlac(const std::string& path, const std::string& frames, int bytes, FlacBlocks& blocks,
               unsigned channels = 2, unsigned rate = 44100, unsigned blockSize = 0);
// A stream decoded into little-endian frames, its MD5 signature checked; from
// a sample other than the first by seeking there (which checks no MD5).
struct DecodedFlac {
    std::string frames;
    unsigned bits = 0;
    bool md5Matches = false;
};
DecodedFlac decodeFlac(const std::string& path, std::uint64_t from = 0);
// Every metadata block of a stream, STREAMINFO first.
void readFlacBlocks(const std::string& path, FlacBlocks& blocks);

// A fresh directory per test, removed afterwards.
class TempDirTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    std::string path(const std::string& name) const { return dir + "/" + name; }
    std::string dir;
};

} // namespace fixture
