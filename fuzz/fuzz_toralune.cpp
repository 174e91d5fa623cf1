// libFuzzer target: the container stage (with the classic and the new
// form's rules: extensible, RF64, 24-bit) and both passes as the tool runs
// them, in every output word, on the input held in a memory file (a regular file, so that blocks
// are read at offsets), with blocks of a few frames so that the rejoin and
// slot reuse are reached on short inputs. Checks what holds for every input:
// an accepted file gives a destination of the source's length that differs
// only inside the filtered frames, and those are the plain filter's; a
// refused one leaves a prefix of the source (nothing for a wrong RIFF tag).
// The input is also taken as bare frames at a rate from its first bytes and
// run through the pipeline in several shapes, from a file and from a pipe.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "format/container.h"
#include "dsp/filter.h"
#include "run/passes.h"
#include "format/wave_tags.h"

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

std::FILE* memoryFile(const std::string& bytes) {
    int fd = memfd_create("toralune-fuzz", 0);
    if (fd < 0 || write(fd, bytes.data(), bytes.size()) != ssize_t(bytes.size()) || lseek(fd, 0, SEEK_SET) != 0)
        std::abort();
    std::FILE* f = fdopen(fd, "rb");
    if (f == nullptr)
        std::abort();
    return f;
}

// A stream of the bytes through a pipe, fed by a thread.
std::FILE* pipeOf(const std::string& bytes, std::thread& feeder) {
    int fds[2];
    if (pipe(fds) != 0)
        std::abort();
    feeder = std::thread([&bytes, fd = fds[1]] {
        std::size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR)
                continue;  // the fuzzer's timer signal
            if (n <= 0)
                break;
            done += std::size_t(n);
        }
        close(fd);
    });
    return fdopen(fds[0], "rb");
}

struct Plain {
    std::string frames;
    OutputMaxima maxima{};
    Peaks peaks{};
};

template <class Design>
Plain plainFilter(const Design& filter, const std::string& frames, double gain, const SampleWord& word = CLASSIC_WORD) {
    Plain p;
    std::size_t count = frames.size() / (2 * std::size_t(word.inBytes));
    const auto* in = reinterpret_cast<const std::uint8_t*>(frames.data());
    std::vector<std::uint8_t> out(2 * std::size_t(word.outBytes) * count);
    FilterState<Design> s{}, m{};
    filterFrames(filter, s, in, count, gain, out.data(), p.maxima, word);
    measureFrames(filter, m, in, count, p.peaks, word.inBytes);
    p.frames.assign(out.begin(), out.end());
    return p;
}

const PipelineShape SHAPES[] = {{4, 0, 1}, {16, 2, 3}, {256, 3, 5}};

// The words a run of the new form may write, picked by the input's length.
SampleWord wordFor(const SampleData& data, std::size_t size) {
    int in = sampleBytes(data);
    switch (size % 4) {
    case 0:
        return sampleWord(in, in, Rounding::dither);
    case 1:
        return sampleWord(in, 5 - in, Rounding::nearest);
    case 2:
        return sampleWord(in, 5 - in, Rounding::dither);
    default:
        return sampleWord(in, in, Rounding::truncate);
    }
}

void runWave(const std::string& source, bool autoMode, bool newForm) {
    std::FILE* in = memoryFile(source);
    char* buffer = nullptr;
    std::size_t length = 0;
    std::FILE* out = open_memstream(&buffer, &length);
    RunFiles files{in, out, 0};
    // The new form's id3 chunks edited on their way, as into a pipe.
    TagEdit edited;
    if (newForm)
        files.tags = &edited;
    SampleData data{};
    const PipelineShape& shape = SHAPES[source.size() % 3];
    Fault fault = readContainer(files, data, newForm ? NEW_FORM_RULES : CLASSIC_RULES).fault;
    double gain = 0.75;
    ClassicFilter filter{};
    SampleWord word = CLASSIC_WORD;
    if (fault == Fault::none) {
        filter.p = designDefParameters(data.format.sampleRate);
        if (newForm)
            word = wordFor(data, source.size());
        if (autoMode) {
            Peaks peaks{};
            fault = measurePass(files, data, filter, shape, peaks);
            gain = gainForPeak(peaks, 32767.0);
            if (fault == Fault::none)
                fault = rewindToFrames(files, data);
        }
    }
    OutputMaxima maxima{};
    if (fault == Fault::none)
        fault = outputPass(files, data, filter, gain, word, shape, maxima);
    std::fclose(out);
    std::fclose(in);
    std::string destination(buffer, length);
    std::free(buffer);

    if (fault == Fault::none) {
        const std::size_t inFrame = 2 * std::size_t(word.inBytes), outFrame = 2 * std::size_t(word.outBytes);
        std::size_t start = std::size_t(data.dataStart);
        std::size_t available = source.size() - start;
        std::size_t limit = data.frameLimit < (long long)available ? std::size_t(data.frameLimit) : available;
        std::size_t framesEnd = start + limit / inFrame * inFrame;
        std::size_t written = start + (framesEnd - start) / inFrame * outFrame;
        if (destination.size() != written + (source.size() - framesEnd))
            fail("accepted, but the destination's length is not the source's, frames resized");
        // A tag edit keeps every chunk's size; without one taking a frame
        // out, no byte outside the frames changes.
        if (edited.removed.empty() &&
            (std::memcmp(destination.data(), source.data(), start) != 0 ||
             std::memcmp(destination.data() + written, source.data() + framesEnd, source.size() - framesEnd) != 0))
            fail("accepted, but bytes outside the frames changed");
        std::string frames = source.substr(start, framesEnd - start);
        Plain p = plainFilter(filter, frames,
                              autoMode ? gainForPeak(plainFilter(filter, frames, 1.0, word).peaks, 32767.0) : gain, word);
        if (destination.compare(start, written - start, p.frames) != 0)
            fail("accepted, but the frames differ from the plain filter");
        if (maxima.maxLeft != p.maxima.maxLeft || maxima.maxRight != p.maxima.maxRight)
            fail("accepted, but the maxima differ from the plain filter");
    } else if (fault == Fault::readSource || fault == Fault::writeDestination) {
        fail("a memory file failed to read or write");
    } else {
        if (destination.size() > source.size() ||
            (edited.removed.empty() && source.compare(0, destination.size(), destination) != 0))
            fail("refused, but the destination is no prefix of the source");
        bool riffTag = source.compare(0, 4, "RIFF") == 0 ||
                       (newForm && (source.compare(0, 4, "RF64") == 0 || source.compare(0, 4, "BW64") == 0));
        if (!riffTag && !destination.empty())
            fail("wrong RIFF tag, but the destination is not empty");
    }
}

// The input's bytes as frames at a rate from its first two bytes, through
// the pipeline in every shape, from a file and from a pipe.
// The input's bytes as frames through the pipeline in every shape, from a
// file and from a pipe, with one design.
template <class Design>
void runFramesWith(const Design& filter, const std::string& frames, const SampleWord& word) {
    Plain expected = plainFilter(filter, frames, 0.75, word);
    expected.frames += frames.substr(frames.size() / 4 * 4);
    SampleData data{};
    data.format.bitsPerSample = 16;
    data.frameLimit = FRAMES_TO_THE_END;
    for (const PipelineShape& shape : SHAPES) {
        for (bool fromPipe : {false, true}) {
            std::thread feeder;
            std::FILE* in = fromPipe ? pipeOf(frames, feeder) : memoryFile(frames);
            char* buffer = nullptr;
            std::size_t length = 0;
            std::FILE* out = open_memstream(&buffer, &length);
            RunFiles files{in, out, 0};
            OutputMaxima maxima{};
            Fault fault = outputPass(files, data, filter, 0.75, word, shape, maxima);
            std::fclose(out);
            if (feeder.joinable())
                feeder.join();
            std::fclose(in);
            std::string written(buffer, length);
            std::free(buffer);
            if (fault != Fault::none || written != expected.frames)
                fail("frames through the pipeline differ from the plain filter");
            if (maxima.maxLeft != expected.maxima.maxLeft || maxima.maxRight != expected.maxima.maxRight)
                fail("maxima through the pipeline differ from the plain filter");
            if (fromPipe)
                continue;
            in = memoryFile(frames);
            RunFiles measured{in, nullptr, 0};
            Peaks peaks{};
            fault = measurePass(measured, data, filter, shape, peaks);
            std::fclose(in);
            if (fault != Fault::none || !sameBits(peaks.peakLeft, expected.peaks.peakLeft) ||
                !sameBits(peaks.peakRight, expected.peaks.peakRight))
                fail("peaks through the pipeline differ from the plain filter");
        }
    }
}

// The input's bytes as 16-bit frames at a rate from its first two bytes,
// with the classic design (classic word) and the precise one (dithered).
void runFrames(const std::uint8_t* bytes, std::size_t size) {
    if (size < 3)
        return;
    std::int32_t rate = 6367 + std::int32_t(bytes[0] | bytes[1] << 8) * 3;
    std::string frames(reinterpret_cast<const char*>(bytes) + 2, size - 2);
    runFramesWith(ClassicFilter{designDefParameters(rate)}, frames, CLASSIC_WORD);
    PreciseFilter precise{};
    if (designPrecise(rate, precise.d))
        runFramesWith(precise, frames, sampleWord(2, 2, Rounding::dither));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string source(reinterpret_cast<const char*>(data), size);
    runWave(source, false, false);
    runWave(source, true, false);
    runWave(source, false, true);
    runWave(source, true, true);
    runFrames(data, size);
    return 0;
}
