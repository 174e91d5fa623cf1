// Filtered frames end to end: every byte of the destination against the
// plain frame-at-a-time model, in both gain modes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "dsp/filter_design.h"
#include "wave_fixture.h"

namespace {

using namespace fixture;

// Runs the real tool on one generated WAVE file per conversion and hands back its status and
// printed text. The tests then compare out.wav with the model's result for the same frames and
// gain, and the last printed lines with the maxima or the measured gain they expect.
class Processing : public TempDirTest {
protected:
    // Both paths are the same on every call, so a test that converts in a loop must read out.wav
    // before it converts again.
    RunResult convert(const std::string& source, const std::string& gain) {
        writeFile(path("in.wav"), source);
        return runTool({path("in.wav"), path("out.wav"), gain});
    }
    // Returns the line with its newline. The search starts one character before the final newline,
    // so that one is not found: "a\nb\n" gives "b\n". With a single line rfind() yields npos,
    // which wraps to 0 when 1 is added, and the whole text comes back.
    std::string lastLine(const std::string& out) {
        std::size_t end = out.size() - 1;
        return out.substr(out.rfind('\n', end - 1) + 1);
    }
    // Cuts the last line off and takes the last line of what remains. With automatic gain that is
    // the measuring line, printed just before the line for the output.
    std::string secondLastLine(const std::string& out) {
        std::string rest = out.substr(0, out.size() - lastLine(out).size());
        return lastLine(rest);
    }
};

// Size fields are expected back exactly as they were, even wrong ones: the RIFF size stays 0 and a
// data size beyond the end of the file is not corrected.
TEST_F(Processing, EverythingAfterTheFramesIsCarriedOverAndTheLengthKept) {
    struct Case {
        const char* name;
        std::string beforeFrames;  // everything up to the data header, included
        std::string frames;        // the bytes the tool filters
        std::string after;         // bytes carried over unchanged
    };
    const std::string fmt = chunk("fmt ", fmtBody());
    const std::string list = chunk("LIST", "INFOISFT" + le32(6) + "rip1.0");
    // The length 15 has to be given because the literal contains zero bytes, at the first of which
    // a plain string would end.
    const std::string id3 = chunk("id3 ", std::string("ID3\x03\x00\x00\x00\x00\x00\x05tags!", 15));
    const std::string head = "RIFF" + le32(0) + "WAVE" + fmt;
    // 2000 frames of four bytes are 8000 bytes, the data size most cases declare. Sizes 8001 and
    // 8002 therefore leave one or two bytes that form no whole frame and belong to what is carried
    // over.
    std::string noise = frameBytes(noiseFrames(2000, 20000, 7));
    // Several blocks of frames, the last one partial, with a silent stretch
    // across a block boundary.
    std::vector<Frame> longFrames = noiseFrames(300001, 20000, 9);
    std::fill(longFrames.begin() + 100000, longFrames.begin() + 200000, Frame{0, 0});
    std::string longNoise = frameBytes(longFrames);
    const Case cases[] = {
        {"LIST after the data", head + "data" + le32(8000), noise, list},
        {"id3 and LIST after the data", head + "data" + le32(8000), noise, id3 + list},
        {"odd data size with pad byte", head + "data" + le32(8001), noise, std::string("\x11\0", 2) + list},
        {"data size not a multiple of four", head + "data" + le32(8002), noise, "\x11\x22" + list},
        {"streamed size 0 runs to the end", head + "data" + le32(0), noise, ""},
        {"streamed size -1 runs to the end", head + "data" + le32(0xFFFFFFFFu), noise, ""},
        {"streamed size with a partial last frame", head + "data" + le32(0), noise, "\x01\x02\x03"},
        {"size beyond the end of a cut file", head + "data" + le32(100000), noise, "\x01\x02"},
        {"data size 0 at the very end", head + "data" + le32(0), "", ""},
        {"many blocks, then a tag chunk", head + "data" + le32(std::uint32_t(longNoise.size())), longNoise, list},
        {"many blocks, streamed", head + "data" + le32(0), longNoise, "\x05"},
        {"extensible fmt and LIST before the data",
         "RIFF" + le32(0) + "WAVE" + list + chunk("fmt ", fmtBody() + le16(22) + std::string(22, '\x01')) +
             "data" + le32(8000),
         noise, list},
    };
    // Each case goes through a fixed gain and two automatic ones. "A" alone aims at a peak of
    // 30000, while "a32767" names its own target and also shows that the lower-case letter works.
    for (const Case& c : cases) {
        for (std::string gain : {"0.8", "A", "a32767"}) {
            SCOPED_TRACE(std::string(c.name) + ", gain " + gain);
            std::string source = c.beforeFrames + c.frames + c.after;
            RunResult r = convert(source, gain);
            ASSERT_EQ(r.status, 0) << r.out;
            // The model measures only the bytes in c.frames, so a tool that let carried-over bytes
            // into its measurement would arrive at another gain and fail the comparison.
            double g = gain == "0.8" ? 0.8 : modelAutoGain(c.frames, 44100, gain == "A" ? 30000 : 32767);
            ModelResult m = modelPass(c.frames, 44100, g);
            std::string out = readFile(path("out.wav"));
            ASSERT_EQ(out.size(), source.size());
            EXPECT_BYTES_EQ(out, c.beforeFrames + m.frames + c.after);
            EXPECT_EQ(lastLine(r.out), "file[" + path("out.wav") + "] max:(" + std::to_string(m.maxLeft) + "," +
                                           std::to_string(m.maxRight) + ")\n");
        }
    }
}

// At the lowest rates the filter forgets its start slowly: blocks filtered
// from a guess meet the true chain late, or only in the next block, and
// blocks are longer there (over 400,000 frames at 6367 S/sec): enough frames
// for several, and more than a short source has, so that workers take
// them. A short source is converted on one thread in shorter blocks (but
// still long enough for the warm-up at 6367 S/sec). A silence lies across a
// boundary.
TEST_F(Processing, SlowlyForgettingRatesStayExactAcrossBlocks) {
    struct Case {
        std::int32_t rate;
        std::size_t frames;
    };
    // Every frame count here must stay above 530000, because the silence written below fills
    // frames 400000 to 529999 without checking the length.
    for (Case c : {Case{6367, 1100001}, {8000, 1100001}, {192000, 1100001}, {6367, 600001}, {44100, 600001}}) {
        const std::int32_t rate = c.rate;
        std::vector<Frame> frames = noiseFrames(c.frames, 30000, 12);
        std::fill(frames.begin() + 400000, frames.begin() + 530000, Frame{0, 0});
        std::string data = frameBytes(frames);
        std::string source = canonicalWave(frames, rate) + chunk("LIST", "INFO");
        for (std::string gain : {"1.0", "A"}) {
            SCOPED_TRACE(std::to_string(rate) + ", " + std::to_string(c.frames) + " frames, gain " + gain);
            RunResult r = convert(source, gain);
            ASSERT_EQ(r.status, 0) << r.out;
            double g = gain == "A" ? modelAutoGain(data, rate, 30000) : 1.0;
            // The first 44 bytes are the canonical header, expected unchanged. The LIST chunk is
            // appended after the frames so that the end of the last block is checked against
            // following data as well.
            std::string expected = source.substr(0, 44) + modelPass(data, rate, g).frames + chunk("LIST", "INFO");
            EXPECT_BYTES_EQ(readFile(path("out.wav")), expected);
        }
    }
}

// Digital silence stays silent under dither once it has lasted long enough
// for the filter's tail to fall far below a step (auto-blanking): the new
// form through the block pipeline, on several workers and on one, against
// the plain loop, with silences across the boundaries of its blocks
// (131,072 frames), runs about the blanking length, a silent start and
// end, and one channel silent beside the other.
TEST_F(Processing, DitheredSilenceIsBlankedAsThePlainLoopBlanksIt) {
    std::vector<Frame> frames = noiseFrames(600000, 20000, 21);
    std::fill(frames.begin(), frames.begin() + 5000, Frame{0, 0});
    std::fill(frames.begin() + 100000, frames.begin() + 140000, Frame{0, 0});
    std::fill(frames.begin() + 262100, frames.begin() + 262444, Frame{0, 0});
    for (std::size_t k = 0; k < 26; ++k)
        std::fill(frames.begin() + 300000 + 1000 * k, frames.begin() + 300150 + 1010 * k, Frame{0, 0});
    for (std::size_t i = 380000; i < 450000; ++i)
        frames[i].first = 0;
    std::fill(frames.end() - 3000, frames.end(), Frame{0, 0});
    const std::string data = frameBytes(frames);
    for (std::int32_t rate : {32000, 192000}) {
        writeFile(path("in.wav"), canonicalWave(frames, rate));
        for (int bits : {16, 24}) {
            const ModelResult m = plainPass(preciseFor(rate), data, 1.0, sampleWord(2, bits / 8, Rounding::dither));
            for (const char* jobs : {"-j1", "-j8"}) {
                SCOPED_TRACE(std::to_string(rate) + " S/sec, " + std::to_string(bits) + " bits, " + jobs);
                RunResult r = runTool({"-f", jobs, "--bits=" + std::to_string(bits), path("in.wav"), path("out.wav")});
                ASSERT_EQ(r.status, 0) << r.err;
                std::string out = readFile(path("out.wav"));
                ASSERT_GE(out.size(), m.frames.size());
                EXPECT_BYTES_EQ(out.substr(out.size() - m.frames.size()), m.frames);
                // The silent start is written as zeros from its first frame.
                EXPECT_EQ(out.substr(out.size() - m.frames.size(), 4000 * bits / 4),
                          std::string(std::size_t(4000 * bits / 4), '\0'));
            }
        }
    }
}

TEST_F(Processing, AutoGainBringsTheLouderChannelToTheTarget) {
    struct Case {
        const char* name;
        std::vector<Frame> frames;
        std::string measureLine;  // after "file[<source>] "
        std::string outputMaxima;
    };
    // The left channel changes sign on every frame, which is the highest frequency the rate can
    // hold. Its level climbs by 50 a frame to 10000 at frame 200, while the right stays at 100, so
    // the left decides the gain.
    std::vector<Frame> alternating;
    for (int i = 0; i < 600; ++i) {
        // Faded in, so that the start-up transient stays below the steady swing.
        int level = std::min(i, 200) * 50;
        alternating.emplace_back(std::int16_t(i % 2 ? level : -level), std::int16_t(i % 2 ? 100 : -100));
    }
    // The gain is the target divided by the louder filtered peak: 30000 / 10000 = 3.0, which also
    // takes the other channel from 500 to 1500. Silence has no peak to divide by, so the gain
    // stays 1.0.
    const Case cases[] = {
        {"steady 10000 and 500", constantFrames(500, 10000, 500), "max:(10000.0,500.0)gain:3.0\n", "max:(30000,1500)"},
        {"equal peaks use the right", constantFrames(50, -2000, 2000), "max:(2000.0,2000.0)gain:15.0\n", "max:(30000,30000)"},
        {"louder right", constantFrames(50, 100, -3000), "max:(100.0,3000.0)gain:10.0\n", "max:(1000,30000)"},
        // Peaks are those of the filtered signal: treble falls to about 0.3.
        {"treble only", alternating, "", ""},
        {"silence keeps unity gain", constantFrames(100, 0, 0), "max:(  0.0,  0.0)gain:1.0\n", "max:(0,0)"},
        {"no frames at all", {}, "max:(  0.0,  0.0)gain:1.0\n", "max:(0,0)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string source = canonicalWave(c.frames);
        RunResult r = convert(source, "A");
        ASSERT_EQ(r.status, 0);
        // substr(44) is valid for the case without frames too: the file is then just the header
        // and the result is an empty string.
        std::string data = source.substr(44);
        double gain = modelAutoGain(data, 44100, 30000);
        ModelResult m = modelPass(data, 44100, gain);
        EXPECT_EQ(readFile(path("out.wav")), source.substr(0, 44) + m.frames);
        std::string measure = secondLastLine(r.out);
        std::string output = lastLine(r.out);
        // The measuring line names the source file and the output line the destination. The prefix
        // is asserted first because the comparison below cuts it off by length.
        std::string prefix = "file[" + path("in.wav") + "] ";
        ASSERT_EQ(measure.substr(0, prefix.size()), prefix);
        if (!c.measureLine.empty()) {
            EXPECT_EQ(measure.substr(prefix.size()), c.measureLine);
            EXPECT_EQ(output, "file[" + path("out.wav") + "] " + c.outputMaxima + "\n");
        } else {
            // At gain 1.0 the model shows the filtered peak itself: about 0.3 of 10000, hence 3000
            // with a margin of 300.
            ModelResult unscaled = modelPass(data, 44100, 1.0);
            EXPECT_NEAR(unscaled.peakLeft, 3000, 300);
            // These bounds are on the model's maxima. They hold for the tool as well because its
            // bytes were compared with the model's above. One step below the target is allowed for
            // rounding, none above it.
            EXPECT_GE(std::max(m.maxLeft, m.maxRight), 29999);
            EXPECT_LE(std::max(m.maxLeft, m.maxRight), 30000);
        }
    }
}

// The sign of the target passes into the gain, as a negative target is divided by a positive peak.
// The size of the gain depends on the noise, so only the minus sign is looked for in the report.
TEST_F(Processing, NegativeTargetInvertsThePolarity) {
    std::string source = canonicalWave(noiseFrames(500, 9000, 3));
    RunResult r = convert(source, "A-800");
    ASSERT_EQ(r.status, 0);
    std::string data = source.substr(44);
    double gain = modelAutoGain(data, 44100, -800);
    EXPECT_LT(gain, 0.0);
    EXPECT_EQ(readFile(path("out.wav")), source.substr(0, 44) + modelPass(data, 44100, gain).frames);
    EXPECT_NE(r.out.find("gain:-"), std::string::npos);
}

TEST_F(Processing, OverloadsSaturateAndAreReported) {
    struct Case {
        const char* name;
        std::int16_t left, right;
        const char* gain;
        std::int16_t writtenLeft, writtenRight;
        const char* report;  // maxima and overflow note
    };
    // The reported maxima are taken before the clamp to 16 bits: 20000 at gain 2.0 is reported as
    // 40000 but written as 32767. A sample of -32768 at gain 1.0 is written exactly, yet its
    // magnitude 32768 exceeds 32767 and counts as an overflow. At 1e300 both signs report
    // 2147483647.
    const Case cases[] = {
        {"steady overload at gain 2", 20000, -20000, "2.0", 32767, -32768, "max:(40000,40000) Overflow!\n"},
        {"within range", 16000, -16000, "2.0", 32000, -32000, "max:(32000,32000)\n"},
        {"full negative scale still overflows", -32768, 0, "1.0", -32768, 0, "max:(32768,0) Overflow!\n"},
        {"huge gain saturates the 32-bit value", 1, -1, "1e300", 32767, -32768, "max:(2147483647,2147483647) Overflow!\n"},
    };
    // 200 frames are converted frame by frame; 40,000 in whole intervals of
    // several chains, whose conversion clamps differently on the way.
    for (std::size_t frames : {std::size_t(200), std::size_t(40000)})
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(frames) + " frames");
        std::string source = canonicalWave(constantFrames(frames, c.left, c.right));
        RunResult r = convert(source, c.gain);
        ASSERT_EQ(r.status, 0);
        std::vector<Frame> out = framesOf(readFile(path("out.wav")).substr(44));
        // Without this check a shortened output would pass, since the loop below looks only at the
        // frames that are there.
        ASSERT_EQ(out.size(), frames);
        for (const Frame& f : out) {
            ASSERT_EQ(f.first, c.writtenLeft);
            ASSERT_EQ(f.second, c.writtenRight);
        }
        EXPECT_EQ(lastLine(r.out), "file[" + path("out.wav") + "] " + c.report);
    }
}

// The filter has to start from the first sample, not from zero, or the first frames would creep up
// to the level. The right channel carries the negated level, and -32767 still fits in 16 bits.
TEST_F(Processing, SteadySignalPassesAtUnityFromTheFirstFrame) {
    for (std::int16_t level : {std::int16_t(0), std::int16_t(1), std::int16_t(-7), std::int16_t(12345),
                               std::int16_t(32767)}) {
        std::string source = canonicalWave(constantFrames(300, level, std::int16_t(-level)));
        ASSERT_EQ(convert(source, "1.0").status, 0);
        for (const Frame& f : framesOf(readFile(path("out.wav")).substr(44))) {
            ASSERT_LE(std::abs(f.first - level), 1);
            ASSERT_LE(std::abs(f.second + level), 1);
        }
    }
}

// Pre-emphasis with the exact inverse of the de-emphasis filter: each sample
// is chosen so that the filter lands nearest the wanted signal.
TEST_F(Processing, PreEmphasisedSignalComesBackWithinTwoSteps) {
    for (std::int32_t rate : {32000, 44100, 48000, 96000}) {
        SCOPED_TRACE(rate);
        // The filter computes y = a1 * previous x + a0 * x + b1 * previous y. The loop solves this
        // for x, so it needs the same parameters the tool uses at this rate.
        DefParameters p = designDefParameters(rate);
        std::vector<Frame> emphasised, wanted;
        // Zero is the right start here although the tool starts from its first sample: the sines
        // and the fade-in make the wanted signal 0 at n = 0, so the first sample is 0 as well.
        double prev[2] = {0, 0}, y[2] = {0, 0};
        for (int n = 0; n < 20000; ++n) {
            double t = double(n) / rate;
            double w[2] = {6000 * std::sin(2 * M_PI * 440 * t) + 2000 * std::sin(2 * M_PI * 9000 * t),
                           4000 * std::sin(2 * M_PI * 3000 * t) + 1500 * std::sin(2 * M_PI * 12000 * t)};
            if (n < 100) {
                w[0] *= n / 100.0;
                w[1] *= n / 100.0;
            }
            std::int16_t x[2];
            for (int c = 0; c < 2; ++c) {
                double v = std::nearbyint((w[c] - p.a1 * prev[c] - p.b1 * y[c]) / p.a0);
                x[c] = std::int16_t(std::clamp(v, -32768.0, 32767.0));
                // y is advanced with the rounded and clamped x, the one the tool will read, and
                // not with v. The next sample then makes up for the rounding error instead of
                // letting it add up. prev may change only after this line, which still needs the
                // old value.
                y[c] = (p.a1 * prev[c] + p.a0 * x[c]) + p.b1 * y[c];
                prev[c] = x[c];
            }
            emphasised.emplace_back(x[0], x[1]);
            wanted.emplace_back(std::int16_t(std::lround(w[0])), std::int16_t(std::lround(w[1])));
        }
        ASSERT_EQ(convert(canonicalWave(emphasised, rate), "1.0").status, 0);
        std::vector<Frame> out = framesOf(readFile(path("out.wav")).substr(44));
        ASSERT_EQ(out.size(), wanted.size());
        int worst = 0;
        for (std::size_t i = 0; i < out.size(); ++i)
            worst = std::max({worst, std::abs(out[i].first - wanted[i].first), std::abs(out[i].second - wanted[i].second)});
        // The emphasised samples, the wanted ones and the tool's output are each rounded to whole
        // steps, so an exact match cannot be asked for.
        EXPECT_LE(worst, 2);
    }
}

} // namespace

namespace {

// Takes the bytes in order, so swapped bytes change the result too. They must be read as unsigned
// char: a negative char would be sign-extended and alter the upper bits of h. The multiplication
// wraps modulo 2^64, which is well defined for unsigned values.
std::uint64_t fnv1a(const std::string& bytes) {
    std::uint64_t h = 0xcbf29ce484222325u;
    for (unsigned char c : bytes)
        h = (h ^ c) * 0x100000001b3u;
    return h;
}

// Every level of the kernels the CPU has writes the plain loops' bytes,
// through the real binary: the C library's tunables take features away from
// the probe (glibc.cpu.hwcaps), so that each lower level runs in its turn.
// Both designs, each rounding, into 16 and 24 bits from 16- and 24-bit
// sources, on one worker and on eight, from a file and through pipes; noise
// with a silent start and a silence across a block boundary (the blanking
// under dither).
TEST_F(Processing, EveryKernelLevelWritesThePlainLoopsBytes) {
    struct Level {
        const char* tunables;
        const char* name;
    };
    const Level levels[] = {{"", "the CPU's level"},
                            {"glibc.cpu.hwcaps=-AVX512F", "without AVX-512"},
                            {"glibc.cpu.hwcaps=-AVX2", "without AVX2"},
                            {"glibc.cpu.hwcaps=-AVX", "without AVX"}};
    // Each conversion runs at each level, on one worker and on eight, from a
    // file and through pipes.
    struct Conversion {
        int inBits;
        const char* filter;
        const char* dither;
        Rounding rounding;
        int outBits;
    };
    const Conversion conversions[] = {
        {16, "classic", "tpdf", Rounding::dither, 16},       {16, "classic", "tpdf", Rounding::dither, 24},
        {16, "classic", "none", Rounding::nearest, 16},      {16, "classic", "none", Rounding::nearest, 24},
        {16, "classic", "truncate", Rounding::truncate, 16}, {16, "classic", "truncate", Rounding::truncate, 24},
        {16, "precise", "tpdf", Rounding::dither, 16},       {16, "precise", "tpdf", Rounding::dither, 24},
        {16, "precise", "none", Rounding::nearest, 16},      {16, "precise", "none", Rounding::nearest, 24},
        {16, "precise", "truncate", Rounding::truncate, 16}, {16, "precise", "truncate", Rounding::truncate, 24},
        {24, "classic", "tpdf", Rounding::dither, 16},       {24, "classic", "tpdf", Rounding::dither, 24},
        {24, "classic", "none", Rounding::nearest, 16},      {24, "classic", "none", Rounding::nearest, 24},
        {24, "classic", "truncate", Rounding::truncate, 16}, {24, "classic", "truncate", Rounding::truncate, 24},
        {24, "precise", "tpdf", Rounding::dither, 16},       {24, "precise", "tpdf", Rounding::dither, 24},
        {24, "precise", "none", Rounding::nearest, 16},      {24, "precise", "none", Rounding::nearest, 24},
        {24, "precise", "truncate", Rounding::truncate, 16}, {24, "precise", "truncate", Rounding::truncate, 24},
    };
    const std::int32_t rate = 44100;
    std::vector<Frame> frames = noiseFrames(300000, 30000, 33);
    std::fill(frames.begin(), frames.begin() + 3000, Frame{0, 0});
    std::fill(frames.begin() + 120000, frames.begin() + 150000, Frame{0, 0});
    const std::string data16 = frameBytes(frames);
    const std::string data24 = widened(data16);
    for (int inBits : {16, 24}) {
        const int inBytes = inBits / 8;
        writeFile(path("in" + std::to_string(inBits) + ".wav"),
                  riff(chunk("fmt ", fmtBody(1, 2, rate, rate * 2 * inBytes, 2 * inBytes, inBits)) +
                       chunk("data", inBits == 16 ? data16 : data24)));
    }
    const ClassicFilter classic{designDefParameters(rate)};
    const PreciseFilter precise = preciseFor(rate);
    for (const Conversion& c : conversions) {
        const std::string& data = c.inBits == 16 ? data16 : data24;
        const std::string source = path("in" + std::to_string(c.inBits) + ".wav");
        const SampleWord word = sampleWord(c.inBits / 8, c.outBits / 8, c.rounding);
        const std::string expected = std::string(c.filter) == "classic" ? plainPass(classic, data, 1.0, word).frames
                                                                         : plainPass(precise, data, 1.0, word).frames;
        for (const Level& level : levels) {
            for (const char* route : {"-j1", "-j8", "pipes"}) {
                SCOPED_TRACE(std::to_string(c.inBits) + " bits, --filter=" + c.filter + " --dither=" + c.dither +
                             " --bits=" + std::to_string(c.outBits) + ", " + route + ", " + level.name);
                RunSetup setup;
                if (*level.tunables != 0)
                    setup.environment.push_back(std::string("GLIBC_TUNABLES=") + level.tunables);
                std::vector<std::string> args = {"--filter=" + std::string(c.filter),
                                                 "--dither=" + std::string(c.dither),
                                                 "--bits=" + std::to_string(c.outBits)};
                std::string out;
                if (std::string(route) == "pipes") {
                    setup.stdinPath = source;
                    args.insert(args.end(), {"-", "-"});
                    RunResult run = runTool(args, setup);
                    ASSERT_EQ(run.status, 0) << run.err;
                    out = run.out;
                } else {
                    args.insert(args.end(), {"-f", route, source, path("out.wav")});
                    RunResult run = runTool(args, setup);
                    ASSERT_EQ(run.status, 0) << run.err;
                    out = readFile(path("out.wav"));
                }
                ASSERT_GE(out.size(), expected.size());
                EXPECT_BYTES_EQ(out.substr(out.size() - expected.size()), expected);
            }
        }
    }
}

// The example's output, checked once against an independent computation;
// any change of arithmetic (a fused multiply-add, another order, another
// build type) changes these.
TEST_F(Processing, ExampleOutputBytesArePinned) {
    struct Case {
        const char* gain;
        std::uint64_t hash;
    };
    const Case cases[] = {{"1.0", 0xc8df396366f53cf0u}, {"0.8", 0xefa075cd3328d859u}, {"A", 0x17fa3a5c6a458d3bu}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.gain);
        // Reads the example straight from the source tree, so convert(), which writes its own
        // in.wav, is not used. TORALUNE_SOURCE_DIR must be a string literal for the two parts to
        // join.
        RunResult r = runTool({TORALUNE_SOURCE_DIR "/examples/emphasised.wav", path("out.wav"), c.gain});
        ASSERT_EQ(r.status, 0);
        // The hash covers the whole file, so a changed header byte fails here just like a changed
        // sample.
        EXPECT_EQ(fnv1a(readFile(path("out.wav"))), c.hash);
    }
}

} // namespace
