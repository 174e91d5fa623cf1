// A data track's sectors inside an audio file (a CD-Extra image whose sheet
// says MODE1/2352, a FLAC CUESHEET entry that is not audio) through the real
// binary: never converted, never scaled, and no peak of theirs decides a
// measured gain.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "wave_fixture.h"

namespace {

using namespace fixture;
namespace fs = std::filesystem;

class DataTracks : public TempDirTest {};

int peakIn(const std::vector<Frame>& frames, std::size_t from, std::size_t to) {
    int peak = 0;
    for (std::size_t n = from; n < to; ++n)
        peak = std::max({peak, std::abs(int(frames[n].first)), std::abs(int(frames[n].second))});
    return peak;
}

// Three seconds of a flagged 100 Hz sine (where de-emphasis changes the
// level by less than 0.001 dB), then one second of data: full-scale noise,
// which a gain would change and -n would take for the loudest audio.
TEST_F(DataTracks, AreKeptUnderEveryGain) {
    const std::size_t second = 44100, audio = 3 * second;
    std::vector<Frame> frames;
    for (std::size_t n = 0; n < audio; ++n) {
        const double s = std::sin(2.0 * M_PI * 100.0 * double(n) / double(second));
        frames.push_back({std::int16_t(std::lround(10000 * s)), std::int16_t(std::lround(-10000 * s))});
    }
    const std::vector<Frame> data = noiseFrames(second, 32767, 7);
    frames.insert(frames.end(), data.begin(), data.end());
    const std::string sheet = "FILE \"disc.wav\" WAVE\n  TRACK 01 AUDIO\n    FLAGS PRE\n    INDEX 01 00:00:00\n"
                              "  TRACK 02 MODE1/2352\n    INDEX 01 00:03:00\n";
    const bool haveMetaflac = std::system("command -v metaflac >/dev/null 2>&1") == 0;
    const double toMinus1 = 20.0 * std::log10(32767.0 * std::pow(10.0, -1.0 / 20.0) / 10000.0);
    struct Case {
        const char* what;
        bool flac;                         // the image is FLAC with a CUESHEET block, else WAVE with a sheet
        std::vector<std::string> options;
        double gainDb;                     // on the audio track
    };
    const Case cases[] = {
        {"sheet, 0 dB", false, {}, 0.0},
        {"sheet, -g -6", false, {"-g", "-6"}, -6.0},
        {"sheet, -n", false, {"-n"}, toMinus1},
        {"sheet, --album", false, {"--album"}, toMinus1},
        {"CUESHEET block, 0 dB", true, {}, 0.0},
        {"CUESHEET block, -g -6", true, {"-g", "-6"}, -6.0},
        {"CUESHEET block, -n", true, {"-n"}, toMinus1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.flac && !haveMetaflac)
            continue;
        fs::remove_all(path("out"));
        fs::create_directory(path("out"));
        writeFile(path("disc.wav"), canonicalWave(frames));
        std::string source = path("disc.cue"), written = path("out/disc.wav");
        if (c.flac) {
            RunResult copy = runTool({"-f", "--emphasis=none", path("disc.wav"), path("disc.flac")});
            ASSERT_EQ(copy.status, 0) << copy.err;
            writeFile(path("import.cue"), sheet);
            ASSERT_EQ(std::system(("metaflac --import-cuesheet-from=" + path("import.cue") + " " + path("disc.flac")).c_str()),
                      0);
            source = path("disc.flac");
            written = path("out/disc.flac");
        } else {
            writeFile(path("disc.cue"), sheet);
        }
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"-t", path("out"), source});
        RunResult r = runTool(args);
        ASSERT_EQ(r.status, 0) << r.err;
        std::vector<Frame> out = framesWritten(written, path("back.wav"));
        ASSERT_EQ(out.size(), frames.size());
        EXPECT_TRUE(std::equal(out.begin() + std::ptrdiff_t(audio), out.end(), data.begin()))
            << "the data track's bytes changed";
        const std::size_t from = second / 4, to = audio - second / 4;
        EXPECT_NEAR(20.0 * std::log10(double(peakIn(out, from, to)) / peakIn(frames, from, to)), c.gainDb, 0.01);
        // The dry run calls it data, copied.
        args.insert(args.begin(), "--dry-run");
        RunResult dry = runTool(args);
        ASSERT_EQ(dry.status, 0) << dry.err;
        const std::size_t line = dry.out.find("  track 02  00:03:00-");
        ASSERT_NE(line, std::string::npos) << dry.out;
        EXPECT_EQ(dry.out.substr(dry.out.find("  ", line + 20), 15), "  data  copied\n") << dry.out;
    }
}

} // namespace

class LeftAlone : public TempDirTest {};

// What -r finds and leaves alone is counted, not named one line each: a
// collection of flat discs would bury the run's real messages. Sheets with
// no PRE, FLAC files whose CUESHEET block or tag flags nothing, and files
// with no evidence at all; nothing is written for any of them. The dry run
// still names each.
TEST_F(LeftAlone, WhatTheWalkFindsFlatIsCountedOnce) {
    if (std::system("command -v metaflac >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "metaflac is not installed";
    const std::string data = frameBytes(noiseFrames(3 * 44100, 9000, 5));
    fs::create_directories(path("rips/sheet"));
    fs::create_directories(path("rips/block"));
    fs::create_directories(path("rips/tag"));
    fs::create_directories(path("out"));
    writeFile(path("rips/sheet/disc.wav"), canonicalWave(framesOf(data)));
    writeFile(path("rips/sheet/disc.cue"), "FILE \"disc.wav\" WAVE\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n"
                                           "  TRACK 02 AUDIO\n    INDEX 01 00:01:00\n");
    writeFile(path("loose.wav"), canonicalWave(framesOf(data)));
    for (const char* flac : {"rips/block/disc.flac", "rips/tag/disc.flac"}) {
        RunResult copy = runTool({"-f", "--emphasis=none", path("loose.wav"), path(flac)});
        ASSERT_EQ(copy.status, 0) << copy.err;
    }
    fs::rename(path("loose.wav"), path("rips/loose.wav"));
    writeFile(path("import.cue"), "FILE \"x.flac\" WAVE\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n"
                                  "  TRACK 02 AUDIO\n    INDEX 01 00:01:00\n");
    ASSERT_EQ(std::system(("metaflac --import-cuesheet-from=" + path("import.cue") + " " + path("rips/block/disc.flac")).c_str()),
              0);
    ASSERT_EQ(std::system(("metaflac --set-tag=PRE_EMPHASIS=0 " + path("rips/tag/disc.flac")).c_str()), 0);
    RunResult r = runTool({"-r", "-t", path("out"), path("rips")});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "toralune: 1 file with no cue sheet, CUESHEET or emphasis tag left alone (--emphasis=all converts it)\n"
                     "toralune: 3 sources whose cue sheet, CUESHEET or emphasis tag flags no pre-emphasis left alone "
                     "(--emphasis=all converts them)\n"
                     "0 converted, 4 left alone, 0 failed\n");
    EXPECT_TRUE(fs::is_empty(path("out")));
    RunResult dry = runTool({"--dry-run", "-r", "-t", path("out"), path("rips")});
    EXPECT_EQ(dry.status, 0);
    for (const char* source : {"rips/sheet/disc.cue", "rips/block/disc.flac", "rips/tag/disc.flac", "rips/loose.wav"})
        EXPECT_NE(dry.out.find(path(source) + ": left alone, "), std::string::npos) << dry.out;
}
