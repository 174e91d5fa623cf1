// Cue sheets through the real binary: only the tracks flagged PRE are
// de-emphasised, with the whole file before them as the filter's history;
// the other frames, the container and the sheet's other bytes are kept.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <sys/stat.h>
#include <string>
#include <vector>

#include "wave_fixture.h"

namespace {

using namespace fixture;
namespace fs = std::filesystem;

class CueSheet : public TempDirTest {};

constexpr std::size_t FRAMES_PER_CD_FRAME = 588;  // at 44.1 kHz
constexpr std::size_t FRAME_BYTES = 4;

std::size_t at(std::size_t cdFrames) {
    return cdFrames * FRAMES_PER_CD_FRAME * FRAME_BYTES;
}

// What the new form writes for the whole data (precise design, dither).
std::string wholeFile(const std::string& data) {
    return precisePass(data, 44100, 1.0).frames;
}

// A WAVE file with a tag chunk after the frames, which must come through.
std::string waveWith(const std::string& data) {
    return riff(chunk("fmt ", fmtBody()) + chunk("data", data) + chunk("LIST", std::string("INFOINAM\x06\0\0\0Title\0", 18)));
}

// Three tracks in one file of 3 s: track 2 flagged, with a pre-gap (INDEX 00
// at 1 s, INDEX 01 at 1 s 10/75), track 3 from 2 s. CRLF line endings, a
// byte-order mark, REM lines and Latin-1 bytes that must survive.
const std::string IMAGE_SHEET =
    "\xEF\xBB\xBFREM GENRE \"Pop\"\r\n"
    "REM COMMENT \"rip\"\r\n"
    "PERFORMER \"Caf\xE9\"\r\n"
    "FILE \"disc.wav\" WAVE\r\n"
    "  TRACK 01 AUDIO\r\n"
    "    FLAGS DCP\r\n"
    "    INDEX 01 00:00:00\r\n"
    "  TRACK 02 AUDIO\r\n"
    "    TITLE \"Two\"\r\n"
    "    FLAGS DCP PRE\r\n"
    "    INDEX 00 00:01:00\r\n"
    "    INDEX 01 00:01:10\r\n"
    "  TRACK 03 AUDIO\r\n"
    "    FLAGS PRE\r\n"
    "    INDEX 01 00:02:00\r\n";

// The sheet written back: PRE gone from the converted tracks, a FLAGS line
// left with no flag gone, every other line as it was.
const std::string IMAGE_SHEET_AFTER =
    "\xEF\xBB\xBFREM GENRE \"Pop\"\r\n"
    "REM COMMENT \"rip\"\r\n"
    "PERFORMER \"Caf\xE9\"\r\n"
    "FILE \"disc.wav\" WAVE\r\n"
    "  TRACK 01 AUDIO\r\n"
    "    FLAGS DCP\r\n"
    "    INDEX 01 00:00:00\r\n"
    "  TRACK 02 AUDIO\r\n"
    "    TITLE \"Two\"\r\n"
    "    FLAGS DCP\r\n"
    "    INDEX 00 00:01:00\r\n"
    "    INDEX 01 00:01:10\r\n"
    "  TRACK 03 AUDIO\r\n"
    "    INDEX 01 00:02:00\r\n";

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0, end;
    while ((end = text.find('\n', start)) != std::string::npos) {
        lines.push_back(text.substr(start, end + 1 - start));
        start = end + 1;
    }
    if (start < text.size())
        lines.push_back(text.substr(start));
    return lines;
}

TEST_F(CueSheet, FlaggedTracksAreDeEmphasisedWithTheFileBeforeThemAsHistory) {
    std::string data = frameBytes(noiseFrames(3 * 44100, 12000));
    writeFile(path("disc.wav"), waveWith(data));
    writeFile(path("disc.cue"), IMAGE_SHEET);
    fs::create_directory(path("out"));
    RunResult r = runTool({"-t", path("out"), path("disc.cue")});
    ASSERT_EQ(r.status, 0) << r.err;

    std::string whole = wholeFile(data);
    // Track 1 as it was; tracks 2 (from its pre-gap) and 3 as de-emphasising
    // the whole file gives them: the filter ran through track 1 on the way.
    std::string expected = data.substr(0, at(75)) + whole.substr(at(75));
    std::string written = readFile(path("out/disc.wav"));
    EXPECT_BYTES_EQ(written, waveWith(expected));
    EXPECT_NE(whole.substr(at(75), 400), wholeFile(data.substr(at(75))).substr(0, 400))
        << "a start from silence would give other frames at the boundary";

    std::vector<std::string> got = linesOf(readFile(path("out/disc.cue"))), want = linesOf(IMAGE_SHEET_AFTER);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i)
        EXPECT_EQ(got[i], want[i]) << "line " << i + 1;

    // Converting the result again finds no flag and writes nothing.
    fs::create_directory(path("again"));
    r = runTool({"-t", path("again"), path("out/disc.cue")});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("no track is flagged for pre-emphasis"), std::string::npos) << r.err;
    EXPECT_TRUE(fs::is_empty(path("again")));
}

// Between two flagged tracks the filter runs on through the unflagged one,
// whose frames are passed through as they are, however many chunks of the
// reading it spans: the second flagged track is what de-emphasising the
// whole file gives there. At 192 kHz (2560 frames a CD frame) it starts
// where a chunk of the reading (2^17 frames) does, after whole chunks of the
// gap: a chain that skipped those would not have met the true one there.
TEST_F(CueSheet, TheFilterRunsOnThroughAnUnflaggedTrackBetweenFlaggedOnes) {
    const std::int32_t rate = 192000;
    const std::string data = frameBytes(noiseFrames(4 * rate, 12000));
    auto cd = [](std::size_t cdFrames) { return cdFrames * 2560 * FRAME_BYTES; };
    writeFile(path("disc.wav"), riff(chunk("fmt ", fmtBody(1, 2, rate, rate * 4, 4, 16)) + chunk("data", data)));
    writeFile(path("disc.cue"), "FILE \"disc.wav\" WAVE\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n"
                                "  TRACK 02 AUDIO\n    FLAGS PRE\n    INDEX 01 00:00:10\n"
                                "  TRACK 03 AUDIO\n    INDEX 01 00:01:00\n"
                                "  TRACK 04 AUDIO\n    FLAGS PRE\n    INDEX 01 00:03:31\n");
    ASSERT_EQ(cd(256) / FRAME_BYTES % (1 << 17), 0u) << "track 4 starts where a chunk does";
    fs::create_directory(path("out"));
    RunResult r = runTool({"-t", path("out"), path("disc.cue")});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string whole = precisePass(data, rate, 1.0).frames;
    EXPECT_BYTES_EQ(readFile(path("out/disc.wav")).substr(44), data.substr(0, cd(10)) +
                                                                   whole.substr(cd(10), cd(75) - cd(10)) +
                                                                   data.substr(cd(75), cd(256) - cd(75)) +
                                                                   whole.substr(cd(256)));
}

TEST_F(CueSheet, EmphasisChoices) {
    std::string data = frameBytes(noiseFrames(3 * 44100, 12000));
    std::string wave = waveWith(data);
    writeFile(path("disc.wav"), wave);
    writeFile(path("disc.cue"), IMAGE_SHEET);
    std::string whole = wholeFile(data);
    struct Case {
        const char* option;
        std::string frames;
        std::string sheet;
    };
    const Case cases[] = {
        {"--emphasis=flagged", data.substr(0, at(75)) + whole.substr(at(75)), IMAGE_SHEET_AFTER},
        {"--emphasis=all", whole, IMAGE_SHEET_AFTER},
        {"--emphasis=none", data, IMAGE_SHEET},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.option);
        std::string out = path(std::string("out") + (c.option + 11));
        fs::create_directory(out);
        RunResult r = runTool({c.option, "-t", out, path("disc.cue")});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_BYTES_EQ(readFile(out + "/disc.wav"), waveWith(c.frames));
        EXPECT_EQ(readFile(out + "/disc.cue"), c.sheet);
    }
}

// A 16-bit source's samples in a 24-bit word, exactly.
std::string widenedExactly(const std::string& frames16) {
    std::string out;
    for (std::size_t i = 0; i + 2 <= frames16.size(); i += 2)
        out += std::string(1, '\0') + frames16.substr(i, 2);
    return out;
}

// What the plain loops give for frames [first, end) of `data`, filtered from
// the whole file before them: the frames, their clipped count, and their
// filtered peaks before any gain (what normalizing measures).
template <class Design>
ModelResult plainSpan(const Design& design, const std::string& data, std::size_t first, std::size_t end, double gain,
                      const SampleWord& word) {
    const std::size_t inFrame = 2 * std::size_t(word.inBytes);
    const auto* in = reinterpret_cast<const std::uint8_t*>(data.data());
    FilterState<Design> state{}, measured{};
    Peaks before{}, peaks{};
    measureFrames(design, state, in, first, before, word.inBytes);
    measured = state;
    std::vector<std::uint8_t> out((end - first) * 2 * std::size_t(word.outBytes));
    OutputMaxima maxima{};
    filterFrames(design, state, in + first * inFrame, end - first, gain, out.data(), maxima, word, first);
    measureFrames(design, measured, in + first * inFrame, end - first, peaks, word.inBytes);
    ModelResult r;
    r.frames.assign(out.begin(), out.end());
    r.clipped = maxima.clipped;
    r.peakLeft = peaks.peakLeft;
    r.peakRight = peaks.peakRight;
    return r;
}

// A flagged track's frames are what the plain loops give, with the whole
// file before it as their history, whatever its signal (noise, digital
// silence after signal, a burst that clips at this gain) and word; its
// clipped samples and its peak (normalizing) are its own. The frames around
// it are the source's. The track starts and ends off the reading's chunks.
// In a long image, a late track's history is measured by the block pipeline
// on several threads, here through digital silence just before the track
// (where a chain settles on subnormals that a guess never reaches).
TEST_F(CueSheet, AFlaggedTracksFramesAreThePlainLoopsWhateverItsSignalAndWord) {
    struct Layout {
        const char* what;
        std::size_t frames, first, end;
        std::size_t silenceFrom, silenceTo, burstAt;
        const char* second;  // where tracks 2 and 3 start
        const char* third;
    };
    const Layout layouts[] = {
        {"an early track", 300000, 44100 + 37 * FRAMES_PER_CD_FRAME, 5 * 44100, 100000, 160000, 180000,
         "00:01:37", "00:05:00"},
        {"a late track after silence", 1720000, 36 * 44100 + 12 * FRAMES_PER_CD_FRAME, 38 * 44100, 1450000,
         36 * 44100 + 12 * FRAMES_PER_CD_FRAME, 1600000, "00:36:12", "00:38:00"},
    };
    struct Case {
        const char* what;
        std::vector<std::string> options;
        int inBytes, outBytes;
        Rounding rounding;
        bool classic;
        bool normalized;
    };
    const Case cases[] = {
        {"precise, dithered", {"-g", "+6"}, 2, 2, Rounding::dither, false, false},
        {"the classic form's word", {"-g", "+6", "--filter=classic", "--dither=truncate"}, 2, 2, Rounding::truncate,
         true, false},
        {"16 bits into 24", {"-g", "+6", "--bits=24"}, 2, 3, Rounding::dither, false, false},
        {"a 24-bit source", {"-g", "+6"}, 3, 3, Rounding::dither, false, false},
        {"normalized", {"-n"}, 2, 2, Rounding::dither, false, true},
    };
    for (const Layout& l : layouts) {
        SCOPED_TRACE(l.what);
        std::vector<Frame> signal = noiseFrames(l.frames, 9000);
        for (std::size_t n = l.silenceFrom; n < l.silenceTo; ++n)
            signal[n] = {0, 0};
        for (std::size_t n = l.burstAt; n < l.burstAt + 300; ++n)
            signal[n] = {20000, -31000};  // the right channel the louder
        const std::string data16 = frameBytes(signal);
        writeFile(path("disc.cue"), std::string("FILE \"disc.wav\" WAVE\n") +
                                        "  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n" +
                                        "  TRACK 02 AUDIO\n    FLAGS PRE\n    INDEX 01 " + l.second + "\n" +
                                        "  TRACK 03 AUDIO\n    INDEX 01 " + l.third + "\n");
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            const std::string data = c.inBytes == 3 ? widened(data16) : data16;
            const int bits = 8 * c.inBytes;
            writeFile(path("disc.wav"),
                      riff(chunk("fmt ", fmtBody(1, 2, 44100, 44100 * 2 * c.inBytes, 2 * c.inBytes, bits)) +
                           chunk("data", data)));
            const SampleWord word = sampleWord(c.inBytes, c.outBytes, c.rounding);
            auto expect = [&](const auto& design) {
                double gain = std::pow(10.0, 6.0 / 20.0);
                if (c.normalized) {
                    ModelResult m = plainSpan(design, data, l.first, l.end, 1.0, word);
                    gain = double(wordLimit(c.inBytes)) * std::pow(10.0, -1.0 / 20.0) /
                           std::max(m.peakLeft, m.peakRight);
                }
                return plainSpan(design, data, l.first, l.end, gain, word);
            };
            ModelResult span =
                c.classic ? expect(ClassicFilter{designDefParameters(44100)}) : expect(preciseFor(44100));
            const std::string around = c.outBytes > c.inBytes ? widenedExactly(data) : data;
            const std::size_t outFrame = 2 * std::size_t(c.outBytes);
            fs::remove_all(path("out"));
            fs::create_directory(path("out"));
            std::vector<std::string> args = c.options;
            args.insert(args.end(), {"-t", path("out"), path("disc.cue")});
            RunResult r = runTool(args);
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_BYTES_EQ(readFile(path("out/disc.wav")).substr(44), around.substr(0, l.first * outFrame) +
                                                                           span.frames + around.substr(l.end * outFrame));
            if (!c.normalized) {
                ASSERT_GT(span.clipped, 0u);
                EXPECT_NE(r.err.find(": " + std::to_string(span.clipped) + " samples clipped\n"), std::string::npos)
                    << r.err;
            }
        }
    }
}

// One file per track, the gaps appended to the previous track: track 2's
// pre-gap (INDEX 00) lies at the end of 01.wav, the rest of it in 02.wav,
// and the filter runs on from the one into the other as the disc does.
TEST_F(CueSheet, OneFilePerTrackWithThePreGapInThePreviousFile) {
    std::string one = frameBytes(noiseFrames(2 * 44100, 9000, 3)), two = frameBytes(noiseFrames(44100, 9000, 4));
    fs::create_directory(path("rip"));
    writeFile(path("rip/01.wav"), waveWith(one));
    writeFile(path("rip/02.wav"), waveWith(two));
    writeFile(path("rip/album.cue"), "FILE \"01.wav\" WAVE\n"
                                     "  TRACK 01 AUDIO\n"
                                     "    INDEX 01 00:00:00\n"
                                     "  TRACK 02 AUDIO\n"
                                     "    FLAGS PRE\n"
                                     "    INDEX 00 00:01:50\n"
                                     "FILE \"02.wav\" WAVE\n"
                                     "    INDEX 01 00:00:00\n");
    // From another directory, into a new sheet's name: files go beside it.
    // Without dither (which each file keys by its own frame numbers), 02.wav
    // is what de-emphasising the two files as one gives.
    fs::create_directory(path("out"));
    RunResult r = runTool({"--dither=none", path("rip/album.cue"), path("out/new.cue")});
    ASSERT_EQ(r.status, 0) << r.err;
    const SampleWord rounded = sampleWord(2, 2, Rounding::nearest);
    std::size_t gap = at(75 + 50);
    EXPECT_BYTES_EQ(readFile(path("out/01.wav")),
                    waveWith(one.substr(0, gap) + precisePass(one, 44100, 1.0, rounded).frames.substr(gap)));
    EXPECT_BYTES_EQ(readFile(path("out/02.wav")),
                    waveWith(precisePass(one + two, 44100, 1.0, rounded).frames.substr(one.size())));
    EXPECT_EQ(readFile(path("out/new.cue")).find("PRE"), std::string::npos);
    EXPECT_TRUE(fileExists(path("rip/album.cue")));
}

// A sheet's FILE that is a pipe is refused before anything opens it: the
// sheet's positions are in a file, and a pipe's reader waits for a writer
// that may never come. (The next file's job, which takes the filter's
// history from the file before its own, also used to read the pipe first.)
TEST_F(CueSheet, AFileThatIsAPipeIsRefusedUnopened) {
    std::string two = frameBytes(noiseFrames(44100, 9000, 4));
    fs::create_directory(path("rip"));
    fs::create_directory(path("out"));
    ASSERT_EQ(mkfifo(path("rip/01.wav").c_str(), 0600), 0);
    writeFile(path("rip/02.wav"), waveWith(two));
    writeFile(path("rip/album.cue"), "FILE \"01.wav\" WAVE\n  TRACK 01 AUDIO\n    FLAGS PRE\n    INDEX 01 00:00:00\n"
                                     "FILE \"02.wav\" WAVE\n  TRACK 02 AUDIO\n    FLAGS PRE\n    INDEX 01 00:00:00\n");
    // No writer ever comes: a run that opens the pipe fails its time limit.
    RunSetup setup;
    setup.timeoutSeconds = 60;
    RunResult r = runTool({"-t", path("out"), path("rip/album.cue")}, setup);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "toralune: " + path("rip/album.cue") + ": FILE \"01.wav\" is not a regular file\n");
    EXPECT_TRUE(fs::is_empty(path("out")));
}

// A carriage return inside a FLAGS line separates words for libcue, which
// then reads PRE: the track is converted, so the PRE must go from the new
// sheet too, or the next reader would de-emphasise the track again.
TEST_F(CueSheet, PreAfterACarriageReturnInsideALineIsTakenOff) {
    std::string data = frameBytes(noiseFrames(44100, 9000));
    writeFile(path("disc.wav"), waveWith(data));
    const std::string head = "FILE \"disc.wav\" WAVE\r\n  TRACK 01 AUDIO\r\n    INDEX 01 00:00:00\r\n";
    struct Case {
        const char* name;
        std::string flags, after;  // the sheet's last line, and what it becomes
    };
    const Case cases[] = {
        {"after a flag", "    FLAGS DCP\rPRE\r\n", "    FLAGS DCP\r\n"},
        {"before a flag", "    FLAGS PRE\rDCP\r\n", "    FLAGS\rDCP\r\n"},
        {"twice", "    FLAGS PRE\r PRE\r\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(path("disc.cue"), head + c.flags);
        fs::remove_all(path("out"));
        fs::create_directory(path("out"));
        RunResult r = runTool({"-t", path("out"), path("disc.cue")});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_BYTES_EQ(readFile(path("out/disc.wav")), waveWith(wholeFile(data)));
        EXPECT_EQ(readFile(path("out/disc.cue")), head + c.after);
        fs::remove_all(path("again"));
        fs::create_directory(path("again"));
        r = runTool({"-t", path("again"), path("out/disc.cue")});
        EXPECT_NE(r.err.find("no track is flagged for pre-emphasis"), std::string::npos) << r.err;
    }
}

// A sheet that cannot be followed, or does not fit its file, is refused
// whole: a clear message naming the sheet (and the file), exit 1, nothing
// written.
TEST_F(CueSheet, RefusedSheetsWriteNothing) {
    writeFile(path("disc.wav"), waveWith(frameBytes(noiseFrames(44100, 9000))));
    const std::string track = "  TRACK 01 AUDIO\n    FLAGS PRE\n    INDEX 01 00:00:00\n";
    struct Case {
        const char* name;
        std::string sheet;
        std::string message;
    };
    const Case cases[] = {
        {"missing.cue", "FILE \"gone.wav\" WAVE\n" + track,
         "missing.cue: FILE \"gone.wav\" is missing (" + path("gone.wav") + ": No such file or directory)"},
        {"one-missing.cue", "FILE \"disc.wav\" WAVE\n" + track + "FILE \"gone.wav\" WAVE\n  TRACK 02 AUDIO\n    INDEX 01 00:00:00\n",
         "FILE \"gone.wav\" is missing"},
        {"syntax.cue", "FILE \"disc.wav\" WAVE\n  TRACK 01 AUDIO\n    INDEX 01 00:0\n", "damaged cue sheet (libcue: "},
        {"noindex.cue", "FILE \"disc.wav\" WAVE\n  TRACK 01 AUDIO\n    FLAGS PRE\n", "damaged cue sheet"},
        {"backwards.cue", "FILE \"disc.wav\" WAVE\n" + track + "  TRACK 02 AUDIO\n    INDEX 01 00:00:00\n",
         "track 2 starts before the track ahead of it"},
        {"outside.cue", "FILE \"../disc.wav\" WAVE\n" + track, "FILE \"../disc.wav\" is outside the sheet's directory"},
        {"binary.cue", std::string("FILE \"disc.wav\" WAVE\0\0", 22), "not a cue sheet"},
        // A flagged track past the file's end (a sheet for another rip) had
        // nothing converted and lost its PRE from the new sheet: the file
        // converted whole, or in part.
        {"past-the-end.cue", "FILE \"disc.wav\" WAVE\n" + track + "  TRACK 02 AUDIO\n    FLAGS PRE\n    INDEX 01 00:05:00\n",
         "disc.wav: damaged cue sheet (track 2 starts past the end of the file)"},
        {"past-the-end-alone.cue",
         "FILE \"disc.wav\" WAVE\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n  TRACK 02 AUDIO\n    FLAGS PRE\n"
         "    INDEX 01 00:05:00\n",
         "disc.wav: damaged cue sheet (track 2 starts past the end of the file)"},
    };
    fs::create_directory(path("out"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(path(c.name), c.sheet);
        RunResult r = runTool({"-t", path("out"), path(c.name)});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("toralune: " + path(c.name) + ": "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_TRUE(fs::is_empty(path("out")));
    }
}

TEST_F(CueSheet, DryRunListsTheTracksAndWritesNothing) {
    writeFile(path("disc.wav"), waveWith(frameBytes(noiseFrames(3 * 44100, 9000))));
    writeFile(path("disc.cue"), IMAGE_SHEET);
    fs::create_directory(path("out"));
    RunResult r = runTool({"--dry-run", "-t", path("out"), path("disc.cue")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("  track 01  00:00:00-00:01:00  flat  copied\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  track 02  00:01:00-00:02:00  PRE   de-emphasised\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  track 03  00:02:00-end  PRE   de-emphasised\n"), std::string::npos) << r.out;
    EXPECT_TRUE(fs::is_empty(path("out")));
}

// In a tree, the files a sheet names go with the sheet and its flags; a
// file no sheet names is converted whole.
TEST_F(CueSheet, RecursiveTreesFollowTheirSheets) {
    std::string data = frameBytes(noiseFrames(3 * 44100, 9000)), loose = frameBytes(noiseFrames(2000, 9000, 7));
    fs::create_directories(path("rips/album"));
    writeFile(path("rips/album/disc.wav"), waveWith(data));
    writeFile(path("rips/album/disc.cue"), IMAGE_SHEET);
    writeFile(path("rips/single.wav"), waveWith(loose));
    fs::create_directory(path("out"));
    RunResult r = runTool({"-r", "-t", path("out"), path("rips")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_BYTES_EQ(readFile(path("out/rips/album/disc.wav")),
                    waveWith(data.substr(0, at(75)) + wholeFile(data).substr(at(75))));
    EXPECT_EQ(readFile(path("out/rips/album/disc.cue")), IMAGE_SHEET_AFTER);
    EXPECT_BYTES_EQ(readFile(path("out/rips/single.wav")), waveWith(wholeFile(loose)));
}

} // namespace
