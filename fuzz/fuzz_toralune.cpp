// libFuzzer target: the container stage and both passes on an input held in
// memory, as the tool runs them, once with a fixed gain and once in auto mode.
// Checks what holds for every input: an accepted file gives a destination of
// the source's length that differs only inside the filtered frames, and
// those are the frame-by-frame filter's; a refused one leaves a prefix of
// the source (nothing for a wrong RIFF tag); every line printed is one of
// the tool's own.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <regex>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "records.h"

namespace {

int captureFd = -1;
int savedStdout = -1;

const std::regex& ownLines() {
    // One line: the gain report may open it; then the format record or one
    // of the other reports or refusals.
    static const std::regex lines(
        "(gain:-?[0-9.]+, |Auto\\( *-?[0-9]+\\), )?"
        "(type: -?[0-9]+, -?[0-9]+ ch, -?[0-9]+ S/sec, -?[0-9]+ byte/sec, -?[0-9]+ byte/sample, -?[0-9]+ bps"
        "|tag [0-9A-F]{8} is not RIFF\\.|fmt chunk not found\\.|data chunk not found\\.|fmt chunk is too short\\."
        "|not PCM format coding\\.|not STEREO file\\.|not 16bit STEREO file\\.|unknown sample data format\\."
        "|sample rate -?[0-9]+ is out of range\\.|can't read input file in\\.|can't write output file out\\."
        "|data size = -?[0-9]+\\( -?[0-9]+ sample, -?[0-9]+ second\\.\\)"
        "|DEF parameter : a0=-?[0-9.]+, a1=-?[0-9.]+, b1=-?[0-9.]+"
        "|file\\[in\\] max:\\( *[0-9.]+, *[0-9.]+\\)gain:-?([0-9.]+|inf)"
        "|file\\[out\\] max:\\([0-9]+,[0-9]+\\)( Overflow!)?)\n");
    return lines;
}

void checkMessages(const std::string& out) {
    std::size_t start = 0;
    while (start < out.size()) {
        std::size_t end = out.find('\n', start);
        if (end == std::string::npos)
            end = out.size() - 1;
        std::string line = out.substr(start, end + 1 - start);
        if (!std::regex_match(line, ownLines())) {
            std::fprintf(stderr, "unexpected output line: [%s]\n", line.c_str());
            std::abort();
        }
        start = end + 1;
    }
}

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

// The frames as one frame after another gives them, written out plainly,
// with the peaks of the filtered signal.
struct Model {
    std::string out;
    double peak[2] = {0, 0};
};

Model modelFrames(const std::string& frames, std::int32_t rate, bool autoMode, double gain, double target) {
    DefParameters p = designDefParameters(rate);
    std::size_t count = frames.size() / 4;
    std::vector<double> y(2 * count);
    Model m;
    double previous[2] = {0, 0}, state[2] = {0, 0};
    for (std::size_t n = 0; n < count; ++n) {
        for (int c = 0; c < 2; ++c) {
            const auto* b = reinterpret_cast<const std::uint8_t*>(frames.data()) + 4 * n + 2 * c;
            double x = std::int16_t(std::uint16_t(b[0] | b[1] << 8));
            if (n == 0)
                previous[c] = state[c] = x;
            state[c] = (p.a1 * previous[c] + p.a0 * x) + p.b1 * state[c];
            previous[c] = x;
            y[2 * n + c] = state[c];
            m.peak[c] = std::max({m.peak[c], state[c], -state[c]});
        }
    }
    if (autoMode)
        gain = m.peak[0] == 0 && m.peak[1] == 0 ? 1.0 : m.peak[1] < m.peak[0] ? target / m.peak[0] : target / m.peak[1];
    m.out.assign(frames.size(), '\0');
    for (std::size_t i = 0; i < y.size(); ++i) {
        std::uint16_t bits = std::uint16_t(clampToSample(convertScaled(gain * y[i])));
        m.out[2 * i] = char(bits & 0xFF);
        m.out[2 * i + 1] = char(bits >> 8);
    }
    return m;
}

// The input's bytes taken as frames at a rate from its first two bytes,
// filtered in several segments that are rejoined, as the passes do with
// their blocks: the same as the model, bit for bit.
void checkSegments(const std::uint8_t* data, std::size_t size) {
    if (size < 8)
        return;
    std::int32_t rate = 6367 + std::int32_t(data[0] | data[1] << 8) * 3;
    std::string frames(reinterpret_cast<const char*>(data) + 2, (size - 2) / 4 * 4);
    const auto* in = reinterpret_cast<const std::uint8_t*>(frames.data());
    Model m = modelFrames(frames, rate, false, 0.75, 0);
    DefParameters p = designDefParameters(rate);
    for (std::size_t segments = 2; segments <= 8; segments *= 2) {
        std::string out(frames.size(), '\0');
        FilterState state{}, measured{};
        OutputMaxima maxima{};
        Peaks peaks{};
        filterFrames(p, state, in, frames.size() / 4, segments, 0.75, reinterpret_cast<std::uint8_t*>(out.data()),
                     maxima);
        measureFrames(p, measured, in, frames.size() / 4, segments, peaks);
        if (out != m.out)
            fail("segments rejoined differ from the frame-by-frame filter");
        if (peaks.peakLeft != m.peak[0] || peaks.peakRight != m.peak[1])
            fail("segments rejoined measure other peaks than the frame-by-frame filter");
    }
}

void runOnce(const std::uint8_t* data, std::size_t size, bool autoMode) {
    std::string source(reinterpret_cast<const char*>(data), size);
    std::FILE* in = fmemopen(source.data(), source.size(), "rb");
    char* buffer = nullptr;
    std::size_t length = 0;
    std::FILE* out = open_memstream(&buffer, &length);
    if (in == nullptr || out == nullptr)
        std::abort();

    std::fflush(stdout);
    ftruncate(captureFd, 0);
    lseek(captureFd, 0, SEEK_SET);
    dup2(captureFd, STDOUT_FILENO);
    RunOptions options{"in", "out", 0.75, autoMode, autoMode ? 32767.0 : DEFAULT_TARGET_PEAK};
    std::printf(autoMode ? "Auto(%5.0f), " : "gain:%3.1f, ", autoMode ? options.targetPeak : options.gain);
    RunFiles files{in, out, "in", "out"};
    SampleData sample{};
    bool accepted = runStages(files, options, sample);
    std::fflush(stdout);
    dup2(savedStdout, STDOUT_FILENO);
    std::fclose(out);
    std::fclose(in);

    std::string printed(std::size_t(lseek(captureFd, 0, SEEK_END)), '\0');
    pread(captureFd, printed.data(), printed.size(), 0);
    std::string destination(buffer, length);
    std::free(buffer);

    checkMessages(printed);
    if (accepted) {
        if (destination.size() != source.size())
            fail("accepted, but the destination's length differs from the source's");
        std::size_t start = std::size_t(sample.dataStart);
        std::size_t available = source.size() - start;
        std::size_t limit = sample.dataSize > 0 ? std::size_t(sample.dataSize) : available;
        std::size_t framesEnd = start + (limit < available ? limit : available) / 4 * 4;
        if (std::memcmp(destination.data(), source.data(), start) != 0 ||
            std::memcmp(destination.data() + framesEnd, source.data() + framesEnd, source.size() - framesEnd) != 0)
            fail("accepted, but bytes outside the frames changed");
        std::string frames = source.substr(start, framesEnd - start);
        if (destination.compare(start, frames.size(),
                                modelFrames(frames, sample.format.sampleRate, autoMode, 0.75, 32767.0).out) != 0)
            fail("accepted, but the frames differ from the frame-by-frame filter");
    } else {
        if (destination.size() > source.size() || source.compare(0, destination.size(), destination) != 0)
            fail("refused, but the destination is no prefix of the source");
        if (source.compare(0, 4, "RIFF") != 0 && !destination.empty())
            fail("wrong RIFF tag, but the destination is not empty");
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    captureFd = memfd_create("toralune-stdout", 0);
    savedStdout = dup(STDOUT_FILENO);
    return captureFd < 0 || savedStdout < 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // fmemopen refuses an empty buffer; the empty file is a test case of its own.
    if (size == 0)
        return 0;
    runOnce(data, size, false);
    runOnce(data, size, true);
    checkSegments(data, size);
    return 0;
}
