// The passes as the tool runs them (the block pipeline, blocks filtered from
// guesses and rejoined), with blocks small enough for hundreds of them, against the plain
// filter: any worker count, slots reused many times over, files mapped (and
// read at offsets past the mapping) and streams read in order, silences and slow rates across block
// boundaries.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <chrono>
#include <csignal>
#include <sys/time.h>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <type_traits>
#include <unistd.h>

#include "run/passes.h"
#include "fast/rejoin.h"
#include "wave_fixture.h"

namespace {

using namespace fixture;

struct Workload {
    const char* name;
    std::int32_t rate;
    std::string frames;  // may end in a partial frame
    int bytes = 2;       // per sample: 16- or 24-bit frames
};

std::vector<Workload> workloads() {
    std::vector<Workload> w;
    // 1 KiB blocks: 256 frames each.
    w.push_back({"noise over 300 blocks, partial last frame", 44100, frameBytes(noiseFrames(300 * 256 + 77, 20000)) + "\x05"});
    std::vector<Frame> gaps = noiseFrames(40000, 25000, 3);
    std::fill(gaps.begin() + 1000, gaps.begin() + 9000, Frame{0, 0});      // the chain decays to subnormals
    std::fill(gaps.begin() + 12100, gaps.begin() + 12400, Frame{0, 0});    // across one block boundary
    for (std::size_t i = 20000; i < 30000; ++i)
        gaps[i].second = 0;                                               // one channel silent
    std::fill(gaps.begin() + 39000, gaps.end(), Frame{0, 0});             // silence to the end
    w.push_back({"silences after signal, one channel silent, silent end", 44100, frameBytes(gaps)});
    // Digital silence with lone clicks: the true chain and a guess differ
    // only in subnormals between them.
    std::vector<Frame> clicks = constantFrames(60000, 0, 0);
    for (std::size_t i = 500; i < clicks.size(); i += 7919)
        clicks[i] = Frame{30000, -1};
    w.push_back({"silence with lone clicks", 44100, frameBytes(clicks)});
    for (std::int32_t rate : {6367, 8000, 192000})
        w.push_back({"slowly or quickly forgetting rate", rate, frameBytes(noiseFrames(30000, 30000, 5))});
    w.push_back({"steady level", 48000, frameBytes(constantFrames(5000, -12345, 32767))});
    w.push_back({"fewer frames than one block", 44100, frameBytes(noiseFrames(100, 9000))});
    w.push_back({"one frame", 44100, frameBytes(noiseFrames(1, 9000))});
    w.push_back({"only a partial frame", 44100, "\x01\x02"});
    w.push_back({"nothing", 44100, ""});
    // Digital silence is blanked under dither once it has lasted
    // silenceBlanks frames (tens at 32 kHz, hundreds at 192 kHz): runs
    // a little shorter and longer than that, across block boundaries, from
    // a silent start, and on one channel while the other plays.
    for (std::int32_t rate : {32000, 192000}) {
        std::vector<Frame> runs = constantFrames(500, 0, 0);
        for (std::size_t length = 1, k = 0; length < 900; length += 29, ++k) {
            std::vector<Frame> burst = noiseFrames(50 + 17 * (k % 5), 20000, std::uint32_t(20 + k));
            runs.insert(runs.end(), burst.begin(), burst.end());
            std::size_t from = runs.size();
            runs.resize(runs.size() + length, Frame{0, 0});
            if (k % 3 == 2)
                for (std::size_t i = from; i < runs.size(); ++i)
                    runs[i].first = burst[i % burst.size()].first;
        }
        w.push_back({"silence runs about the blanking length", rate, frameBytes(runs)});
    }
    std::vector<Frame> quietEnd = noiseFrames(70000, 30000, 11);
    std::fill(quietEnd.begin() + 40000, quietEnd.end(), Frame{0, 0});
    w.push_back({"24-bit noise then silence, partial last frame", 96000, widened(frameBytes(quietEnd)) + "\x01\x02\x03\x04", 3});
    w.push_back({"24-bit at a slow rate", 8000, widened(frameBytes(noiseFrames(20000, 30000, 13))), 3});
    return w;
}

// The output words a workload is written in: the classic word where the
// source is 16-bit, then rounding, dither and a change of width.
std::vector<SampleWord> wordsFor(int bytes) {
    std::vector<SampleWord> words;
    if (bytes == 2)
        words.push_back(CLASSIC_WORD);
    words.push_back(sampleWord(bytes, bytes, Rounding::dither));
    words.push_back(sampleWord(bytes, 5 - bytes, Rounding::nearest));
    words.push_back(sampleWord(bytes, 5 - bytes, Rounding::dither));
    return words;
}

std::string wordName(const SampleWord& w) {
    const char* r = w.rounding == Rounding::truncate ? "truncate" : w.rounding == Rounding::nearest ? "round" : "dither";
    return std::to_string(8 * w.inBytes) + "->" + std::to_string(8 * w.outBytes) + " " + r;
}

struct Source {
    std::FILE* stream = nullptr;
    std::thread feeder;
};

// The bytes as a regular file read at offsets, or as a pipe read in order.
Source openSource(const std::string& bytes, bool pipeSource) {
    Source s;
    if (!pipeSource) {
        s.stream = std::tmpfile();
        std::fwrite(bytes.data(), 1, bytes.size(), s.stream);
        std::fflush(s.stream);
        std::rewind(s.stream);
        return s;
    }
    int fds[2];
    if (pipe(fds) != 0)
        return s;
    s.stream = fdopen(fds[0], "rb");
    s.feeder = std::thread([bytes, fd = fds[1]] {
        std::size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR)
                continue;  // a timer signal (the fuzzer has one)
            if (n <= 0)
                break;
            done += std::size_t(n);
        }
        close(fd);
    });
    return s;
}

void closeSource(Source& s) {
    if (s.feeder.joinable())
        s.feeder.join();
    std::fclose(s.stream);
}

SampleData framesFromStart(int bytes = 2) {
    SampleData data{};
    data.format.bitsPerSample = std::int16_t(8 * bytes);
    data.dataStart = 0;
    data.frameLimit = FRAMES_TO_THE_END;
    return data;
}

struct Shape {
    unsigned workers;
    std::size_t slots;
};
const Shape SHAPES[] = {{0, 1}, {1, 2}, {3, 4}, {8, 10}};

// Both designs, the classic (one state per channel) and the precise (two
// sections, six values per channel).
template <class Run>
void forEachDesign(std::int32_t rate, Run run) {
    run(ClassicFilter{designDefParameters(rate)}, "classic");
    PreciseFilter precise{};
    ASSERT_TRUE(designPrecise(rate, precise.d)) << rate;
    run(precise, "precise");
}

// Blocks of several chains run on each level of kernels the CPU has: the
// SSE2 pairs, and where it has AVX the pairs of chains side by side, their
// dither made frame by frame, then where it has AVX2 four generators at a
// time, then AVX-512's (its dither in 512-bit lanes, the precise design's
// four chains in one 512-bit register); a block of one chain runs on the pairs alone.
#if defined(TORALUNE_WIDE_KERNELS)
// Whether this CPU runs a level's instructions, asked of the CPU here rather
// than of the tool's probe, so that a probe that found too little cannot
// leave a level untested.
bool cpuRuns(Kernels level) {
    __builtin_cpu_init();
    switch (level) {
    case Kernels::sse2:
        return true;
    case Kernels::avx:
        return __builtin_cpu_supports("avx");
    case Kernels::avx2:
        return __builtin_cpu_supports("avx") && __builtin_cpu_supports("avx2");
    case Kernels::avx512:
        return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("avx512f") &&
               __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl");
    }
    return false;
}
#endif

template <class Run>
void forEachKernel([[maybe_unused]] std::size_t blockFrames, Run run) {
#if defined(TORALUNE_WIDE_KERNELS)
    struct Restore {
        Kernels level = kernels().load();
        ~Restore() {
            kernels() = level;
        }
    } restore;
    struct Kernel {
        Kernels level;
        const char* name;
    };
    for (Kernel k : {Kernel{Kernels::sse2, ""},
                     {Kernels::avx, ", AVX"},
                     {Kernels::avx2, ", AVX with AVX2 dither"},
                     {Kernels::avx512, ", AVX-512"}}) {
        if (!cpuRuns(k.level) || (k.level != Kernels::sse2 && blockFrames < 4096))
            continue;
        kernels() = k.level;
        run(k.name);
    }
#else
    run("");
#endif
}

TEST(Pipeline, OutputPassWritesThePlainFiltersFrames) {
    for (const Workload& w : workloads()) {
        for (const SampleWord& word : wordsFor(w.bytes)) {
            forEachDesign(w.rate, [&](const auto& design, const char* designName) {
                ModelResult expected = plainPass(design, w.frames, 0.8, word);
                std::string tail = w.frames.substr(w.frames.size() / (2 * w.bytes) * (2 * w.bytes));
                // Blocks of 4096 frames are converted as two chains (four
                // for the classic design on AVX), each interval filtered
                // before it is converted; the rejoin meets each at its start.
                for (std::size_t blockFrames : {256, 4096})
                forEachKernel(blockFrames, [&](const char* kernel) {
                for (const Shape& shape : SHAPES) {
                    // Into a regular file: written at offsets when the source's
                    // size is known (a file, or a stream whose header declares
                    // one: here longer than the stream, so the reservation is
                    // cut back) and that is allowed, else in order; into
                    // memory: in order. The header before the
                    // frames puts them off a page boundary; the file is
                    // write-only, as the tool opens its destinations.
                    struct Route {
                        bool pipeSource, toFile;
                        bool atOffsets;
                        bool declared;  // the data size given, 64 bytes past the end
                    };
                    for (Route route : {Route{false, true, true, false}, {false, true, false, false}, {true, true, true, false},
                                        {true, true, true, true}, {false, false, true, false}, {true, false, true, false}}) {
                        const bool pipeSource = route.pipeSource, toFile = route.toFile;
                        SCOPED_TRACE(std::string(w.name) + ", rate " + std::to_string(w.rate) + ", " + designName + ", " +
                                     wordName(word) + ", " + std::to_string(blockFrames) + "-frame blocks" + kernel + ", " +
                                     std::to_string(shape.workers) + " workers, " +
                                     (pipeSource ? "pipe" : "file") +
                                     (!toFile                                    ? " to memory"
                                      : !route.atOffsets || (pipeSource && !route.declared) ? " to a file in order"
                                                                                               : " to a file at offsets"));
                        Source source = openSource(w.frames, pipeSource);
                        const std::string header = "header of 45 bytes, not a whole frame's worth";
                        char* buffer = nullptr;
                        std::size_t size = 0;
                        // Named for the process: another run of the suite may share the folder.
                        const std::string outPath =
                            ::testing::TempDir() + "pipeline-out-" + std::to_string(getpid()) + ".bin";
                        std::FILE* out = toFile ? std::fopen(outPath.c_str(), "wb") : open_memstream(&buffer, &size);
                        ASSERT_NE(out, nullptr);
                        std::fwrite(header.data(), 1, header.size(), out);
                        RunFiles files{source.stream, out, 0};
                        OutputMaxima maxima{};
                        SampleData data = framesFromStart(w.bytes);
                        if (route.declared)
                            data.frameLimit = (long long)w.frames.size() + 64;
                        Fault fault = outputPass(files, data, design, 0.8, word,
                                                 {blockFrames, shape.workers, shape.slots, route.atOffsets}, maxima);
                        std::fwrite("end", 1, 3, out);
                        std::fclose(out);
                        std::string written = toFile ? readFile(outPath) : std::string(buffer, size);
                        if (toFile)
                            std::remove(outPath.c_str());
                        std::free(buffer);
                        closeSource(source);
                        ASSERT_EQ(fault, Fault::none);
                        EXPECT_BYTES_EQ(written, header + expected.frames + tail + "end");
                        EXPECT_EQ(maxima.maxLeft, expected.maxLeft);
                        EXPECT_EQ(maxima.maxRight, expected.maxRight);
                        EXPECT_EQ(maxima.clipped, expected.clipped);
                    }
                }
                });
            });
        }
    }
}

// With automatic gain the measure pass keeps, where warm-ups weigh, the true
// states where the output pass's chains of each block start
// (trueChainStarts); the output pass starts its chains there, with no
// warm-up. They must be the true chain's: then the rejoin rewrites nothing
// and the output is the plain loop's. A guess warmed up over only 2048
// frames at 6367 S/sec is far from the true chain, so starts that are not
// the true states show as rewritten frames.
TEST(Pipeline, OutputChainsStartedWhereTheMeasurePassFoundTheTrueChainAreExact) {
    const std::size_t frames = 16384;
    for (std::int32_t rate : {6367, 44100}) {
        forEachDesign(rate, [&](const auto& design, const char* designName) {
            using Design = std::decay_t<decltype(design)>;
            forEachKernel(frames, [&](const char* kernel) {
                SCOPED_TRACE(std::to_string(rate) + " S/sec, " + designName + kernel);
                const std::size_t prefix = std::min<std::size_t>(warmUpFrames(design), 2048);
                const std::string in = frameBytes(noiseFrames(prefix + frames, 30000, 9));
                const auto* bytes = reinterpret_cast<const std::uint8_t*>(in.data());
                FilterState<Design> entering{};
                Peaks unused{};
                measureFrames(design, entering, bytes, prefix, unused);
                FilterState<Design> plain = entering;
                std::vector<std::uint8_t> expected(4 * frames), out(4 * frames);
                OutputMaxima maxima{};
                filterFrames(design, plain, bytes + 4 * prefix, frames, 0.8, expected.data(), maxima);

                BlockWork<Design> w{};
                w.design = &design;
                reserveWork(w, frames);
                w.in = bytes + 4 * prefix;
                w.prefix = prefix;
                w.frames = frames;
                w.out = nullptr;
                w.gain = 1.0;
                w.word = sampleWord(2, 2, Rounding::truncate);
                filterFromGuess(w, static_cast<const FilterState<Design>*>(nullptr));
                FilterState<Design> state = entering;
                rejoin(w, state);
                FilterState<Design> starts[MAX_CHAINS];
                const std::size_t chains = trueChainStarts(w, entering, starts);
                // Several chains, so that the later ones' starts are checked
                // too (one where the portable path runs one).
                ASSERT_EQ(chains, MAX_CHAINS > 1 ? kernelTable().outputChains : 1u);

                w.out = out.data();
                w.gain = 0.8;
                w.word = CLASSIC_WORD;
                filterFromGuess(w, static_cast<const FilterState<Design>*>(nullptr), starts, chains);
                ASSERT_EQ(w.chains, chains);
                state = entering;
                rejoin(w, state);
                EXPECT_EQ(w.rewritten, 0u);
                EXPECT_TRUE(out == expected);
            });
        });
    }
}

TEST(Pipeline, MeasurePassGivesThePlainFiltersPeaks) {
    for (const Workload& w : workloads()) {
        forEachDesign(w.rate, [&](const auto& design, const char* designName) {
            ModelResult expected = plainPass(design, w.frames, 1.0, sampleWord(w.bytes, w.bytes, Rounding::truncate));
            // Blocks of 4096 frames are measured as several chains side by
            // side, which the rejoin meets in turn.
            for (std::size_t blockFrames : {256, 4096})
            forEachKernel(blockFrames, [&](const char* kernel) {
            for (const Shape& shape : SHAPES) {
                for (bool pipeSource : {false, true}) {
                    SCOPED_TRACE(std::string(w.name) + ", rate " + std::to_string(w.rate) + ", " + designName + ", " +
                                 std::to_string(blockFrames) + "-frame blocks" + kernel + ", " + std::to_string(shape.workers) +
                                 " workers, " + (pipeSource ? "pipe" : "file"));
                    Source source = openSource(w.frames, pipeSource);
                    RunFiles files{source.stream, nullptr, 0};
                    Peaks peaks{};
                    Fault fault = measurePass(files, framesFromStart(w.bytes), design,
                                              {blockFrames, shape.workers, shape.slots}, peaks);
                    closeSource(source);
                    ASSERT_EQ(fault, Fault::none);
                    // Bit for bit: the gain is derived from them.
                    EXPECT_TRUE(sameBits(peaks.peakLeft, expected.peakLeft)) << peaks.peakLeft << " " << expected.peakLeft;
                    EXPECT_TRUE(sameBits(peaks.peakRight, expected.peakRight)) << peaks.peakRight << " " << expected.peakRight;
                }
            }
            });
        });
    }
}

// A declared data size ends the frames inside the input; a partial frame
// inside it is left for the copy of what follows.
TEST(Pipeline, FramesStopAtTheDeclaredSize) {
    std::string frames = frameBytes(noiseFrames(5000, 9000));
    for (long long limit : {0ll, 3ll, 4ll, 1022ll, 1024ll, 1025ll, 12345ll}) {
        for (bool pipeSource : {false, true}) {
            SCOPED_TRACE(std::to_string(limit) + (pipeSource ? " pipe" : " file"));
            Source source = openSource(frames, pipeSource);
            char* buffer = nullptr;
            std::size_t size = 0;
            std::FILE* out = open_memstream(&buffer, &size);
            RunFiles files{source.stream, out, 0};
            SampleData data = framesFromStart();
            data.frameLimit = limit;
            OutputMaxima maxima{};
            ClassicFilter filter{designDefParameters(44100)};
            ASSERT_EQ(outputPass(files, data, filter, 1.0, CLASSIC_WORD, {256, 2, 3}, maxima), Fault::none);
            std::fclose(out);
            std::string written(buffer, size);
            std::free(buffer);
            closeSource(source);
            std::size_t frameBytesDone = std::size_t(limit / 4 * 4);
            EXPECT_BYTES_EQ(written, modelPass(frames.substr(0, frameBytesDone), 44100, 1.0).frames +
                                         frames.substr(frameBytesDone));
        }
    }
}

// A signal with a handler interrupts a blocking read of the stream; the read
// is taken up again rather than ending the frames as failed.
TEST(Pipeline, StreamReadsSurviveSignals) {
    struct sigaction action {};
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);  // no SA_RESTART: reads return EINTR
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGALRM, &action, &previous), 0);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::string frames = frameBytes(noiseFrames(20000, 9000));
    std::thread feeder([&] {
        // Slowly, so that the reader blocks while the timer fires.
        for (std::size_t at = 0; at < frames.size(); at += 8192) {
            std::size_t n = std::min<std::size_t>(8192, frames.size() - at);
            if (write(fds[1], frames.data() + at, n) != ssize_t(n))
                break;  // the reader gave up
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
        close(fds[1]);
    });
    struct itimerval timer {{0, 1000}, {0, 1000}};
    setitimer(ITIMER_REAL, &timer, nullptr);
    std::FILE* in = fdopen(fds[0], "rb");
    char* buffer = nullptr;
    std::size_t size = 0;
    std::FILE* out = open_memstream(&buffer, &size);
    RunFiles files{in, out, 0};
    OutputMaxima maxima{};
    ClassicFilter filter{designDefParameters(44100)};
    Fault fault = outputPass(files, framesFromStart(), filter, 1.0, CLASSIC_WORD, {256, 0, 1}, maxima);
    struct itimerval off {};
    setitimer(ITIMER_REAL, &off, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    std::fclose(in);  // a reader that gave up early must not leave the feeder blocked
    feeder.join();
    sigaction(SIGALRM, &previous, nullptr);
    std::fclose(out);
    std::string written(buffer, size);
    std::free(buffer);
    ASSERT_EQ(fault, Fault::none);
    EXPECT_BYTES_EQ(written, modelPass(frames, 44100, 1.0).frames);
}

} // namespace

namespace {

// Every output word the options give, at gains that reach the conversion's
// edges (a small gain, whose values round near 0; unity; the words' limits
// clamped; values beyond the 32-bit range), converted by each level of
// kernels the CPU has and rejoined, against the plain loop: its frames,
// largest |o|, clipped samples and end state. A block of several chains,
// the first from the true state, the others from warm-ups that meet the
// true chain: their intervals are the kernels' own output.
TEST(Pipeline, EachLevelConvertsEveryWordAsThePlainLoop) {
    const std::size_t frames = 16384;
    forEachDesign(44100, [&](const auto& design, const char* designName) {
        using Design = std::decay_t<decltype(design)>;
        for (int inBytes : {2, 3}) {
            const std::size_t prefix = warmUpFrames(design);
            // Full scale noise: no silence, where the rejoin would write
            // the frames again.
            const std::vector<Frame> noise = noiseFrames(prefix + frames, 32767, 17);
            const std::string in = inBytes == 2 ? frameBytes(noise) : widened(frameBytes(noise));
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(in.data());
            const std::uint8_t* block = bytes + 2 * inBytes * prefix;
            FilterState<Design> entering{};
            Peaks unused{};
            measureFrames(design, entering, bytes, prefix, unused, inBytes);
            for (int outBytes : {2, 3})
            for (Rounding rounding : {Rounding::truncate, Rounding::nearest, Rounding::dither})
            for (double gain : {0.001, 1.0, 3.5, 1e6}) {
                const SampleWord word = sampleWord(inBytes, outBytes, rounding);
                const std::uint64_t first = 4000000007u;  // the dither's frame index
                FilterState<Design> plain = entering;
                std::vector<std::uint8_t> expected(2 * outBytes * frames);
                OutputMaxima most{};
                filterFrames(design, plain, block, frames, gain, expected.data(), most, word, first);
                forEachKernel(frames, [&](const char* kernel) {
                    SCOPED_TRACE(std::string(designName) + ", " + wordName(word) + ", gain " + std::to_string(gain) +
                                 kernel);
                    std::vector<std::uint8_t> out(expected.size());
                    BlockWork<Design> w{};
                    w.design = &design;
                    reserveWork(w, frames);
                    w.in = block;
                    w.prefix = prefix;
                    w.frames = frames;
                    w.out = out.data();
                    w.gain = gain;
                    w.word = word;
                    w.firstFrame = first;
                    FilterState<Design> state = entering;
                    filterFromGuess(w, &state);
                    ASSERT_EQ(w.chains > 1, MAX_CHAINS > 1);
                    rejoin(w, state);
                    OutputMaxima maxima{};
                    keepMaxima(w, maxima);
                    EXPECT_TRUE(out == expected);
                    EXPECT_EQ(maxima.maxLeft, most.maxLeft);
                    EXPECT_EQ(maxima.maxRight, most.maxRight);
                    EXPECT_EQ(maxima.clipped, most.clipped);
                    EXPECT_TRUE(sameState(state.channel[0], plain.channel[0]) &&
                                sameState(state.channel[1], plain.channel[1]));
                    // The block is the kernels' output, not the rejoin's.
                    EXPECT_EQ(w.rewritten, 0u);
                });
            }
        }
    });
}

// Audio that ends in, or is broken by, digital silence, filtered block by
// block as the workers and the taker do (each block from a guess warmed up
// over the frames before it, then rejoined). After signal, the true chain
// decays to subnormals that repeat under zero input, while a guess warmed
// up over silence is exactly 0: the two never meet there, and the rejoin
// fills the silence in from the repeating states, leaving alone what
// blanking writes as 0. Each block's output is checked as a positioned
// destination receives it: the worker's, then the rejoin's first
// `rewritten` frames over it; and a block that is silent with its prefix is
// left as the worker wrote it, where the prefix covers the blanking. Guesses
// warmed up too briefly make the rejoin mend them.
TEST(Pipeline, SilenceShapesAreThePlainFiltersFramesBlockByBlock) {
    auto tone = [](std::size_t count, double period, int amplitude) {
        std::vector<Frame> frames(count);
        for (std::size_t n = 0; n < count; ++n) {
            const double v = amplitude * std::sin(6.283185307179586 * double(n) / period);
            frames[n] = Frame{std::int16_t(v), std::int16_t(-v / 2)};
        }
        return frames;
    };
    auto silenceAfter = [](std::vector<Frame> signal, std::size_t total) {
        signal.resize(total, Frame{0, 0});
        return signal;
    };
    struct SilenceShape {
        const char* name;
        std::vector<Frame> frames;
    };
    std::vector<SilenceShape> shapes;
    std::vector<Frame> toneNoise = tone(3000, 44.1, 12000), noise = noiseFrames(3000, 12000, 31);
    for (std::size_t n = 0; n < toneNoise.size(); ++n)
        toneNoise[n] = Frame{std::int16_t(toneNoise[n].first + noise[n].first),
                             std::int16_t(toneNoise[n].second + noise[n].second)};
    shapes.push_back({"tone and noise, then digital silence, odd length", silenceAfter(toneNoise, 60001)});
    shapes.push_back({"a tone, then digital silence", silenceAfter(tone(3000, 44.1, 16000), 60000)});
    shapes.push_back({"full-scale noise, then digital silence", silenceAfter(noiseFrames(3000, 32767, 32), 60000)});
    std::vector<Frame> effects;
    for (int k = 0; k < 8; ++k) {
        std::vector<Frame> burst = silenceAfter(noiseFrames(700, 20000, std::uint32_t(40 + k)), 700 + 5300 + 131 * k);
        effects.insert(effects.end(), burst.begin(), burst.end());
    }
    shapes.push_back({"a burst every few blocks", effects});
    std::vector<Frame> oneSide = silenceAfter(toneNoise, 50000);
    for (std::size_t n = 3000; n < 50000; ++n)
        oneSide[n].first = std::int16_t(n % 7 == 0 ? 300 : -200);  // the left plays on alone
    shapes.push_back({"one channel silent after signal", oneSide});
    std::vector<Frame> silentStart = constantFrames(20000, 0, 0);
    std::vector<Frame> late = silenceAfter(toneNoise, 30000);
    silentStart.insert(silentStart.end(), late.begin(), late.end());
    shapes.push_back({"silent start, signal, silence", silentStart});
    // Near silence: a quarter of the samples +-1 (a converter's dither
    // over digital silence), where no run is long enough to blank.
    std::vector<Frame> lsb = silenceAfter(toneNoise, 40000);
    std::uint32_t seed = 7;
    for (std::size_t n = 3000; n < lsb.size(); ++n)
        for (std::int16_t* v : {&lsb[n].first, &lsb[n].second}) {
            seed = seed * 1664525u + 1013904223u;
            *v = std::int16_t((seed >> 28) == 0 ? 1 : (seed >> 28) < 4 ? -1 : (seed >> 28) < 5 ? 1 : 0);
        }
    shapes.push_back({"+-1 in a quarter of the samples after signal", lsb});
    // Runs ending a few frames before, at and after block starts.
    std::vector<Frame> edges = constantFrames(40000, 0, 0);
    for (std::size_t b = 1; b < 9; ++b)
        edges[b * 4096 - 150 + 37 * b] = Frame{std::int16_t(9000), std::int16_t(-9000)};
    shapes.push_back({"lone clicks about block starts", edges});

    for (std::int32_t rate : {44100, 192000})
    for (const SilenceShape& shape : shapes) {
        const std::string bytes = frameBytes(shape.frames);
        const auto* in = reinterpret_cast<const std::uint8_t*>(bytes.data());
        const std::size_t total = shape.frames.size();
        forEachDesign(rate, [&](const auto& design, const char* designName) {
            using Design = std::decay_t<decltype(design)>;
            for (const SampleWord& word : wordsFor(2))
            for (std::size_t blockFrames : {4096, 1536})
            for (bool shortPrefix : {false, true})
            forEachKernel(blockFrames, [&](const char* kernel) {
                SCOPED_TRACE(std::string(shape.name) + ", " + std::to_string(rate) + " S/sec, " + designName + ", " +
                             wordName(word) + ", " + std::to_string(blockFrames) + "-frame blocks" + kernel +
                             (shortPrefix ? ", guesses warmed up over 24 frames" : ""));
                const double gain = 0.9;
                const std::size_t outFrame = 2 * std::size_t(word.outBytes);
                FilterState<Design> plain{};
                OutputMaxima expectedMaxima{};
                std::vector<std::uint8_t> expected(outFrame * total);
                filterFrames(design, plain, in, total, gain, expected.data(), expectedMaxima, word);
                Peaks expectedPeaks{};
                FilterState<Design> measured{};
                measureFrames(design, measured, in, total, expectedPeaks);

                // Too short a warm-up leaves guesses the rejoin must mend,
                // and a zero run entering a block longer than the worker sees.
                const std::size_t prefix = shortPrefix ? 24 : std::min(warmUpFrames(design), blockFrames);
                const std::uint64_t blanks = silenceBlanks(design, gain, word);
                BlockWork<Design> w{};
                w.design = &design;
                reserveWork(w, blockFrames);
                w.prefix = prefix;
                w.gain = gain;
                w.word = word;
                std::vector<std::uint8_t> out(outFrame * total), guessed(outFrame * blockFrames);
                FilterState<Design> state{}, measuring{};
                OutputMaxima maxima{};
                Peaks peaks{};
                for (std::size_t at = 0; at < total; at += blockFrames) {
                    const std::size_t frames = std::min(blockFrames, total - at);
                    w.in = in + 4 * at;
                    w.frames = frames;
                    w.firstFrame = at;
                    FilterState<Design> first{};
                    if (at == 0)
                        startIfNeeded(design, first, in);

                    w.out = nullptr;
                    filterFromGuess(w, at == 0 ? &first : nullptr);
                    startIfNeeded(design, measuring, w.in);
                    rejoin(w, measuring);
                    keepPeaks(w, peaks);

                    w.out = out.data() + outFrame * at;
                    filterFromGuess(w, at == 0 ? &first : nullptr);
                    std::copy(w.out, w.out + outFrame * frames, guessed.begin());
                    startIfNeeded(design, state, w.in);
                    rejoin(w, state);
                    keepMaxima(w, maxima);
                    ASSERT_LE(w.rewritten, frames);
                    std::copy(w.out, w.out + outFrame * w.rewritten, guessed.begin());
                    ASSERT_TRUE(std::equal(guessed.begin(), guessed.begin() + std::ptrdiff_t(outFrame * frames), w.out))
                        << "frames of block " << at / blockFrames << " changed past the " << w.rewritten
                        << " written again";
                    const bool silentWithPrefix =
                        at > 0 && std::all_of(in + 4 * (at - prefix), in + 4 * (at + frames),
                                              [](std::uint8_t b) { return b == 0; });
                    if (silentWithPrefix && !shortPrefix && (blanks == NEVER_BLANKED || prefix + 1 >= blanks)) {
                        EXPECT_EQ(w.rewritten, 0u) << "block " << at / blockFrames;
                    }
                }
                EXPECT_TRUE(out == expected);
                EXPECT_EQ(maxima.maxLeft, expectedMaxima.maxLeft);
                EXPECT_EQ(maxima.maxRight, expectedMaxima.maxRight);
                EXPECT_EQ(maxima.clipped, expectedMaxima.clipped);
                EXPECT_TRUE(sameBits(peaks.peakLeft, expectedPeaks.peakLeft) &&
                            sameBits(peaks.peakRight, expectedPeaks.peakRight));
                for (int c = 0; c < 2; ++c) {
                    EXPECT_TRUE(sameState(state.channel[c], plain.channel[c])) << c;
                    EXPECT_EQ(state.zeros[c], plain.zeros[c]) << c;
                    EXPECT_TRUE(sameState(measuring.channel[c], measured.channel[c])) << c;
                    EXPECT_EQ(measuring.zeros[c], measured.zeros[c]) << c;
                }
            });
        });
    }
}

// Each level's dither made several frames at a time (the kernels' and the
// scaled frames' outside a sheet's spans) is ditherOf's, at frame indices
// whose carries cross 32 bits.
TEST(Pipeline, EachLevelsDitherLanesAreThePlainDither) {
    forEachKernel(INTERVAL_FRAMES * 16, [&](const char* kernel) {
        SCOPED_TRACE(kernel);
        const KernelTable* table = &kernelTable();
        if (table->ditherLanes == nullptr)
            return;
        for (std::uint64_t first : {std::uint64_t(0), std::uint64_t(0xFFFFFF80u), std::uint64_t(1) << 62}) {
            alignas(32) double lanes[4 * INTERVAL_FRAMES];
            const std::uint64_t second = first + 3 * INTERVAL_FRAMES + 1;
            table->ditherLanes(first, second, lanes);
            for (std::size_t n = 0; n < INTERVAL_FRAMES; ++n)
                for (int c = 0; c < 2; ++c) {
                    ASSERT_TRUE(sameBits(lanes[4 * n + std::size_t(c)], ditherOf(first + n, c))) << n;
                    ASSERT_TRUE(sameBits(lanes[4 * n + 2 + std::size_t(c)], ditherOf(second + n, c))) << n;
                }
        }
    });
}

} // namespace
