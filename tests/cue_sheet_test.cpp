// Cue sheets through the real binary: only the tracks flagged PRE are
// de-emphasised, with the whole file before them as the filter's history;
// the other frames, the container and the sheet's other bytes are kept.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <optional>
#include <sys/mman.h>
#include <sys/stat.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "plan/cue_sheet.h"
#include "wave_fixture.h"

extern "C" {
#include <libcue.h>
}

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

// A sheet in UTF-16 with its byte-order mark, as EAC writes one whose
// titles need it.
std::string utf16(const std::u16string& text, bool little) {
    std::string out;
    for (char16_t c : u"\uFEFF" + text) {
        char high = char(c >> 8), low = char(c & 0xFF);
        out += little ? std::string{low, high} : std::string{high, low};
    }
    return out;
}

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
// silence after signal, a burst that clips at this gain) and word. The
// gain applies to the frames around it too, as they are (plainScaled), and
// normalizing measures them with it. The track starts and ends off the
// reading's chunks.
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
        {"24 bits into 16, rounded", {"-g", "+6", "--bits=16", "--dither=none"}, 3, 2, Rounding::nearest, false, false},
        {"normalized", {"-n"}, 2, 2, Rounding::dither, false, true},
    };
    for (const Layout& l : layouts) {
        SCOPED_TRACE(l.what);
        std::vector<Frame> signal = noiseFrames(l.frames, 9000);
        for (std::size_t n = l.silenceFrom; n < l.silenceTo; ++n)
            signal[n] = {0, 0};
        for (std::size_t n = l.burstAt; n < l.burstAt + 300; ++n)
            signal[n] = {20000, -31000};  // the right channel the louder
        for (std::size_t n = 10000; n < 10200; ++n)
            signal[n] = {-24000, 16000};  // in the flat track before: clips at +6 dB too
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
            std::uint64_t clippedAround = 0;
            auto expect = [&](const auto& design) {
                double gain = std::pow(10.0, 6.0 / 20.0);
                if (c.normalized) {
                    ModelResult m = plainSpan(design, data, l.first, l.end, 1.0, word);
                    double peak = std::max(m.peakLeft, m.peakRight);
                    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data());
                    for (std::size_t n = 0; n < data.size() / (2 * std::size_t(c.inBytes)); ++n)
                        for (int ch = 0; ch < 2; ++ch)
                            peak = std::max(peak, std::fabs(inputSample(bytes, std::ptrdiff_t(n), ch, c.inBytes)));
                    gain = double(wordLimit(c.inBytes)) * std::pow(10.0, -1.0 / 20.0) / peak;
                }
                // The samples clipped around the track: those of its
                // frames taken as silence (which never clips) left out.
                std::string outside = data;
                const std::size_t inFrame = 2 * std::size_t(c.inBytes);
                std::fill(outside.begin() + std::ptrdiff_t(l.first * inFrame),
                          outside.begin() + std::ptrdiff_t(l.end * inFrame), '\0');
                plainScaled(design, outside, gain, word, &clippedAround);
                return std::make_pair(plainSpan(design, data, l.first, l.end, gain, word),
                                      plainScaled(design, data, gain, word));
            };
            const auto [span, around] =
                c.classic ? expect(ClassicFilter{designDefParameters(44100)}) : expect(preciseFor(44100));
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
                ASSERT_GT(clippedAround, 0u);
                EXPECT_NE(r.err.find(": " + std::to_string(span.clipped + clippedAround) + " samples clipped\n"),
                          std::string::npos)
                    << r.err;
            }
        }
    }
}

// A long file's sheet goes through the block pipeline's workers with its
// spans: its blocks filtered at once and rejoined, the frames outside the
// spans passed through or scaled there, with the tracks' boundaries, a
// stretch of silence and a data track inside blocks. Whatever the word and
// gain, it writes on its workers what the one CPU's pass writes, and the
// same words.
TEST_F(CueSheet, ASheetsTracksOnTheWorkersAreWhatOneCpuWrites) {
    std::vector<Frame> signal = noiseFrames(1600000, 14000);
    for (std::size_t n = 700000; n < 760000; ++n)
        signal[n] = {0, 0};  // track 3 starts inside it
    for (std::size_t n = 900000; n < 900300; ++n)
        signal[n] = {-30000, 26000};  // in track 4: clips at +6 dB
    const std::string data16 = frameBytes(signal);
    writeFile(path("disc.cue"), "FILE \"disc.wav\" WAVE\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n"
                                "  TRACK 02 AUDIO\n    FLAGS PRE\n    INDEX 01 00:03:11\n"
                                "  TRACK 03 AUDIO\n    INDEX 01 00:16:37\n"
                                "  TRACK 04 AUDIO\n    FLAGS PRE\n    INDEX 01 00:18:02\n"
                                "  TRACK 05 AUDIO\n    INDEX 01 00:24:50\n"
                                "  TRACK 06 MODE1/2352\n    INDEX 01 00:31:00\n");
    struct Case {
        const char* what;
        std::vector<std::string> options;
        int inBytes;
    };
    const Case cases[] = {
        {"as it is", {}, 2},
        {"a gain, clipping", {"-g", "+6"}, 2},
        {"normalized into 24 bits", {"-n", "--bits=24"}, 2},
        {"24 bits into 16, dithered, a gain", {"--bits=16", "-g", "-3"}, 3},
        {"the classic filter, truncated", {"--filter=classic", "--dither=truncate", "-g", "-1"}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string data = c.inBytes == 3 ? widened(data16) : data16;
        writeFile(path("disc.wav"), riff(chunk("fmt ", fmtBody(1, 2, 44100, 44100 * 2 * c.inBytes, 2 * c.inBytes,
                                                                8 * c.inBytes)) +
                                          chunk("data", data)));
        std::string written[2], words[2];
        for (bool oneCpu : {false, true}) {
            fs::remove_all(path("out"));
            fs::create_directory(path("out"));
            std::vector<std::string> args = c.options;
            args.insert(args.end(), {"-v", "-t", path("out"), path("disc.cue")});
            RunSetup setup;
            setup.oneCpu = oneCpu;
            RunResult r = runTool(args, setup);
            ASSERT_EQ(r.status, 0) << r.err;
            written[oneCpu] = readFile(path("out/disc.wav"));
            words[oneCpu] = r.err + r.out;
        }
        EXPECT_BYTES_EQ(written[0], written[1]);
        EXPECT_EQ(words[0], words[1]);
        // Track 2 de-emphasised: not the source's frames.
        const std::size_t first = (3 * 75 + 11) * FRAMES_PER_CD_FRAME * 2 * std::size_t(c.inBytes);
        if (c.options.empty()) {
            EXPECT_NE(written[0].substr(44 + first, 4096), data.substr(first, 4096));
        }
    }
}

// A sheet's file whose own ReplayGain tag is recomputed once its flagged
// track is written: -v says so once, not once per stage that edits the tag.
TEST_F(CueSheet, ALoudnessTagsUpdateIsSaidOnce) {
    // An ID3v2.3 tag of one TXXX frame, in an id3 chunk after the frames.
    const std::string body = std::string(1, '\0') + "REPLAYGAIN_TRACK_GAIN" + std::string(1, '\0') + "-3.00 dB";
    const auto big = [](std::size_t n, bool syncsafe) {
        std::string s(4, '\0');
        for (int i = 0; i < 4; ++i)
            s[std::size_t(3 - i)] = char(syncsafe ? (n >> (7 * i)) & 0x7F : (n >> (8 * i)) & 0xFF);
        return s;
    };
    const std::string frames = "TXXX" + big(body.size(), false) + std::string(2, '\0') + body;
    const std::string id3 = std::string("ID3\x03\0\0", 6) + big(frames.size(), true) + frames;
    writeFile(path("disc.wav"), riff(chunk("fmt ", fmtBody()) + chunk("data", frameBytes(noiseFrames(3 * 44100, 9000))) +
                                     chunk("id3 ", id3)));
    writeFile(path("disc.cue"), "FILE \"disc.wav\" WAVE\n  TRACK 01 AUDIO\n    FLAGS PRE\n    INDEX 01 00:00:00\n"
                                "  TRACK 02 AUDIO\n    INDEX 01 00:02:00\n");
    RunResult r = runTool({"-v", "-t", path("out"), path("disc.cue")});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string said = r.out + r.err, line = "REPLAYGAIN_TRACK_GAIN: -3.00 dB -> ";
    const std::size_t first = said.find(line);
    ASSERT_NE(first, std::string::npos) << said;
    EXPECT_EQ(said.find(line, first + 1), std::string::npos) << said;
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
        {"syntax.cue", "FILE \"disc.wav\" WAVE\n  TRACK 01 AUDIO\n    INDEX 01 00:0\n",
         "damaged cue sheet (line 3: \"00:0\" is not a time: mm:ss:ff"},
        // Times are refused naming their line, not counted on (frames past
        // 74 into the next second) nor overflowed into a missing index.
        {"frames.cue", "FILE \"disc.wav\" WAVE\n" + track + "  TRACK 02 AUDIO\n    INDEX 01 00:00:99\n",
         "damaged cue sheet (line 6: \"00:00:99\" is not a time: mm:ss:ff, seconds below 60, frames below 75"},
        {"seconds.cue", "FILE \"disc.wav\" WAVE\n  TRACK 01 AUDIO\n    PREGAP 00:60:00\n    INDEX 01 00:00:00\n",
         "damaged cue sheet (line 3: \"00:60:00\" is not a time"},
        {"minutes.cue", "FILE \"disc.wav\" WAVE\n" + track + "  TRACK 02 AUDIO\n    INDEX 01 99999999:00:00\n",
         "damaged cue sheet (line 6: \"99999999:00:00\" is not a time: mm:ss:ff, seconds below 60, frames below 75, "
         "minutes at most 99999)"},
        {"mode.cue", "FILE \"disc.wav\" WAVE\n  TRACK 01 VIDEO\n    INDEX 01 00:00:00\n",
         "damaged cue sheet (line 2: unknown track mode \"VIDEO\")"},
        {"twice.cue", "FILE \"disc.wav\" WAVE\n" + track + "    INDEX 01 00:00:30\n",
         "damaged cue sheet (line 5: track 1 has a second INDEX 01)"},
        // What libcue refuses as a syntax error, named by its line.
        {"order.cue", "FILE \"disc.wav\" WAVE\n    FLAGS PRE\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n",
         "damaged cue sheet (line 2: FLAGS before any TRACK)"},
        {"unindexed.cue", "FILE \"disc.wav\" WAVE\n  TRACK 01 AUDIO\n  TRACK 02 AUDIO\n    INDEX 01 00:00:00\n",
         "damaged cue sheet (line 3: track 1 has no INDEX 01)"},
        {"empty.cue", "\xEF\xBB\xBFREM COMMENT \"nothing\"\r\n", "damaged cue sheet (no FILE or no TRACK)"},
        // libcue's own refusal, without its line number (a count of every
        // line it has read in this run).
        {"libcue.cue",
         "FILE \"disc.wav\" WAVE\n" + track + "FILE \"disc.wav\" WAVE\n    INDEX 02 00:00:10\nFILE \"disc.wav\" WAVE\n"
         "  TRACK 02 AUDIO\n    INDEX 01 00:00:30\n",
         "damaged cue sheet (libcue: too many files specified)"},
        {"noindex.cue", "FILE \"disc.wav\" WAVE\n  TRACK 01 AUDIO\n    FLAGS PRE\n", "damaged cue sheet"},
        {"backwards.cue", "FILE \"disc.wav\" WAVE\n" + track + "  TRACK 02 AUDIO\n    INDEX 01 00:00:00\n",
         "track 2 starts before the track ahead of it"},
        {"outside.cue", "FILE \"../disc.wav\" WAVE\n" + track, "FILE \"../disc.wav\" is outside the sheet's directory"},
        {"binary.cue", std::string("FILE \"disc.wav\" WAVE\0\0", 22), "not a cue sheet"},
        {"utf16.cue", std::string("\xFF\xFE" "F\0I\0L\0E\0 \0\x00\xD8\n\0", 16),
         "not a cue sheet (its UTF-16 text is damaged)"},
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

// Sheets as rippers write them are converted: track 2 of a 3 s image,
// flagged from 1 s, is de-emphasised, and the new sheet is the user's bytes
// (encoding, line endings, quoting, case, no final newline) with only PRE
// taken off. A data track (CD-Extra) is copied as it is, even under
// --emphasis=all, and its entry is kept as it was; so is a mixed-mode disc's
// BINARY file of data tracks alone, copied beside the new sheet, and no
// history for the audio after it.
TEST_F(CueSheet, SheetsAsRippersWriteThemAreConverted) {
    const std::string data = frameBytes(noiseFrames(3 * 44100, 12000));
    writeFile(path("disc.wav"), waveWith(data));
    const std::string sectors = frameBytes(noiseFrames(2352 / 4 * 75, 32767, 3));
    writeFile(path("data.bin"), sectors);
    const std::string whole = wholeFile(data);
    const std::string flagged = data.substr(0, at(75)) + whole.substr(at(75));
    struct Case {
        const char* what;
        const char* option;
        std::string sheet, after, frames;
    };
    const Case cases[] = {
        {"no final newline", "--emphasis=flagged",
         "FILE \"disc.wav\" WAVE\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n  TRACK 02 AUDIO\n    FLAGS PRE\n"
         "    INDEX 01 00:01:00",
         "FILE \"disc.wav\" WAVE\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n  TRACK 02 AUDIO\n    INDEX 01 00:01:00",
         flagged},
        {"unquoted values, Latin-1, CRLF, a byte-order mark", "--emphasis=flagged",
         "\xEF\xBB\xBFREM GENRE Heavy Metal\r\nPERFORMER Caf\xE9 del Mar\r\nFILE \"disc.wav\" WAVE\r\n"
         "  TRACK 01 AUDIO\r\n    TITLE Uno Dos\r\n    INDEX 01 00:00:00\r\n  TRACK 02 AUDIO\r\n"
         "    TITLE Se\xF1or Sol\r\n    FLAGS DCP PRE\r\n    INDEX 01 00:01:00\r\n",
         "\xEF\xBB\xBFREM GENRE Heavy Metal\r\nPERFORMER Caf\xE9 del Mar\r\nFILE \"disc.wav\" WAVE\r\n"
         "  TRACK 01 AUDIO\r\n    TITLE Uno Dos\r\n    INDEX 01 00:00:00\r\n  TRACK 02 AUDIO\r\n"
         "    TITLE Se\xF1or Sol\r\n    FLAGS DCP\r\n    INDEX 01 00:01:00\r\n",
         flagged},
        {"UTF-16, little-endian, CRLF", "--emphasis=flagged",
         utf16(u"REM COMMENT \"ExactAudioCopy v0.99pb4\"\r\nTITLE \"\u6771\u4EAC\"\r\nFILE \"disc.wav\" WAVE\r\n"
               u"  TRACK 01 AUDIO\r\n    INDEX 01 00:00:00\r\n  TRACK 02 AUDIO\r\n    TITLE \"\u00C7a va\"\r\n"
               u"    FLAGS DCP PRE\r\n    INDEX 01 00:01:00\r\n",
               true),
         utf16(u"REM COMMENT \"ExactAudioCopy v0.99pb4\"\r\nTITLE \"\u6771\u4EAC\"\r\nFILE \"disc.wav\" WAVE\r\n"
               u"  TRACK 01 AUDIO\r\n    INDEX 01 00:00:00\r\n  TRACK 02 AUDIO\r\n    TITLE \"\u00C7a va\"\r\n"
               u"    FLAGS DCP\r\n    INDEX 01 00:01:00\r\n",
               true),
         flagged},
        {"UTF-16, big-endian, a character past the first plane", "--emphasis=flagged",
         utf16(u"TITLE \"\U0001D11E\"\nFILE \"disc.wav\" WAVE\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n"
               u"  TRACK 02 AUDIO\n    FLAGS PRE\n    INDEX 01 00:01:00\n",
               false),
         utf16(u"TITLE \"\U0001D11E\"\nFILE \"disc.wav\" WAVE\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n"
               u"  TRACK 02 AUDIO\n    INDEX 01 00:01:00\n",
               false),
         flagged},
        {"lowercase keywords", "--emphasis=flagged",
         "file \"disc.wav\" wave\n  track 01 audio\n    index 01 00:00:00\n  track 02 audio\n    flags pre dcp\n"
         "    index 01 00:01:00\n",
         "file \"disc.wav\" wave\n  track 01 audio\n    index 01 00:00:00\n  track 02 audio\n    flags dcp\n"
         "    index 01 00:01:00\n",
         flagged},
        {"CD-Extra, the data track past the audio", "--emphasis=flagged",
         "FILE \"disc.wav\" WAVE\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n  TRACK 02 AUDIO\n    FLAGS PRE\n"
         "    INDEX 01 00:01:00\n  TRACK 03 MODE1/2352\n    TITLE \"Data\"\n    INDEX 01 00:05:00\n",
         "FILE \"disc.wav\" WAVE\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n  TRACK 02 AUDIO\n"
         "    INDEX 01 00:01:00\n  TRACK 03 MODE1/2352\n    TITLE \"Data\"\n    INDEX 01 00:05:00\n",
         flagged},
        {"a data track in the image, everything asked for", "--emphasis=all",
         "FILE \"disc.wav\" WAVE\n  TRACK 01 AUDIO\n    FLAGS DCP PRE\n    INDEX 01 00:00:00\n"
         "  TRACK 02 MODE2/2352\n    FLAGS DCP\n    INDEX 00 00:01:00\n    INDEX 01 00:02:00\n",
         "FILE \"disc.wav\" WAVE\n  TRACK 01 AUDIO\n    FLAGS DCP\n    INDEX 01 00:00:00\n"
         "  TRACK 02 MODE2/2352\n    FLAGS DCP\n    INDEX 00 00:01:00\n    INDEX 01 00:02:00\n",
         whole.substr(0, at(75)) + data.substr(at(75))},
        {"mixed mode, the data track in a BINARY file of its own", "--emphasis=flagged",
         "FILE \"data.bin\" BINARY\n  TRACK 01 MODE1/2352\n    INDEX 01 00:00:00\nFILE \"disc.wav\" WAVE\n"
         "  TRACK 02 AUDIO\n    INDEX 01 00:00:00\n  TRACK 03 AUDIO\n    FLAGS PRE\n    INDEX 01 00:01:00\n",
         "FILE \"data.bin\" BINARY\n  TRACK 01 MODE1/2352\n    INDEX 01 00:00:00\nFILE \"disc.wav\" WAVE\n"
         "  TRACK 02 AUDIO\n    INDEX 01 00:00:00\n  TRACK 03 AUDIO\n    INDEX 01 00:01:00\n",
         flagged},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeFile(path("disc.cue"), c.sheet);
        fs::remove_all(path("out"));
        fs::create_directory(path("out"));
        RunResult r = runTool({c.option, "-t", path("out"), path("disc.cue")});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_BYTES_EQ(readFile(path("out/disc.wav")), waveWith(c.frames));
        EXPECT_EQ(readFile(path("out/disc.cue")), c.after);
        if (c.sheet.find("data.bin") != std::string::npos) {
            EXPECT_BYTES_EQ(readFile(path("out/data.bin")), sectors);
        }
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
// file nothing says is emphasised is left alone.
// A sheet refused still names its files: they are not converted apart from
// it, in whatever encoding it is written.
TEST_F(CueSheet, ARefusedSheetKeepsItsFilesInAnyEncoding) {
    const std::u16string sheet = u"FILE \"t.wav\" WAVE\n  TRACK 01 AUDIO\n    FLAGS PRE\n    BOGUS 1\n"
                                 u"    INDEX 01 00:00:00\n";
    struct Case {
        const char* what;
        std::string bytes;
    };
    const Case cases[] = {
        {"UTF-8", "FILE \"t.wav\" WAVE\n  TRACK 01 AUDIO\n    FLAGS PRE\n    BOGUS 1\n    INDEX 01 00:00:00\n"},
        {"UTF-16, little-endian", utf16(sheet, true)},
        {"UTF-16, big-endian", utf16(sheet, false)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(path("rips"));
        fs::remove_all(path("out"));
        fs::create_directories(path("rips"));
        writeFile(path("rips/t.wav"), waveWith(frameBytes(noiseFrames(4410, 9000))));
        writeFile(path("rips/disc.cue"), c.bytes);
        RunResult r = runTool({"-r", "--emphasis=all", "-t", path("out"), path("rips")});
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("disc.cue: damaged cue sheet (line 4: unknown keyword \"BOGUS\")"), std::string::npos)
            << r.err;
        EXPECT_FALSE(fileExists(path("out/rips/t.wav"))) << r.err;
    }
}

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
    EXPECT_FALSE(fileExists(path("out/rips/single.wav")));
}

// What libcue alone makes of a sheet's text: nullopt where it refuses it or
// complains (on standard error) while reading it.
struct LibcueTrack {
    bool data, preEmphasis;
    long index0, index1;
};
std::optional<std::vector<LibcueTrack>> libcueAlone(const std::string& text) {
    std::fflush(stderr);
    int saved = dup(STDERR_FILENO), capture = memfd_create("libcue", MFD_CLOEXEC);
    dup2(capture, STDERR_FILENO);
    Cd* cd = cue_parse_string(text.c_str());
    std::fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    bool complained = lseek(capture, 0, SEEK_END) > 0;
    close(capture);
    if (cd == nullptr)
        return std::nullopt;
    std::vector<LibcueTrack> tracks;
    for (int t = 1; t <= cd_get_ntrack(cd); ++t) {
        Track* track = cd_get_track(cd, t);
        bool data = track_get_mode(track) != MODE_AUDIO;
        tracks.push_back({data, !data && track_is_set_flag(track, FLAG_PRE_EMPHASIS) != 0, track_get_index(track, 0),
                          track_get_index(track, 1)});
    }
    cd_delete(cd);
    if (complained)
        return std::nullopt;
    return tracks;
}

// "t:f:start-end" for each part ("end" for to the end of the file).
std::string partsOf(const ::CueSheet& sheet) {
    std::string s;
    for (const TrackPart& p : sheet.parts)
        s += std::to_string(p.track) + ":" + std::to_string(p.file) + ":" + std::to_string(p.start) + "-" +
             (p.end < 0 ? std::string("end") : std::to_string(p.end)) + " ";
    return s;
}

// "NN PRE|flat|data" for each track.
std::string tracksOf(const ::CueSheet& sheet) {
    std::string s;
    for (const CueTrack& t : sheet.tracks)
        s += std::to_string(t.number) + (t.data ? " data " : t.preEmphasis ? " PRE " : " flat ");
    return s;
}

std::string ninetyNineTracks() {
    std::string s = "REM COMMENT \"ExactAudioCopy v1.6\"\r\nFILE \"Range.wav\" WAVE\r\n";
    for (int t = 1; t <= 99; ++t) {
        char line[96];
        std::snprintf(line, sizeof line, "  TRACK %02d AUDIO\r\n%s    INDEX 01 %02d:%02d:%02d\r\n", t,
                      t % 10 == 3 ? "    FLAGS PRE\r\n" : "", t * 20 / 60, t * 20 % 60, t % 75);
        s += line;
    }
    return s;
}

// Sheets as rippers, players and cue libraries write them. The tool reads
// each, with the files, tracks and positions given; where libcue alone reads
// a sheet (without a complaint), the tool reads its tracks, flags and
// indexes as libcue does. The last column says whether libcue alone reads it:
// the rows it does not are what the tool's reading of the lines adds.
TEST(CueSheetText, RealLayoutsAreReadAndAgreeWithLibcueWhereItReadsThem) {
    struct Case {
        const char* layout;
        std::string text;
        const char* files;   // each once, separated by '|'
        const char* tracks;
        const char* parts;
        bool libcueReads;
    };
    const Case cases[] = {
        {"single image (EAC)",
         "REM GENRE \"Rock\"\r\nREM DATE 1985\r\nREM COMMENT \"ExactAudioCopy v0.99pb5\"\r\nCATALOG 0077774616025\r\n"
         "PERFORMER \"The Band\"\r\nTITLE \"The Album\"\r\nFILE \"The Band - The Album.wav\" WAVE\r\n"
         "  TRACK 01 AUDIO\r\n    TITLE \"One\"\r\n    PERFORMER \"The Band\"\r\n    FLAGS PRE\r\n"
         "    ISRC GBAYE8500001\r\n    INDEX 01 00:00:00\r\n"
         "  TRACK 02 AUDIO\r\n    TITLE \"Two\"\r\n    FLAGS DCP PRE\r\n    INDEX 00 03:58:40\r\n    INDEX 01 04:00:00\r\n"
         "  TRACK 03 AUDIO\r\n    TITLE \"Three\"\r\n    INDEX 00 07:10:00\r\n    INDEX 01 07:12:30\r\n",
         "The Band - The Album.wav", "1 PRE 2 PRE 3 flat ", "1:0:0-17890 2:0:17890-32250 3:0:32250-end ", true},
        {"one file per track, gaps appended (EAC's default)",
         "FILE \"01 - One.wav\" WAVE\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n  TRACK 02 AUDIO\n    FLAGS PRE\n"
         "    INDEX 00 03:58:40\nFILE \"02 - Two.wav\" WAVE\n    INDEX 01 00:00:00\n  TRACK 03 AUDIO\n"
         "    INDEX 00 04:10:00\nFILE \"03 - Three.wav\" WAVE\n    INDEX 01 00:00:00\n",
         "01 - One.wav|02 - Two.wav|03 - Three.wav", "1 flat 2 PRE 3 flat ",
         "1:0:0-17890 2:0:17890-end 2:1:0-18750 3:1:18750-end 3:2:0-end ", true},
        {"one file per track, gaps left out",
         "FILE \"01.wav\" WAVE\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\nFILE \"02.wav\" WAVE\n  TRACK 02 AUDIO\n"
         "    FLAGS PRE\n    PREGAP 00:01:35\n    INDEX 01 00:00:00\n",
         "01.wav|02.wav", "1 flat 2 PRE ", "1:0:0-end 2:1:0-end ", true},
        {"hidden track one audio",
         "FILE \"image.wav\" WAVE\n  TRACK 01 AUDIO\n    FLAGS PRE\n    INDEX 00 00:00:00\n    INDEX 01 01:23:45\n"
         "  TRACK 02 AUDIO\n    INDEX 01 05:00:00\n",
         "image.wav", "1 PRE 2 flat ", "1:0:0-22500 2:0:22500-end ", true},
        {"99 tracks", ninetyNineTracks(), "Range.wav", nullptr, nullptr, true},
        {"PREGAP and POSTGAP (silence not in the file)",
         "FILE \"image.wav\" WAVE\n  TRACK 01 AUDIO\n    PREGAP 00:02:00\n    INDEX 01 00:00:00\n    POSTGAP 00:01:00\n"
         "  TRACK 02 AUDIO\n    FLAGS PRE\n    INDEX 01 00:10:00\n",
         "image.wav", "1 flat 2 PRE ", "1:0:0-750 2:0:750-end ", true},
        {"two discs' images in one sheet",
         "FILE \"cd1.wav\" WAVE\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n  TRACK 02 AUDIO\n    FLAGS PRE\n"
         "    INDEX 01 00:30:00\nFILE \"cd2.wav\" WAVE\n  TRACK 03 AUDIO\n    FLAGS PRE\n    INDEX 01 00:00:00\n"
         "  TRACK 04 AUDIO\n    INDEX 01 00:40:00\n",
         "cd1.wav|cd2.wav", "1 flat 2 PRE 3 PRE 4 flat ", "1:0:0-2250 2:0:2250-end 3:1:0-3000 4:1:3000-end ", true},
        {"one FILE named twice",
         "FILE \"a.wav\" WAVE\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\nFILE \"a.wav\" WAVE\n  TRACK 02 AUDIO\n"
         "    INDEX 01 00:10:00\n",
         "a.wav", "1 flat 2 flat ", "1:0:0-750 2:0:750-end ", true},
        {"CD-Extra: audio, then a data track",
         "FILE \"image.wav\" WAVE\n  TRACK 01 AUDIO\n    FLAGS PRE\n    INDEX 01 00:00:00\n  TRACK 02 AUDIO\n"
         "    FLAGS PRE\n    INDEX 01 00:20:00\n  TRACK 03 MODE1/2352\n    INDEX 01 00:40:00\n",
         "image.wav", "1 PRE 2 PRE 3 data ", "1:0:0-1500 2:0:1500-3000 3:0:3000-end ", true},
        {"mixed mode: a data track first (MODE2/2352)",
         "FILE \"game.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n  TRACK 02 AUDIO\n"
         "    INDEX 00 10:00:00\n    INDEX 01 10:02:00\n",
         "game.bin", "1 data 2 flat ", "1:0:0-45000 2:0:45000-end ", true},
        {"no final newline (the FLAC project's test data)",
         "FILE \"image.wav\" WAVE\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n  TRACK 02 AUDIO\n    FLAGS PRE\n"
         "    INDEX 01 00:10:00",
         "image.wav", "1 flat 2 PRE ", "1:0:0-750 2:0:750-end ", false},
        {"a byte-order mark (foobar2000)",
         "\xEF\xBB\xBFREM DISCID 6B0A7E08\r\nFILE \"Disc.flac\" WAVE\r\n  TRACK 01 AUDIO\r\n    FLAGS PRE\r\n"
         "    INDEX 01 00:00:00\r\n",
         "Disc.flac", "1 PRE ", "1:0:0-end ", false},
        {"an unquoted REM value",
         "REM GENRE Heavy Metal\nREM DATE 1984\nFILE \"image.wav\" WAVE\n  TRACK 01 AUDIO\n    FLAGS PRE\n"
         "    INDEX 01 00:00:00\n",
         "image.wav", "1 PRE ", "1:0:0-end ", false},
        {"unquoted multi-word TITLE and PERFORMER, Latin-1 bytes",
         "PERFORMER Caf\xE9 del Mar\nTITLE Volumen Uno\nFILE \"image.wav\" WAVE\n  TRACK 01 AUDIO\n"
         "    TITLE Se\xF1or Sol\n    FLAGS PRE\n    INDEX 01 00:00:00\n",
         "image.wav", "1 PRE ", "1:0:0-end ", false},
        {"unquoted FILE name with spaces",
         "FILE My Album.wav WAVE\n  TRACK 01 AUDIO\n    FLAGS PRE\n    INDEX 01 00:00:00\n",
         "My Album.wav", "1 PRE ", "1:0:0-end ", false},
        {"lowercase keywords",
         "file \"image.wav\" wave\n  track 01 audio\n    index 01 00:00:00\n  track 02 audio\n    flags pre\n"
         "    pregap 00:02:00\n    index 01 00:10:00\n",
         "image.wav", "1 flat 2 PRE ", "1:0:0-750 2:0:750-end ", false},
        {"CD-Extra with a mode libcue lacks (MODE2/2324)",
         "FILE \"image.wav\" WAVE\n  TRACK 01 AUDIO\n    FLAGS PRE\n    INDEX 01 00:00:00\n  TRACK 02 MODE2/2324\n"
         "    INDEX 01 00:40:00\n",
         "image.wav", "1 PRE 2 data ", "1:0:0-3000 2:0:3000-end ", false},
        {"mixed mode, the data track in a file of its own",
         "FILE \"data.bin\" BINARY\n  TRACK 01 MODE1/2352\n    INDEX 01 00:00:00\nFILE \"audio.wav\" WAVE\n"
         "  TRACK 02 AUDIO\n    FLAGS PRE\n    INDEX 01 00:00:00\n",
         "data.bin|audio.wav", "1 data 2 PRE ", "1:0:0-end 2:1:0-end ", true},
        {"UTF-16 (EAC's Unicode sheets), a name past ASCII",
         utf16(u"TITLE \"\u6771\u4EAC\"\r\nFILE \"Caf\u00E9.wav\" WAVE\r\n  TRACK 01 AUDIO\r\n    FLAGS PRE\r\n"
               u"    INDEX 01 00:00:00\r\n",
               true),
         "Caf\xC3\xA9.wav", "1 PRE ", "1:0:0-end ", false},
        {"CD-i data (CDI/2352)",
         "FILE \"disc.bin\" BINARY\n  TRACK 01 CDI/2352\n    INDEX 01 00:00:00\n  TRACK 02 AUDIO\n"
         "    INDEX 01 20:00:00\n",
         "disc.bin", "1 data 2 flat ", "1:0:0-90000 2:0:90000-end ", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.layout);
        ::CueSheet sheet;
        sheet.text = c.text;
        const Failure problem = cueSheetOfText(sheet);
        ASSERT_FALSE(problem.failed()) << problem.detail;
        std::string files;
        for (const std::string& f : sheet.files)
            files += (files.empty() ? "" : "|") + f;
        EXPECT_EQ(files, c.files);
        // Only a file of data tracks alone is data: an image holding audio
        // and data is audio.
        std::vector<bool> dataOnly(sheet.files.size(), false);
        if (std::string(c.files) == "data.bin|audio.wav")
            dataOnly[0] = true;
        EXPECT_EQ(sheet.dataOnly, dataOnly);
        if (c.tracks != nullptr) {
            EXPECT_EQ(tracksOf(sheet), c.tracks);
            EXPECT_EQ(partsOf(sheet), c.parts);
        } else {
            EXPECT_EQ(sheet.tracks.size(), 99u);
        }
        std::optional<std::vector<LibcueTrack>> alone = libcueAlone(c.text);
        EXPECT_EQ(alone.has_value(), c.libcueReads);
        if (!alone)
            continue;
        ASSERT_EQ(alone->size(), sheet.tracks.size());
        for (std::size_t t = 0; t < sheet.tracks.size(); ++t) {
            SCOPED_TRACE("track " + std::to_string(t + 1));
            EXPECT_EQ(sheet.tracks[t].data, (*alone)[t].data);
            EXPECT_EQ(sheet.tracks[t].preEmphasis, (*alone)[t].preEmphasis);
            EXPECT_EQ(sheet.tracks[t].index0, (*alone)[t].index0);
            EXPECT_EQ(sheet.tracks[t].index1, (*alone)[t].index1);
        }
    }
}

} // namespace
