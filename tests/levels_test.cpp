// Levels through the real binary: digital silence in a flagged track stays
// digital silence under dither, and a gain keeps a partly flagged image's
// tracks at their levels beside each other.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "wave_fixture.h"

namespace {

using namespace fixture;
namespace fs = std::filesystem;

class Levels : public TempDirTest {};

// A 16-bit WAVE file, or the same frames as FLAC (the tool's copy into
// FLAC, which changes no sample).
void writeSource(const std::string& path, const std::vector<Frame>& frames, std::int32_t rate, const std::string& scratch) {
    if (path.substr(path.size() - 5) != ".flac") {
        writeFile(path, canonicalWave(frames, rate));
        return;
    }
    writeFile(scratch, canonicalWave(frames, rate));
    RunResult r = runTool({"-f", "--emphasis=none", scratch, path});
    ASSERT_EQ(r.status, 0) << r.err;
}

// The tail below which the output is blanked lies far below a step: the
// real recurrences of both designs, driven as hard as a 16-bit source can
// (full scale at Nyquist, a full-scale step, full-scale noise) and then
// given zeros, stay at or below 2^-20 of a 24-bit step (the finer word) from
// silenceBlanks' count on, at the lowest rate the tool serves, the lowest a
// cue sheet is likely to meet, and the highest.
TEST(Blanking, TheTailIsFarBelowAStepWhereSilenceIsBlanked) {
    auto check = [](const auto& design, std::int32_t rate, const char* name) {
        const SampleWord word = sampleWord(2, 3, Rounding::dither);
        const std::uint64_t blanks = silenceBlanks(design, 1.0, word);
        ASSERT_LT(blanks, std::uint64_t(200000)) << name << " " << rate;
        for (int drive = 0; drive < 3; ++drive) {
            std::vector<Frame> frames = drive == 0 ? std::vector<Frame>{} : drive == 1 ? constantFrames(5000, 32767, -32768)
                                                                                  : noiseFrames(5000, 32767, 4);
            for (int n = 0; drive == 0 && n < 5000; ++n)
                frames.push_back(n % 2 ? Frame{32767, 32767} : Frame{-32768, -32768});
            auto channel = startChannel(design, 0.0);
            for (const Frame& f : frames)
                step(design, channel, double(f.first));
            double largest = 0.0;
            for (std::uint64_t zeros = 1; zeros < 3 * blanks + 1000; ++zeros) {
                double y = step(design, channel, 0.0) * word.scale;
                if (zeros >= blanks)
                    largest = std::max(largest, std::fabs(y));
            }
            EXPECT_LE(largest, 0x1p-20) << name << " at " << rate << " S/sec, drive " << drive;
        }
    };
    for (std::int32_t rate : {6367, 32000, 192000}) {
        check(ClassicFilter{designDefParameters(rate)}, rate, "classic");
        check(preciseFor(rate), rate, "precise");
    }
}

// A flagged track's silent pre-gap, after an unflagged track of signal, is
// written as zeros under the default TPDF dither, WAVE and FLAC, at 32 and
// 192 kHz; so is the silence after its signal. The unflagged track is the
// source's, and the signal between the silences is converted.
TEST_F(Levels, SilenceInAFlaggedPreGapIsWrittenAsZeros) {
    for (std::int32_t rate : {32000, 192000}) {
        for (const char* extension : {".wav", ".flac"}) {
            SCOPED_TRACE(std::to_string(rate) + " S/sec, " + extension);
            const std::size_t second = std::size_t(rate);
            std::vector<Frame> frames = constantFrames(4 * second, 0, 0);
            std::vector<Frame> noise = noiseFrames(second, 8000, 17);
            std::copy(noise.begin(), noise.end(), frames.begin());
            std::copy(noise.begin(), noise.end(), frames.begin() + std::ptrdiff_t(5 * second / 2));
            const std::string name = std::string("disc") + extension;
            fs::remove_all(path("out"));
            fs::create_directory(path("out"));
            writeSource(path(name), frames, rate, path("scratch.wav"));
            writeFile(path("disc.cue"), "FILE \"" + name + "\" WAVE\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n"
                                        "  TRACK 02 AUDIO\n    FLAGS PRE\n    INDEX 00 00:01:00\n    INDEX 01 00:02:00\n");
            RunResult r = runTool({"-t", path("out"), path("disc.cue")});
            ASSERT_EQ(r.status, 0) << r.err;
            std::vector<Frame> out = framesWritten(path("out/" + name), path("decoded.wav"));
            ASSERT_EQ(out.size(), frames.size());
            EXPECT_TRUE(std::equal(out.begin(), out.begin() + std::ptrdiff_t(second), frames.begin()));
            // The filter's tail after the signal fades within a few
            // hundred frames; from then on the silence is 0.
            auto silentFrom = [&](std::size_t from, std::size_t to) {
                std::size_t noisy = 0;
                for (std::size_t n = from; n < to; ++n)
                    noisy += out[n] != Frame{0, 0};
                return noisy;
            };
            EXPECT_EQ(silentFrom(second + 2000, 5 * second / 2), 0u) << "the pre-gap and the track's silent start";
            EXPECT_EQ(silentFrom(7 * second / 2 + 2000, 4 * second), 0u) << "the silence after the signal";
            EXPECT_GT(silentFrom(5 * second / 2, 7 * second / 2), second / 2) << "the signal between";
        }
    }
}

// Into a shorter word the frames outside the flagged tracks are rounded and
// dithered too: their digital silence stays silent as well (a 24-bit image
// written as 16 bits), and their signal is what rounding it gives.
TEST_F(Levels, UnflaggedSilenceStaysSilentInAShorterWord) {
    const std::size_t second = 44100;
    std::vector<Frame> frames = constantFrames(3 * second, 0, 0);
    std::vector<Frame> noise = noiseFrames(second / 2, 8000, 23);
    std::copy(noise.begin(), noise.end(), frames.begin());
    std::copy(noise.begin(), noise.end(), frames.begin() + std::ptrdiff_t(2 * second));
    std::string data;  // 24 bits: the 16-bit values times 256, plus a low byte where there is signal
    for (const Frame& f : frames)
        for (int v : {int(f.first), int(f.second)})
        {
            data.push_back(char(v != 0 ? 0x5A : 0));
            data += le16(v);
        }
    writeFile(path("disc.wav"), riff(chunk("fmt ", fmtBody(1, 2, 44100, 44100 * 6, 6, 24)) + chunk("data", data)));
    writeFile(path("disc.cue"), "FILE \"disc.wav\" WAVE\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n"
                                "  TRACK 02 AUDIO\n    FLAGS PRE\n    INDEX 01 00:02:00\n");
    fs::create_directory(path("out"));
    RunResult r = runTool({"--bits=16", "-t", path("out"), path("disc.cue")});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<Frame> out = framesWritten(path("out/disc.wav"), "");
    ASSERT_EQ(out.size(), frames.size());
    std::size_t noisy = 0, off = 0;
    for (std::size_t n = second / 2 + 2000; n < 2 * second; ++n)
        noisy += out[n] != Frame{0, 0};
    EXPECT_EQ(noisy, 0u) << "the flat track's silence";
    for (std::size_t n = 0; n < second / 2; ++n)
        off += std::abs(out[n].first - frames[n].first) > 1 || std::abs(out[n].second - frames[n].second) > 1;
    EXPECT_EQ(off, 0u) << "the flat track's signal, rounded";
}

// A minute of digital silence, flagged, stays about as small as FLAC
// compresses silence (it grew fifty-fold when its silence was dithered).
TEST_F(Levels, ASilentFlaggedFlacStaysSmall) {
    writeSource(path("silent.flac"), constantFrames(60 * 44100, 0, 0), 44100, path("scratch.wav"));
    writeFile(path("silent.cue"), "FILE \"silent.flac\" WAVE\n  TRACK 01 AUDIO\n    FLAGS PRE\n    INDEX 01 00:00:00\n");
    fs::create_directory(path("out"));
    RunResult r = runTool({"-t", path("out"), path("silent.cue")});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto source = fs::file_size(path("silent.flac")), written = fs::file_size(path("out/silent.flac"));
    EXPECT_LE(written, 2 * source) << "source " << source << " bytes";
    std::vector<Frame> out = framesWritten(path("out/silent.flac"), path("decoded.wav"));
    EXPECT_EQ(std::count(out.begin(), out.end(), Frame{0, 0}), std::ptrdiff_t(60 * 44100));
}

// The largest |sample| of frames [from, to), both channels.
double peakOf(const std::vector<Frame>& frames, std::size_t from, std::size_t to) {
    int most = 0;
    for (std::size_t n = from; n < to && n < frames.size(); ++n)
        most = std::max({most, std::abs(int(frames[n].first)), std::abs(int(frames[n].second))});
    return most;
}

double decibels(double ratio) {
    return 20.0 * std::log10(ratio);
}

// A gain on an image whose sheet flags its middle track of three applies to
// all three: a 100 Hz sine (where de-emphasis changes the level by less than
// 0.001 dB) keeps the same level relative to the source on the flat tracks
// and the flagged one. -n and --album measure the whole file, so that a
// louder flat track decides. At 0 dB the flat tracks are the source's bytes.
// The dry run names the gain on every track it touches. A disc ripped to one
// file per track is one album too: its flat files take the gain, and -n and
// --album measure them (-n one gain for the sheet's files, as for its image).
TEST_F(Levels, AGainKeepsAPartlyFlaggedImagesLevels) {
    const std::size_t second = 44100;
    struct Case {
        const char* what;
        std::vector<std::string> options;
        int flatLevel, flaggedLevel;  // the sine's amplitude on each kind of track
        double gainDb;                // the gain the run must apply; NAN: 0 dB, bytes kept
        bool perTrack = false;        // one file per track rather than one image
    };
    const double toMinus1 = decibels(32767.0 * std::pow(10.0, -1.0 / 20.0) / 20000.0);
    const Case cases[] = {
        {"-g -6", {"-g", "-6"}, 16000, 16000, -6.0},
        {"-g +3", {"-g", "+3"}, 9000, 16000, 3.0},
        {"-n, a flat track the loudest", {"-n"}, 20000, 10000, toMinus1},
        {"--album, a flat track the loudest", {"--album"}, 20000, 10000, toMinus1},
        {"0 dB", {}, 16000, 12000, NAN},
        {"-g -6, a file per track", {"-g", "-6"}, 16000, 16000, -6.0, true},
        {"-n, a file per track, a flat one the loudest", {"-n"}, 20000, 10000, toMinus1, true},
        {"--album, a file per track, a flat one the loudest", {"--album"}, 20000, 10000, toMinus1, true},
        {"0 dB, a file per track", {}, 16000, 12000, NAN, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Frame> frames;
        for (std::size_t n = 0; n < 6 * second; ++n) {
            const int level = n >= 2 * second && n < 4 * second ? c.flaggedLevel : c.flatLevel;
            const double s = std::sin(2.0 * M_PI * 100.0 * double(n) / double(second));
            frames.push_back({std::int16_t(std::lround(level * s)), std::int16_t(std::lround(-level * s))});
        }
        if (c.perTrack) {
            for (std::size_t t = 0; t < 3; ++t) {
                // Built in steps: GCC 12 warns (-Wrestrict) of a false overlap in "t" + ... here.
                std::string name = std::to_string(t + 1);
                name.insert(0, 1, 't');
                name += ".wav";
                writeFile(path(name),
                          canonicalWave(std::vector<Frame>(frames.begin() + std::ptrdiff_t(2 * t * second),
                                                           frames.begin() + std::ptrdiff_t(2 * (t + 1) * second))));
            }
            writeFile(path("disc.cue"), "FILE \"t1.wav\" WAVE\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n"
                                        "FILE \"t2.wav\" WAVE\n  TRACK 02 AUDIO\n    FLAGS PRE\n    INDEX 01 00:00:00\n"
                                        "FILE \"t3.wav\" WAVE\n  TRACK 03 AUDIO\n    INDEX 01 00:00:00\n");
        } else {
            writeFile(path("disc.wav"), canonicalWave(frames));
            writeFile(path("disc.cue"), "FILE \"disc.wav\" WAVE\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n"
                                        "  TRACK 02 AUDIO\n    FLAGS PRE\n    INDEX 01 00:02:00\n"
                                        "  TRACK 03 AUDIO\n    INDEX 01 00:04:00\n");
        }
        fs::remove_all(path("out"));
        fs::create_directory(path("out"));
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"-t", path("out"), path("disc.cue")});
        RunResult r = runTool(args);
        ASSERT_EQ(r.status, 0) << r.err;
        std::vector<Frame> out;
        if (c.perTrack) {
            for (const char* t : {"out/t1.wav", "out/t2.wav", "out/t3.wav"}) {
                std::vector<Frame> part = framesWritten(path(t), "");
                out.insert(out.end(), part.begin(), part.end());
            }
        } else {
            out = framesWritten(path("out/disc.wav"), "");
        }
        ASSERT_EQ(out.size(), frames.size());
        if (std::isnan(c.gainDb)) {
            EXPECT_TRUE(std::equal(out.begin(), out.begin() + std::ptrdiff_t(2 * second), frames.begin()));
            EXPECT_TRUE(std::equal(out.begin() + std::ptrdiff_t(4 * second), out.end(),
                                   frames.begin() + std::ptrdiff_t(4 * second)));
            continue;
        }
        // Each track's middle, away from the boundaries.
        for (std::size_t track = 0; track < 3; ++track) {
            SCOPED_TRACE("track " + std::to_string(track + 1));
            const std::size_t from = 2 * track * second + second / 4, to = 2 * (track + 1) * second - second / 4;
            EXPECT_NEAR(decibels(peakOf(out, from, to) / peakOf(frames, from, to)), c.gainDb, 0.01);
        }
        args.insert(args.begin(), "--dry-run");
        args.back() = path("disc.cue");
        args[args.size() - 2] = path("out");
        RunResult dry = runTool(args);
        ASSERT_EQ(dry.status, 0) << dry.err;
        char gain[32];
        std::snprintf(gain, sizeof gain, "gain %+.2f dB\n", c.gainDb);
        std::size_t named = 0;
        for (std::size_t at = dry.out.find("  track "); at != std::string::npos; at = dry.out.find("  track ", at + 1))
            named += dry.out.compare(dry.out.find('\n', at) + 1 - std::strlen(gain), std::strlen(gain), gain) == 0;
        if (c.perTrack) {
            // Each file's line names the gain it takes.
            gain[std::strlen(gain) - 1] = ',';
            named = 0;
            for (std::size_t at = dry.out.find(gain); at != std::string::npos; at = dry.out.find(gain, at + 1))
                ++named;
        }
        EXPECT_EQ(named, 3u) << dry.out;
    }
}

} // namespace
