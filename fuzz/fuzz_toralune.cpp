// libFuzzer target: the container stage and both passes on an input held in
// memory, as the tool runs them, once with a fixed gain and once in auto mode.
// Checks what holds for every input: an accepted file gives a destination of
// the source's length that differs only inside the filtered frames; a
// refused one leaves a prefix of the source; every line printed is one of
// the tool's own.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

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
        if (destination.size() != source.size()) {
            std::fprintf(stderr, "accepted, but %zu bytes out of %zu\n", destination.size(), source.size());
            std::abort();
        }
        std::size_t start = std::size_t(sample.dataStart);
        std::size_t available = source.size() - start;
        std::size_t limit = sample.dataSize > 0 ? std::size_t(sample.dataSize) : available;
        std::size_t framesEnd = start + (limit < available ? limit : available) / 4 * 4;
        if (std::memcmp(destination.data(), source.data(), start) != 0 ||
            std::memcmp(destination.data() + framesEnd, source.data() + framesEnd, source.size() - framesEnd) != 0) {
            std::fprintf(stderr, "accepted, but bytes outside the frames changed\n");
            std::abort();
        }
    } else if (destination.size() > source.size() || source.compare(0, destination.size(), destination) != 0) {
        std::fprintf(stderr, "refused, but the destination is no prefix of the source\n");
        std::abort();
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
    return 0;
}
