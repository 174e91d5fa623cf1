// Loudness tags through the real binary: ReplayGain and R128 values
// recomputed from the frames written, checked against FFmpeg's EBU R128
// meter on the written file, and each tag form (FLAC comment, id3 TXXX)
// under each --loudness-tags choice.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <ebur128.h>

#include "run/loudness.h"
#include "wave_fixture.h"

namespace {

using namespace fixture;

class Loudness : public TempDirTest {};

bool have(const std::string& tool) {
    return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// A command's standard output.
std::string output(const std::string& command) {
    std::string out;
    std::FILE* p = popen(command.c_str(), "r");
    if (p == nullptr)
        return out;
    char buffer[4096];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, p)) > 0)
        out.append(buffer, got);
    pclose(p);
    return out;
}

// The last value of `key=` in FFmpeg's metadata print.
double lastValue(const std::string& text, const std::string& key) {
    std::size_t at = text.rfind(key + "=");
    return at == std::string::npos ? NAN : std::atof(text.c_str() + at + key.size() + 1);
}

// FFmpeg's integrated loudness (its R128 meter's last value) and sample
// peak (a ratio: astats' peak level over the whole file) of a file.
void ffmpegLoudness(const std::string& file, double& lufs, double& peak) {
    std::string text = output("ffmpeg -nostats -v error -i '" + file +
                              "' -af ebur128=peak=sample:metadata=1,ametadata=print:file=- -f null - 2>/dev/null");
    lufs = lastValue(text, "lavfi.r128.I");
    text = output("ffmpeg -nostats -v info -i '" + file + "' -af astats=measure_perchannel=none -f null - 2>&1");
    const std::size_t at = text.rfind("Peak level dB:");
    peak = at == std::string::npos ? NAN : std::pow(10.0, std::atof(text.c_str() + at + 14) / 20.0);
}

std::string bigEndian(std::uint32_t v, bool syncsafe) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i)
        s[std::size_t(3 - i)] = char(syncsafe ? (v >> (7 * i)) & 0x7F : (v >> (8 * i)) & 0xFF);
    return s;
}

std::string frame(int version, const std::string& id, const std::string& body) {
    return id + bigEndian(std::uint32_t(body.size()), version == 4) + std::string(2, '\0') + body;
}

std::string txxxLatin1(const std::string& name, const std::string& value) {
    return std::string(1, '\0') + name + std::string(1, '\0') + value;
}

std::string utf16(const std::string& text) {
    std::string s = "\xFF\xFE";
    for (char c : text)
        s += std::string(1, c) + std::string(1, '\0');
    return s;
}

std::string txxxUtf16(const std::string& name, const std::string& value) {
    std::string s(1, '\x01');
    s += utf16(name);
    s += std::string(2, '\0');
    s += utf16(value);
    return s;
}

std::string tag(int version, const std::string& frames, std::size_t padding) {
    std::string body = frames + std::string(padding, '\0');
    return "ID3" + std::string(1, char(version)) + std::string(2, '\0') + bigEndian(std::uint32_t(body.size()), true) +
           body;
}

// The file's bytes with an id3 chunk holding `id3` appended, the RIFF size
// mended.
std::string withTagChunk(const std::string& wave, const std::string& id3) {
    std::string out = wave + chunk("id3 ", id3);
    const std::string size = le32(std::uint32_t(out.size() - 8));
    out.replace(4, 4, size);
    return out;
}

// The TXXX frames of a WAVE file's id3 chunk, "NAME=value" in order (ASCII
// of Latin-1 and UTF-16 alike), and the tag's bytes.
std::vector<std::string> txxxOf(const std::string& wave, std::string* tagBytes = nullptr) {
    std::vector<std::string> list;
    std::size_t at = 12;
    while (at + 8 <= wave.size()) {
        std::string id = wave.substr(at, 4);
        std::uint32_t size = std::uint8_t(wave[at + 4]) | std::uint8_t(wave[at + 5]) << 8 |
                             std::uint8_t(wave[at + 6]) << 16 | std::uint32_t(std::uint8_t(wave[at + 7])) << 24;
        if (id == "id3 ") {
            const std::string t = wave.substr(at + 8, size);
            if (tagBytes != nullptr)
                *tagBytes = t;
            const int version = t[3];
            for (std::size_t f = 10; f + 10 <= t.size() && t[f] != 0;) {
                std::uint32_t fs = 0;
                for (int i = 0; i < 4; ++i)
                    fs = version == 4 ? fs << 7 | (std::uint8_t(t[f + 4 + i]) & 0x7F) : fs << 8 | std::uint8_t(t[f + 4 + i]);
                std::string body = t.substr(f + 10, fs), text;
                if (t.compare(f, 4, "TXXX") == 0) {
                    const bool wide = body[0] == 1;
                    for (std::size_t i = wide ? 3 : 1; i < body.size(); i += wide ? 2 : 1) {
                        char c = body[i];
                        if (wide && (std::uint8_t(c) == 0xFF || std::uint8_t(c) == 0xFE))
                            continue;
                        text.push_back(c == 0 ? '=' : c);
                    }
                    // "NAME=value" (one terminator after the name).
                    std::size_t eq = text.find('=');
                    std::string value = text.substr(eq + 1);
                    while (!value.empty() && value.front() == '=')
                        value.erase(0, 1);
                    list.push_back(text.substr(0, eq) + "=" + value);
                }
                f += 10 + fs;
            }
        }
        at += 8 + size + (size & 1);
    }
    return list;
}

// A FLAC file's comments in order, as metaflac lists them.
std::vector<std::string> commentsOf(const std::string& file) {
    std::vector<std::string> list;
    std::string text = output("metaflac --export-tags-to=- '" + file + "'");
    for (std::size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
        list.push_back(text.substr(at, nl - at));
    return list;
}

std::string valueOf(const std::vector<std::string>& tags, const std::string& name) {
    for (const std::string& t : tags)
        if (t.compare(0, name.size() + 1, name + "=") == 0)
            return t.substr(name.size() + 1);
    return "";
}

// The values a tag in the conventions' form carries.
double decibels(const std::string& value) {
    return std::atof(value.c_str());
}

TEST_F(Loudness, ValuesAgreeWithFfmpegOnTheWrittenAudio) {
    if (!have("sox") || !have("ffmpeg") || !have("flac") || !have("metaflac"))
        GTEST_SKIP() << "sox, ffmpeg, flac and metaflac are needed";
    struct Case {
        const char* name;
        int rate;
        int bits;
        const char* synth;  // sox's effects after "synth"
        bool flac;
    };
    // Treble-heavy signals, which de-emphasis makes quieter most; a low one,
    // which it leaves nearly as it was; 24-bit words; FLAC and WAVE.
    const Case cases[] = {
        {"pink noise, 44.1 kHz", 44100, 16, "12 pinknoise vol 0.3", false},
        {"white noise, 48 kHz, FLAC", 48000, 16, "12 whitenoise vol 0.2", true},
        {"8 kHz sine, 96 kHz, 24 bits", 96000, 24, "12 sine 8000 vol 0.5", false},
        {"100 Hz sine, 32 kHz, FLAC, 24 bits", 32000, 24, "12 sine 100 vol 0.7", true},
        {"tones and silence, 44.1 kHz", 44100, 16, "4 sine 3000 vol 0.5 pad 0 3 repeat 1", false},
        // Past 48 MiB the destination is mapped, and measured in chunks.
        {"5 minutes of pink noise, 44.1 kHz", 44100, 16, "300 pinknoise vol 0.3", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string plain = path("plain.wav");
        ASSERT_EQ(std::system(("sox -n -r " + std::to_string(c.rate) + " -b " + std::to_string(c.bits) + " -c 2 '" +
                               plain + "' synth " + c.synth)
                                  .c_str()),
                  0);
        std::string in = path(c.flac ? "in.flac" : "in.wav"), out = path(c.flac ? "out.flac" : "out.wav");
        if (c.flac) {
            ASSERT_EQ(std::system(("flac -s -f -o '" + in + "' '" + plain + "' && metaflac " +
                                   "--set-tag=REPLAYGAIN_TRACK_GAIN='-3.00 dB' --set-tag=REPLAYGAIN_TRACK_PEAK=0.500000 " +
                                   "--set-tag=R128_TRACK_GAIN=-1000 '" + in + "'")
                                      .c_str()),
                      0);
        } else {
            const std::string frames = frame(3, "TXXX", txxxLatin1("REPLAYGAIN_TRACK_GAIN", "-3.00 dB")) +
                                       frame(3, "TXXX", txxxLatin1("REPLAYGAIN_TRACK_PEAK", "0.500000")) +
                                       frame(3, "TXXX", txxxLatin1("R128_TRACK_GAIN", "-1000"));
            writeFile(in, withTagChunk(readFile(plain), tag(3, frames, 64)));
        }
        RunResult r = runTool({"-f", "--emphasis=all", in, out});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err.find("stale"), std::string::npos) << r.err;
        const std::vector<std::string> tags = c.flac ? commentsOf(out) : txxxOf(readFile(out));
        double lufs = NAN, peak = NAN;
        ffmpegLoudness(out, lufs, peak);
        ASSERT_TRUE(std::isfinite(lufs) && peak > 0) << lufs << " " << peak;
        const std::string gain = valueOf(tags, "REPLAYGAIN_TRACK_GAIN");
        // "%.2f dB", to -18 LUFS.
        char expected[32];
        std::snprintf(expected, sizeof expected, "%.2f dB", -18.0 - lufs);
        EXPECT_NEAR(decibels(gain), -18.0 - lufs, 0.05 + 0.005) << gain << " against " << expected;
        EXPECT_EQ(gain.substr(gain.size() - 3), " dB") << gain;
        EXPECT_EQ(gain.size() - gain.find('.'), 6u) << gain;  // two decimals, then " dB"
        // A linear ratio, six decimals.
        const std::string p = valueOf(tags, "REPLAYGAIN_TRACK_PEAK");
        EXPECT_EQ(p.size() - p.find('.'), 7u) << p;
        EXPECT_NEAR(20 * std::log10(std::atof(p.c_str())), 20 * std::log10(peak), 0.05) << p << " against " << peak;
        // Q7.8 to -23 LUFS.
        const std::string q = valueOf(tags, "R128_TRACK_GAIN");
        EXPECT_NEAR(std::atof(q.c_str()) / 256.0, -23.0 - lufs, 0.05 + 1.0 / 512) << q;
        EXPECT_EQ(q.find('.'), std::string::npos) << q;
    }
}

// Each form of tag under each choice: the other tags, the names' case, the
// order and the form of a value stay as they were.
TEST_F(Loudness, EachTagFormUnderEachChoice) {
    if (!have("sox") || !have("flac") || !have("metaflac"))
        GTEST_SKIP() << "sox, flac and metaflac are needed";
    ASSERT_EQ(std::system(("sox -n -r 44100 -b 16 -c 2 '" + path("plain.wav") + "' synth 6 pinknoise vol 0.3").c_str()), 0);
    enum class Form { flacComment, flacNoPadding, id3Latin1, id3Utf16 };
    struct Case {
        const char* name;
        Form form;
        const char* choice;
        bool tagged;                         // the source carries the gains
        std::vector<std::string> expected;   // names after, in order ("=" value checked apart)
        bool recomputed;                     // their values new
        bool staleWarning;
    };
    const std::vector<std::string> all = {"TITLE=Song", "replaygain_track_gain", "REPLAYGAIN_TRACK_PEAK",
                                          "REPLAYGAIN_REFERENCE_LOUDNESS", "R128_TRACK_GAIN", "ARTIST=Band"};
    const std::vector<std::string> none = {"TITLE=Song", "ARTIST=Band"};
    const std::vector<std::string> added = {"TITLE=Song", "ARTIST=Band", "REPLAYGAIN_TRACK_GAIN",
                                            "REPLAYGAIN_TRACK_PEAK"};
    const Case cases[] = {
        {"FLAC, update", Form::flacComment, "update", true, all, true, false},
        {"FLAC without PADDING, update (the frames move)", Form::flacNoPadding, "update", true, all, true, false},
        {"FLAC, keep", Form::flacComment, "keep", true, all, false, true},
        {"FLAC, remove", Form::flacComment, "remove", true, none, false, false},
        {"FLAC, add", Form::flacComment, "add", false, added, true, false},
        {"FLAC, update adds none", Form::flacComment, "update", false, none, false, false},
        {"id3 latin-1, update", Form::id3Latin1, "update", true, all, true, false},
        {"id3 UTF-16, update", Form::id3Utf16, "update", true, all, true, false},
        {"id3, keep", Form::id3Latin1, "keep", true, all, false, true},
        {"id3, remove", Form::id3Latin1, "remove", true, none, false, false},
        {"id3, add", Form::id3Latin1, "add", false, added, true, false},
    };
    // -23 LUFS as the file's reference: its gains are computed to it.
    const std::vector<std::pair<std::string, std::string>> source = {
        {"TITLE", "Song"},
        {"replaygain_track_gain", "-12.30 dB"},
        {"REPLAYGAIN_TRACK_PEAK", "0.999999"},
        {"REPLAYGAIN_REFERENCE_LOUDNESS", "-23.00 LUFS"},
        {"R128_TRACK_GAIN", "-1000"},
        {"ARTIST", "Band"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool flac = c.form == Form::flacComment || c.form == Form::flacNoPadding;
        const std::string in = path(flac ? "in.flac" : "in.wav"), out = path(flac ? "out.flac" : "out.wav");
        std::vector<std::pair<std::string, std::string>> tags;
        for (const auto& t : source)
            if (c.tagged || (t.first != "replaygain_track_gain" && t.first != "REPLAYGAIN_TRACK_PEAK" &&
                             t.first != "REPLAYGAIN_REFERENCE_LOUDNESS" && t.first != "R128_TRACK_GAIN"))
                tags.push_back(t);
        if (flac) {
            std::string command = "flac -s -f -o '" + in + "' '" + path("plain.wav") + "' && metaflac --remove-all-tags";
            for (const auto& [name, value] : tags)
                command += " --set-tag='" + name + "=" + value + "'";
            if (c.form == Form::flacNoPadding)
                command += " --dont-use-padding '" + in + "' && metaflac --remove --block-type=PADDING --dont-use-padding";
            ASSERT_EQ(std::system((command + " '" + in + "'").c_str()), 0);
        } else {
            std::string frames;
            const int version = c.form == Form::id3Utf16 ? 4 : 3;
            for (const auto& [name, value] : tags)
                frames += frame(version, name == "TITLE" ? "TIT2" : name == "ARTIST" ? "TPE1" : "TXXX",
                                name == "TITLE" || name == "ARTIST" ? std::string(1, '\0') + value
                                : version == 4                      ? txxxUtf16(name, value)
                                                                    : txxxLatin1(name, value));
            writeFile(in, withTagChunk(readFile(path("plain.wav")), tag(version, frames, 128)));
        }
        RunResult r = runTool({"-f", "-v", "--emphasis=all", std::string("--loudness-tags=") + c.choice, in, out});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err.find("warning: left alone, now stale: replaygain_track_gain") != std::string::npos,
                  c.staleWarning)
            << r.err;
        std::vector<std::string> after;
        if (flac) {
            after = commentsOf(out);
            EXPECT_EQ(std::system(("flac -s -t '" + out + "'").c_str()), 0);
        } else {
            // The id3 frames that are not TXXX, as "TITLE=" and "ARTIST=" for the comparison.
            std::string bytes;
            std::vector<std::string> txxx = txxxOf(readFile(out), &bytes);
            std::size_t next = 0;
            for (const std::string& name : c.expected) {
                if (name == "TITLE=Song" || name == "ARTIST=Band")
                    after.push_back(name);
                else if (next < txxx.size())
                    after.push_back(txxx[next++]);
            }
            for (; next < txxx.size(); ++next)
                after.push_back(txxx[next]);
            EXPECT_NE(bytes.find("Song"), std::string::npos);
            EXPECT_NE(bytes.find("Band"), std::string::npos);
        }
        ASSERT_EQ(after.size(), c.expected.size()) << testing::PrintToString(after);
        for (std::size_t i = 0; i < after.size(); ++i) {
            const std::string& want = c.expected[i];
            if (want.find('=') != std::string::npos) {
                EXPECT_EQ(after[i], want);
                continue;
            }
            EXPECT_EQ(after[i].substr(0, want.size() + 1), want + "=") << after[i];
            const std::string value = after[i].substr(want.size() + 1);
            std::string old;
            for (const auto& t : source)
                if (t.first == want)
                    old = t.second;
            if (want == "REPLAYGAIN_REFERENCE_LOUDNESS")
                EXPECT_EQ(value, old);
            else if (c.recomputed)
                EXPECT_NE(value, old) << want;
            else
                EXPECT_EQ(value, old) << want;
        }
    }
    // To the file's own reference: -23 LUFS gives a gain 5 dB below -18's.
    for (const char* reference : {"-18.00 LUFS", "-23.00 LUFS"}) {
        std::string frames = frame(3, "TXXX", txxxLatin1("REPLAYGAIN_TRACK_GAIN", "-1.00 dB")) +
                             frame(3, "TXXX", txxxLatin1("REPLAYGAIN_REFERENCE_LOUDNESS", reference));
        writeFile(path(std::string("ref") + reference + ".wav"),
                  withTagChunk(readFile(path("plain.wav")), tag(3, frames, 64)));
    }
    ASSERT_EQ(runTool({"-f", "--emphasis=all", path("ref-18.00 LUFS.wav"), path("o18.wav")}).status, 0);
    ASSERT_EQ(runTool({"-f", "--emphasis=all", path("ref-23.00 LUFS.wav"), path("o23.wav")}).status, 0);
    const double g18 = decibels(valueOf(txxxOf(readFile(path("o18.wav"))), "REPLAYGAIN_TRACK_GAIN"));
    const double g23 = decibels(valueOf(txxxOf(readFile(path("o23.wav"))), "REPLAYGAIN_TRACK_GAIN"));
    EXPECT_NEAR(g18 - g23, 5.0, 0.011);
}

// A value rewritten keeps its sign and unit as the tagger wrote them, and
// never fewer decimals than the convention's (two for a gain, six for a
// peak): a peak of "1" or "0.5" rewritten as "1" or "0" would tell a
// player the file is louder or silent, and a gain of "-3 dB" is off by up
// to half a decibel.
TEST_F(Loudness, ValuesKeepTheirFormButNotFewerDecimals) {
    if (!have("sox") || !have("flac") || !have("metaflac"))
        GTEST_SKIP() << "sox, flac and metaflac are needed";
    ASSERT_EQ(std::system(("sox -D -n -r 44100 -b 16 -c 2 '" + path("plain.wav") + "' synth 4 pinknoise vol 0.2").c_str()),
              0);
    struct Case {
        const char* gain;
        const char* peak;
        const char* gainPattern;  // the new gain's form
        int peakDecimals;
    };
    const Case cases[] = {
        {"-3 dB", "1", R"(^-?[0-9]+\.[0-9]{2} dB$)", 6},
        {"+1.5dB", "0.5", R"(^[+-][0-9]+\.[0-9]{2}dB$)", 6},
        {"-6.540 dB", "0.9885250", R"(^-?[0-9]+\.[0-9]{3} dB$)", 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.gain) + " / " + c.peak);
        const std::string in = path("in.flac"), out = path("out.flac");
        ASSERT_EQ(std::system(("flac -s -f -o '" + in + "' '" + path("plain.wav") +
                               "' && metaflac --set-tag='REPLAYGAIN_TRACK_GAIN=" + c.gain +
                               "' --set-tag=REPLAYGAIN_TRACK_PEAK=" + c.peak + " '" + in + "'")
                                  .c_str()),
                  0);
        RunResult r = runTool({"-f", "--emphasis=all", in, out});
        ASSERT_EQ(r.status, 0) << r.err;
        const std::vector<std::string> tags = commentsOf(out);
        const std::string gain = valueOf(tags, "REPLAYGAIN_TRACK_GAIN"), peak = valueOf(tags, "REPLAYGAIN_TRACK_PEAK");
        EXPECT_TRUE(std::regex_search(gain, std::regex(c.gainPattern))) << gain;
        const std::size_t point = peak.find('.');
        ASSERT_NE(point, std::string::npos) << peak;
        EXPECT_EQ(int(peak.size() - point - 1), c.peakDecimals) << peak;
        EXPECT_GT(std::atof(peak.c_str()), 0.01) << peak;
        EXPECT_LT(std::atof(peak.c_str()), 0.5) << peak;
    }
}

// The frames written do not depend on the tags: a FLAC file whose header
// changes length (no PADDING to take it) decodes to the frames of one kept.
TEST_F(Loudness, FramesDoNotMoveWithTheTags) {
    if (!have("sox") || !have("flac") || !have("metaflac"))
        GTEST_SKIP() << "sox, flac and metaflac are needed";
    ASSERT_EQ(std::system(("sox -n -r 44100 -b 16 -c 2 '" + path("plain.wav") +
                           "' synth 5 pinknoise vol 0.05 && flac -s -f -o '" + path("in.flac") + "' '" +
                           path("plain.wav") + "' && metaflac --set-tag='REPLAYGAIN_TRACK_GAIN=-9.00 dB' " +
                           "--dont-use-padding '" + path("in.flac") + "' && metaflac --remove --block-type=PADDING " +
                           "--dont-use-padding '" + path("in.flac") + "'")
                              .c_str()),
              0);
    for (const char* choice : {"keep", "update", "remove"}) {
        SCOPED_TRACE(choice);
        RunResult r = runTool({"-f", "--emphasis=all", std::string("--loudness-tags=") + choice, path("in.flac"),
                               path(std::string(choice) + ".flac")});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(std::system(("flac -s -t '" + path(std::string(choice) + ".flac") + "'").c_str()), 0);
    }
    const auto kept = framesWritten(path("keep.flac"), path("k.wav"));
    EXPECT_EQ(framesWritten(path("update.flac"), path("u.wav")), kept);
    EXPECT_EQ(framesWritten(path("remove.flac"), path("r.wav")), kept);
    // Quieter by far: the gain grew by a digit ("-9.00 dB" to "10.xx dB" or so).
    EXPECT_NE(valueOf(commentsOf(path("update.flac")), "REPLAYGAIN_TRACK_GAIN"), "-9.00 dB");
}

// An image with a CUESHEET block is its album: its album gain is its track
// gain. A file alone, with no album to see whole, keeps its album tags,
// named in the warning. A dry run shows the old and new values and writes
// nothing.
TEST_F(Loudness, AnImageIsItsAlbumAndAFileAloneKeepsItsAlbumTags) {
    if (!have("sox") || !have("flac") || !have("metaflac"))
        GTEST_SKIP() << "sox, flac and metaflac are needed";
    writeFile(path("import.cue"), "FILE \"disc.wav\" WAVE\n  TRACK 01 AUDIO\n    FLAGS PRE\n    INDEX 01 00:00:00\n"
                                  "  TRACK 02 AUDIO\n    FLAGS PRE\n    INDEX 01 00:03:00\n");
    ASSERT_EQ(std::system(("sox -n -r 44100 -b 16 -c 2 '" + path("plain.wav") + "' synth 6 pinknoise vol 0.3").c_str()), 0);
    for (bool image : {true, false}) {
        SCOPED_TRACE(image ? "image" : "alone");
        std::string command = "flac -s -f -o '" + path("in.flac") + "' '" + path("plain.wav") +
                              "' && metaflac --set-tag='REPLAYGAIN_ALBUM_GAIN=-3.00 dB' "
                              "--set-tag=REPLAYGAIN_ALBUM_PEAK=0.500000 --set-tag='REPLAYGAIN_TRACK_GAIN=-3.00 dB'";
        if (image)
            command += " --import-cuesheet-from='" + path("import.cue") + "'";
        ASSERT_EQ(std::system((command + " '" + path("in.flac") + "'").c_str()), 0);
        RunResult dry = runTool({"--dry-run", path("in.flac"), path("out.flac")});
        ASSERT_EQ(dry.status, 0) << dry.err;
        EXPECT_FALSE(fileExists(path("out.flac")));
        RunResult r = runTool({"-f", "--emphasis=all", path("in.flac"), path("out.flac")});
        ASSERT_EQ(r.status, 0) << r.err;
        const std::vector<std::string> tags = commentsOf(path("out.flac"));
        // The dry run showed the old values and the new ones written.
        const std::string gain = valueOf(tags, "REPLAYGAIN_TRACK_GAIN");
        EXPECT_NE(dry.out.find("  REPLAYGAIN_TRACK_GAIN: -3.00 dB -> " + gain + "\n"), std::string::npos) << dry.out;
        EXPECT_NE(dry.out.find(image ? "  REPLAYGAIN_ALBUM_GAIN: -3.00 dB -> " + gain + "\n"
                                     : std::string("  REPLAYGAIN_ALBUM_GAIN: -3.00 dB (left alone)\n")),
                  std::string::npos)
            << dry.out;
        if (image) {
            EXPECT_EQ(valueOf(tags, "REPLAYGAIN_ALBUM_GAIN"), valueOf(tags, "REPLAYGAIN_TRACK_GAIN"));
            EXPECT_NE(valueOf(tags, "REPLAYGAIN_ALBUM_GAIN"), "-3.00 dB");
            EXPECT_EQ(r.err.find("stale"), std::string::npos) << r.err;
        } else {
            EXPECT_EQ(valueOf(tags, "REPLAYGAIN_ALBUM_GAIN"), "-3.00 dB");
            EXPECT_EQ(valueOf(tags, "REPLAYGAIN_ALBUM_PEAK"), "0.500000");
            EXPECT_NE(valueOf(tags, "REPLAYGAIN_TRACK_GAIN"), "-3.00 dB");
            EXPECT_NE(r.err.find("warning: left alone, now stale: REPLAYGAIN_ALBUM_GAIN, REPLAYGAIN_ALBUM_PEAK"),
                      std::string::npos)
                << r.err;
        }
        std::remove(path("out.flac").c_str());
    }
}

} // namespace

namespace {

// A sheet's REM lines: a partly flagged album of one file per track. The
// flagged track's lines are recomputed, the flat one's kept (its audio is
// as it was), and the album's measured over both as they will stand: the
// converted file as written, the other as it is (copied byte for byte).
// Values keep their form (quotes, CRLF); an image's tracks are measured
// apart. The copied file's own album gain, now off, is named with by how
// much.
TEST_F(Loudness, ASheetsRemarksFollowItsTracksAndItsWholeAlbum) {
    if (!have("sox") || !have("ffmpeg"))
        GTEST_SKIP() << "sox and ffmpeg are needed";
    ASSERT_EQ(std::system(("cd '" + dir + "' && sox -n -r 44100 -b 16 -c 2 01.wav synth 5 pinknoise vol 0.3 && " +
                           "sox -n -r 44100 -b 16 -c 2 02.wav synth 5 sine 2000 vol 0.2 && " +
                           "sox 01.wav 02.wav image.wav")
                              .c_str()),
              0);
    // The flat file's own album gain, which its copy keeps.
    writeFile(path("02.wav"), withTagChunk(readFile(path("02.wav")),
                                           tag(3, frame(3, "TXXX", txxxLatin1("REPLAYGAIN_ALBUM_GAIN", "-3.00 dB")), 16)));
    struct Case {
        const char* name;
        std::string sheet;
        bool perFile;
    };
    const std::string album = "REM REPLAYGAIN_ALBUM_GAIN -3.00 dB\r\nREM REPLAYGAIN_ALBUM_PEAK 0.500000\r\n";
    const std::string track1 = "  TRACK 01 AUDIO\r\n    FLAGS PRE\r\n    REM REPLAYGAIN_TRACK_GAIN -3.00 dB\r\n"
                               "    REM REPLAYGAIN_TRACK_PEAK 0.500000\r\n    INDEX 01 00:00:00\r\n";
    const Case cases[] = {
        {"a file per track", album + "FILE \"01.wav\" WAVE\r\n" + track1 + "FILE \"02.wav\" WAVE\r\n" +
                                 "  TRACK 02 AUDIO\r\n    REM REPLAYGAIN_TRACK_GAIN \"-2.00 dB\"\r\n"
                                 "    INDEX 01 00:00:00\r\n",
         true},
        {"an image", album + "FILE \"image.wav\" WAVE\r\n" + track1 +
                         "  TRACK 02 AUDIO\r\n    REM REPLAYGAIN_TRACK_GAIN \"-2.00 dB\"\r\n"
                         "    INDEX 01 00:05:00\r\n",
         false},
    };
    std::string imageSheet;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(path("disc.cue"), c.sheet);
        std::system(("rm -rf '" + path("out") + "'").c_str());
        RunResult r = runTool({"-t", path("out"), path("disc.cue")});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err.find("stale"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("02.wav: warning: REPLAYGAIN_ALBUM_GAIN -3.00 dB is off by ") != std::string::npos,
                  c.perFile)
            << r.err;
        const std::string sheet = readFile(path("out/disc.cue"));
        // Track 1 as written, and the album as it stands, by FFmpeg.
        std::string first = path("out/01.wav"), whole = path("whole.wav");
        if (c.perFile) {
            ASSERT_EQ(std::system(("sox '" + first + "' '" + path("out/02.wav") + "' '" + whole + "'").c_str()), 0);
            EXPECT_EQ(readFile(path("out/02.wav")), readFile(path("02.wav")));
        } else {
            first = path("first.wav");
            whole = path("out/image.wav");
            ASSERT_EQ(std::system(("sox '" + whole + "' '" + first + "' trim 0 5").c_str()), 0);
        }
        double lufs1 = NAN, peak1 = NAN, lufsAll = NAN, peakAll = NAN;
        ffmpegLoudness(first, lufs1, peak1);
        ffmpegLoudness(whole, lufsAll, peakAll);
        auto remark = [&](const std::string& name, std::size_t from = 0) {
            std::size_t at = sheet.find("REM " + name + " ", from);
            if (at == std::string::npos)
                return std::string();
            at += name.size() + 5;
            return sheet.substr(at, sheet.find("\r\n", at) - at);
        };
        const std::size_t inTrack1 = sheet.find("TRACK 01"), inTrack2 = sheet.find("TRACK 02");
        EXPECT_NEAR(decibels(remark("REPLAYGAIN_TRACK_GAIN", inTrack1)), -18.0 - lufs1, 0.055) << sheet;
        EXPECT_NEAR(decibels(remark("REPLAYGAIN_ALBUM_GAIN")), -18.0 - lufsAll, 0.055) << sheet;
        EXPECT_NEAR(20 * std::log10(std::atof(remark("REPLAYGAIN_ALBUM_PEAK").c_str())), 20 * std::log10(peakAll), 0.05)
            << sheet;
        EXPECT_EQ(remark("REPLAYGAIN_TRACK_GAIN", inTrack2), "\"-2.00 dB\"") << sheet;
        // Nothing else moved: the sheet as it was but PRE and the values.
        std::string expected = c.sheet;
        expected.erase(expected.find("    FLAGS PRE\r\n"), 15);
        for (const char* name : {"REPLAYGAIN_ALBUM_GAIN", "REPLAYGAIN_ALBUM_PEAK"}) {
            const std::string old = std::string("REM ") + name + " " + (name[11] == 'A' && name[17] == 'G' ? "-3.00 dB" : "0.500000");
            expected.replace(expected.find(old), old.size(), std::string("REM ") + name + " " + remark(name));
        }
        for (const char* name : {"REPLAYGAIN_TRACK_GAIN", "REPLAYGAIN_TRACK_PEAK"}) {
            const std::string old = std::string("REM ") + name + " " + (name[17] == 'G' ? "-3.00 dB" : "0.500000");
            expected.replace(expected.find(old), old.size(), std::string("REM ") + name + " " + remark(name, inTrack1));
        }
        EXPECT_EQ(sheet, expected);
        imageSheet = sheet;
    }
    // The same image as FLAC with the sheet in a CUESHEET comment: the
    // comment's remarks get the values the image's sheet got.
    if (!have("flac") || !have("metaflac"))
        return;
    std::string comment = cases[1].sheet;
    for (std::size_t at; (at = comment.find('\r')) != std::string::npos;)
        comment.erase(at, 1);
    writeFile(path("comment.txt"), comment);
    ASSERT_EQ(std::system(("flac -s -f -o '" + path("img.flac") + "' '" + path("image.wav") +
                           "' && metaflac --set-tag-from-file=CUESHEET='" + path("comment.txt") + "' '" +
                           path("img.flac") + "'")
                              .c_str()),
              0);
    RunResult r = runTool({"-f", path("img.flac"), path("img-out.flac")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("stale"), std::string::npos) << r.err;
    std::string expected = imageSheet;
    for (std::size_t at; (at = expected.find('\r')) != std::string::npos;)
        expected.erase(at, 1);
    const std::string written = output("metaflac --show-tag=CUESHEET '" + path("img-out.flac") + "'");
    EXPECT_EQ(written, "CUESHEET=" + expected + "\n");
}

// The meter against libebur128 (the reference taggers use) on the same
// words: integrated loudness within 0.0001 dB (a chunk's filter started
// cold rather than warmed up is off by up to 0.01 dB) and the same sample
// peak, fed
// each way the conversion feeds it: in copied chunks (frames streamed),
// in short and long chunks of frames that stay (a mapped destination's),
// and per track span in order, on pool threads where it runs there.
TEST(LoudnessMeasure, AgreesWithLibebur128) {
    using Signal = std::function<double(std::uint64_t frame, unsigned channel, double rate, std::mt19937& noise)>;
    const double pi = 3.14159265358979323846;
    const auto tone = [pi](double hz, double amplitude) -> Signal {
        return [=](std::uint64_t f, unsigned c, double rate, std::mt19937&) {
            return amplitude * std::sin(2.0 * pi * hz * double(f) / rate + (c == 0 ? 0.0 : 0.3));
        };
    };
    const Signal noise = [](std::uint64_t, unsigned, double, std::mt19937& n) {
        return std::uniform_real_distribution<double>(-0.5, 0.5)(n);
    };
    // Silence, then noise from 7.3 s: blocks straddling the onset, most under the absolute gate.
    const Signal late = [noise](std::uint64_t f, unsigned c, double rate, std::mt19937& n) {
        return double(f) < 7.3 * rate ? 0.0 : noise(f, c, rate, n);
    };
    // A tone whose level crosses -70 LUFS: some blocks kept, some not.
    const Signal nearGate = [pi](std::uint64_t f, unsigned c, double rate, std::mt19937&) {
        const double t = double(f) / rate;
        return 0.00035 * (0.6 + 0.5 * std::sin(2.0 * pi * 0.11 * t)) * std::sin(2.0 * pi * 1000.0 * t + c);
    };
    // Loud and quiet passages: the relative gate drops the quiet ones.
    const Signal passages = [noise](std::uint64_t f, unsigned c, double rate, std::mt19937& n) {
        return (std::uint64_t(double(f) / rate) % 5 < 2 ? 1.0 : 0.02) * noise(f, c, rate, n);
    };
    struct Row {
        const char* name;
        unsigned rate;
        int wordBytes;
        double seconds;
        Signal signal;
    };
    const std::vector<Row> rows = {
        {"noise, 44.1 kHz 16-bit", 44100, 2, 30.0, noise},
        {"noise, 48 kHz 24-bit", 48000, 3, 30.0, noise},
        {"100 Hz, 32 kHz 16-bit", 32000, 2, 12.0, tone(100.0, 0.5)},
        {"1 kHz, 44.1 kHz 24-bit", 44100, 3, 12.0, tone(1000.0, 0.25)},
        {"10 kHz, 96 kHz 16-bit", 96000, 2, 12.0, tone(10000.0, 0.7)},
        {"10 kHz full scale, 192 kHz 24-bit", 192000, 3, 8.0, tone(10000.0, 1.0)},
        {"silence then noise, 48 kHz 16-bit", 48000, 2, 26.0, late},
        {"silence then noise, 192 kHz 24-bit", 192000, 3, 12.0, late},
        {"near the absolute gate, 44.1 kHz 16-bit", 44100, 2, 20.0, nearGate},
        {"near the absolute gate, 96 kHz 24-bit", 96000, 3, 20.0, nearGate},
        {"loud and quiet passages, 32 kHz 24-bit", 32000, 3, 40.0, passages},
        {"100 Hz, 192 kHz 16-bit", 192000, 2, 6.0, tone(100.0, 0.9)},
        {"a second and a bit, 44.1 kHz 16-bit", 44100, 2, 1.23, noise},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::uint64_t frames = std::uint64_t(row.seconds * row.rate);
        const double full = row.wordBytes == 2 ? 32767.0 : 8388607.0;
        std::mt19937 n(12345);
        std::vector<std::uint8_t> bytes;
        std::vector<std::int32_t> words;  // at the top of an int, for libebur128
        for (std::uint64_t f = 0; f < frames; ++f)
            for (unsigned c = 0; c < 2; ++c) {
                const auto w = std::int32_t(std::lround(std::max(-1.0, std::min(1.0, row.signal(f, c, row.rate, n))) * full));
                for (int b = 0; b < row.wordBytes; ++b)
                    bytes.push_back(std::uint8_t(std::uint32_t(w) >> (8 * b)));
                words.push_back(std::int32_t(std::uint32_t(w) << (32 - 8 * row.wordBytes)));
            }
        // The reference: one state over the whole, and one per span.
        const std::vector<std::uint64_t> spanStarts = {0, frames / 3, frames / 3 + 1, frames * 2 / 3};
        auto reference = [&](std::uint64_t from, std::uint64_t to) {
            ebur128_state* st = ebur128_init(2, row.rate, EBUR128_MODE_I | EBUR128_MODE_SAMPLE_PEAK);
            EXPECT_NE(st, nullptr);
            ebur128_add_frames_int(st, words.data() + 2 * from, std::size_t(to - from));
            return st;
        };
        auto expectAgrees = [](ebur128_state** st, std::size_t count, const ::Loudness& ours, const char* how) {
            SCOPED_TRACE(how);
            double lufs = 0.0, peak = 0.0;
            ASSERT_EQ(ebur128_loudness_global_multiple(st, count, &lufs), EBUR128_SUCCESS);
            for (std::size_t i = 0; i < count; ++i)
                for (unsigned c = 0; c < 2; ++c) {
                    double p = 0.0;
                    ebur128_sample_peak(st[i], c, &p);
                    peak = std::max(peak, p);
                }
            ASSERT_EQ(ours.measured, std::isfinite(lufs));
            if (ours.measured) {
                EXPECT_NEAR(ours.lufs, lufs, 0.0001);
                EXPECT_DOUBLE_EQ(ours.peak, peak);
            }
        };
        ebur128_state* whole = reference(0, frames);
        const std::size_t frameBytes = 2 * std::size_t(row.wordBytes);
        const std::size_t blockFrames = 4096;
        auto feedBlocks = [&](LoudnessMeter& meter, std::size_t block) {
            for (std::uint64_t at = 0; at < frames; at += block)
                measureLoudness(&meter, bytes.data() + at * frameBytes, std::size_t(std::min<std::uint64_t>(block, frames - at)));
            finishLoudness(&meter);
        };
        {
            LoudnessMeter streamed;
            ASSERT_TRUE(startLoudness(streamed, row.rate, row.wordBytes));
            feedBlocks(streamed, blockFrames);
            expectAgrees(&whole, 1, loudnessOf(streamed), "copied chunks");
        }
        {
            LoudnessMeter kept;
            ASSERT_TRUE(startLoudness(kept, row.rate, row.wordBytes));
            shareLoudness(&kept, bytes.data(), frames, blockFrames);
            feedBlocks(kept, blockFrames);
            expectAgrees(&whole, 1, loudnessOf(kept), "chunks that stay");
        }
        {
            // Long chunks, each weighed in two halves at once.
            LoudnessMeter kept;
            ASSERT_TRUE(startLoudness(kept, row.rate, row.wordBytes));
            shareLoudness(&kept, bytes.data(), frames, std::size_t(1) << 18);
            feedBlocks(kept, std::size_t(1) << 18);
            expectAgrees(&whole, 1, loudnessOf(kept), "long chunks that stay");
        }
        {
            LoudnessMeter tracks;
            ASSERT_TRUE(startLoudness(tracks, row.rate, row.wordBytes, spanStarts));
            feedBlocks(tracks, blockFrames);
            expectAgrees(&whole, 1, loudnessOf(tracks), "tracks' whole");
            std::vector<ebur128_state*> spans;
            std::vector<std::pair<const LoudnessMeter*, std::size_t>> album;
            for (std::size_t i = 0; i < spanStarts.size(); ++i) {
                spans.push_back(reference(spanStarts[i], i + 1 < spanStarts.size() ? spanStarts[i + 1] : frames));
                album.emplace_back(&tracks, i);
                if (i == 0)  // the others are short or near silence at the gate
                    expectAgrees(&spans.back(), 1, spanLoudness(tracks, i), "a track");
            }
            expectAgrees(spans.data(), spans.size(), loudnessOver(album), "tracks together");
            for (ebur128_state*& st : spans)
                ebur128_destroy(&st);
        }
        ebur128_destroy(&whole);
    }
}

} // namespace

namespace {

// A WAVE file made by sox (`synth` its effects) with an id3 chunk of these
// v2.3 frames, or a FLAC file with these comments ("NAME=value").
void makeTagged(const std::string& file, const std::string& synth, const std::vector<std::string>& tags) {
    const bool flac = file.size() > 5 && file.compare(file.size() - 5, 5, ".flac") == 0;
    const std::string wave = flac ? file + ".wav" : file;
    ASSERT_EQ(std::system(("sox -n -r 44100 -b 16 -c 2 '" + wave + "' synth " + synth).c_str()), 0);
    if (flac) {
        std::string command = "flac -s -f -o '" + file + "' '" + wave + "' && metaflac";
        for (const std::string& t : tags)
            command += " --set-tag='" + t + "'";
        ASSERT_EQ(std::system((command + " '" + file + "'").c_str()), 0);
        std::remove(wave.c_str());
        return;
    }
    std::string frames;
    for (const std::string& t : tags) {
        const std::size_t eq = t.find('=');
        frames += t.compare(0, eq, "ALBUM") == 0 ? frame(3, "TALB", std::string(1, '\0') + t.substr(eq + 1))
                                                 : frame(3, "TXXX", txxxLatin1(t.substr(0, eq), t.substr(eq + 1)));
    }
    writeFile(file, withTagChunk(readFile(file), tag(3, frames, 64)));
}

std::vector<std::string> tagsOf(const std::string& file) {
    return file.size() > 5 && file.compare(file.size() - 5, 5, ".flac") == 0 ? commentsOf(file) : txxxOf(readFile(file));
}

// FFmpeg's integrated loudness and sample peak over files played one after
// another (an album).
void ffmpegAlbum(const std::vector<std::string>& files, double& lufs, double& peak, const std::string& scratch) {
    std::string command = "sox";
    for (const std::string& f : files) {
        const std::string wave = scratch + "/" + std::to_string(&f - files.data()) + ".wav";
        ASSERT_EQ(std::system(("sox '" + f + "' '" + wave + "'").c_str()), 0);
        command += " '" + wave + "'";
    }
    ASSERT_EQ(std::system((command + " '" + scratch + "/album.wav'").c_str()), 0);
    ffmpegLoudness(scratch + "/album.wav", lufs, peak);
}

// A folder album of one file per track, partly flagged (two of three): the
// converted files' album gain is measured over the album as it will stand,
// the flagged ones as written and the flat one as it is (left alone, never
// written), whose own album gain, now off, is named with by how much. A
// file of another album, or of none, in the same folder is no member.
// Given only in part, the album cannot be seen whole: its album tags stay,
// named with the file not given.
TEST_F(Loudness, AFolderAlbumIsMeasuredAsItWillStand) {
    if (!have("sox") || !have("ffmpeg") || !have("flac") || !have("metaflac"))
        GTEST_SKIP() << "sox, ffmpeg, flac and metaflac are needed";
    struct Case {
        const char* name;
        const char* ext;
        bool whole;  // the folder given (-r), or two of its files
    };
    const Case cases[] = {
        {"FLAC, the folder", ".flac", true},
        {"WAVE, the folder", ".wav", true},
        {"FLAC, two of its files", ".flac", false},
        {"WAVE, two of its files", ".wav", false},
    };
    const std::vector<std::string> loudness = {"REPLAYGAIN_TRACK_GAIN=-3.00 dB", "REPLAYGAIN_ALBUM_GAIN=-3.00 dB",
                                               "REPLAYGAIN_ALBUM_PEAK=0.500000", "R128_ALBUM_GAIN=-768"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::system(("rm -rf '" + path("disc") + "' '" + path("out") + "' '" + path("scratch") + "' && mkdir '" +
                     path("disc") + "' '" + path("scratch") + "'")
                        .c_str());
        const std::string ext = c.ext;
        auto in = [&](const std::string& name) { return path("disc/" + name + ext); };
        std::vector<std::string> flagged = loudness, flat = loudness;
        flagged.insert(flagged.begin(), {"ALBUM=Disc", "PRE-EMPHASIS=yes"});
        flat.insert(flat.begin(), "ALBUM=Disc");
        makeTagged(in("01"), "8 pinknoise vol 0.3", flagged);
        makeTagged(in("02"), "8 sine 3000 vol 0.3", flagged);
        makeTagged(in("03"), "8 pinknoise vol 0.2", flat);
        // Louder, and of another album: were it counted, the album would be off by decibels.
        std::vector<std::string> other = loudness;
        other.insert(other.begin(), "ALBUM=Another");
        makeTagged(in("04"), "2 whitenoise vol 0.7", other);
        makeTagged(in("05"), "2 whitenoise vol 0.7", {"REPLAYGAIN_TRACK_GAIN=-3.00 dB"});
        const std::string source03 = readFile(in("03"));
        const std::vector<std::string> operands = c.whole ? std::vector<std::string>{"-r", "-t", path("out"), path("disc")}
                                                          : std::vector<std::string>{"-t", path("out/disc"), in("01"), in("02")};
        std::vector<std::string> dryRun = operands;
        dryRun.insert(dryRun.begin(), "--dry-run");
        RunResult dry = runTool(dryRun);
        ASSERT_EQ(dry.status, 0) << dry.err;
        EXPECT_FALSE(fileExists(path("out")));
        RunResult r = runTool(operands);
        ASSERT_EQ(r.status, 0) << r.err;
        auto out = [&](const std::string& name) { return path("out/disc/" + name + ext); };
        ASSERT_TRUE(fileExists(out("01")) && fileExists(out("02"))) << r.err;
        EXPECT_EQ(readFile(in("03")), source03);
        double lufs = NAN, peak = NAN;
        ffmpegAlbum({out("01"), out("02"), in("03")}, lufs, peak, path("scratch"));
        for (const char* name : {"01", "02"}) {
            SCOPED_TRACE(name);
            const std::vector<std::string> tags = tagsOf(out(name));
            double trackLufs = NAN, trackPeak = NAN;
            ffmpegLoudness(out(name), trackLufs, trackPeak);
            EXPECT_NEAR(decibels(valueOf(tags, "REPLAYGAIN_TRACK_GAIN")), -18.0 - trackLufs, 0.055);
            // The dry run showed the values written.
            const std::size_t listed = dry.out.find(in(name) + ":");
            EXPECT_NE(dry.out.find("  REPLAYGAIN_ALBUM_GAIN: -3.00 dB " + (c.whole ? "-> " + valueOf(tags, "REPLAYGAIN_ALBUM_GAIN")
                                                                                   : std::string("(left alone)")) + "\n",
                                   listed),
                      std::string::npos)
                << dry.out;
            if (c.whole) {
                EXPECT_NEAR(decibels(valueOf(tags, "REPLAYGAIN_ALBUM_GAIN")), -18.0 - lufs, 0.055);
                EXPECT_NEAR(20 * std::log10(std::atof(valueOf(tags, "REPLAYGAIN_ALBUM_PEAK").c_str())),
                            20 * std::log10(peak), 0.05);
                EXPECT_NEAR(std::atof(valueOf(tags, "R128_ALBUM_GAIN").c_str()) / 256.0, -23.0 - lufs, 0.055);
            } else {
                EXPECT_EQ(valueOf(tags, "REPLAYGAIN_ALBUM_GAIN"), "-3.00 dB");
                EXPECT_EQ(valueOf(tags, "REPLAYGAIN_ALBUM_PEAK"), "0.500000");
                EXPECT_EQ(valueOf(tags, "R128_ALBUM_GAIN"), "-768");
                EXPECT_NE(r.err.find(in(name) + ": warning: album tags left alone, as its album is not seen whole "
                                                "without " + in("03") +
                                     ": REPLAYGAIN_ALBUM_GAIN, REPLAYGAIN_ALBUM_PEAK, R128_ALBUM_GAIN"),
                          std::string::npos)
                    << r.err;
            }
        }
        EXPECT_EQ(r.err.find("stale"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find(in("03") + ": warning: REPLAYGAIN_ALBUM_GAIN -3.00 dB is off by ") != std::string::npos,
                  c.whole)
            << r.err;
        EXPECT_EQ(r.err.find("04" + ext + ": warning"), std::string::npos) << r.err;
    }
}

// A sheet of a file per track: each converted file's own album tags get
// the album gain over the sheet's files as they will stand (the flat one
// copied as it is), the value its REM lines get; the copy keeps its own,
// named where now off.
TEST_F(Loudness, ASheetsFilesTakeItsAlbumGain) {
    if (!have("sox") || !have("ffmpeg") || !have("flac") || !have("metaflac"))
        GTEST_SKIP() << "sox, ffmpeg, flac and metaflac are needed";
    struct Case {
        const char* name;
        const char* ext;
        const char* type;
        bool remarks;  // the sheet has REM REPLAYGAIN_ALBUM lines too
    };
    const Case cases[] = {
        {"WAVE files", ".wav", "WAVE", false},
        {"WAVE files and REM lines", ".wav", "WAVE", true},
        {"FLAC files", ".flac", "FLAC", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::system(("rm -rf '" + path("out") + "' '" + path("scratch") + "' && mkdir '" + path("scratch") + "'").c_str());
        const std::string ext = c.ext;
        const std::vector<std::string> tags = {"REPLAYGAIN_TRACK_GAIN=-3.00 dB", "REPLAYGAIN_ALBUM_GAIN=-3.00 dB",
                                               "REPLAYGAIN_ALBUM_PEAK=0.500000"};
        makeTagged(path("01" + ext), "4 pinknoise vol 0.3", tags);
        makeTagged(path("02" + ext), "4 brownnoise vol 0.4", tags);
        const std::string source02 = readFile(path("02" + ext));
        writeFile(path("disc.cue"), std::string(c.remarks ? "REM REPLAYGAIN_ALBUM_GAIN -3.00 dB\n" : "") +
                                        "FILE \"01" + ext + "\" " + c.type +
                                        "\n  TRACK 01 AUDIO\n    FLAGS PRE\n    INDEX 01 00:00:00\nFILE \"02" + ext +
                                        "\" " + c.type + "\n  TRACK 02 AUDIO\n    INDEX 01 00:00:00\n");
        RunResult dry = runTool({"--dry-run", "-t", path("out"), path("disc.cue")});
        ASSERT_EQ(dry.status, 0) << dry.err;
        EXPECT_FALSE(fileExists(path("out")));
        RunResult r = runTool({"-t", path("out"), path("disc.cue")});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err.find("stale"), std::string::npos) << r.err;
        EXPECT_EQ(readFile(path("out/02" + ext)), source02);
        EXPECT_NE(r.err.find(path("02" + ext) + ": warning: REPLAYGAIN_ALBUM_GAIN -3.00 dB is off by "), std::string::npos)
            << r.err;
        double lufs = NAN, peak = NAN;
        ffmpegAlbum({path("out/01" + ext), path("out/02" + ext)}, lufs, peak, path("scratch"));
        const std::vector<std::string> written = tagsOf(path("out/01" + ext));
        const std::string gain = valueOf(written, "REPLAYGAIN_ALBUM_GAIN");
        EXPECT_NEAR(decibels(gain), -18.0 - lufs, 0.055);
        EXPECT_NEAR(20 * std::log10(std::atof(valueOf(written, "REPLAYGAIN_ALBUM_PEAK").c_str())), 20 * std::log10(peak),
                    0.05);
        // The dry run showed the values written, in the file and the sheet.
        EXPECT_NE(dry.out.find("  REPLAYGAIN_ALBUM_GAIN: -3.00 dB -> " + gain + "\n"), std::string::npos) << dry.out;
        if (c.remarks) {
            EXPECT_NE(readFile(path("out/disc.cue")).find("REM REPLAYGAIN_ALBUM_GAIN " + gain + "\n"), std::string::npos)
                << readFile(path("out/disc.cue"));
            EXPECT_NE(dry.out.find("  REM REPLAYGAIN_ALBUM_GAIN: -3.00 dB -> " + gain + "\n"), std::string::npos) << dry.out;
        }
    }
}

// A sheet's REM loudness lines under each choice that does not recompute:
// keep leaves them, named stale; remove takes each line out whole (CRLF and
// all), every other byte of the sheet staying.
TEST_F(Loudness, ASheetsRemarksKeptOrRemoved) {
    if (!have("sox"))
        GTEST_SKIP() << "sox is needed";
    ASSERT_EQ(std::system(("sox -n -r 44100 -b 16 -c 2 '" + path("01.wav") + "' synth 3 pinknoise vol 0.3").c_str()), 0);
    const std::string head = "REM GENRE Rock\r\n", album = "REM REPLAYGAIN_ALBUM_GAIN -3.00 dB\r\nrem replaygain_album_peak 0.5\r\n";
    const std::string file = "FILE \"01.wav\" WAVE\r\n  TRACK 01 AUDIO\r\n";
    const std::string track = "    REM REPLAYGAIN_TRACK_GAIN \"-3.00 dB\"\r\n", index = "    INDEX 01 00:00:00\r\n";
    writeFile(path("disc.cue"), head + album + file + "    FLAGS PRE\r\n" + track + index);
    struct Case {
        const char* choice;
        std::string sheet;
        const char* said;  // on standard error, or with -v on standard output
    };
    const Case cases[] = {
        {"keep", head + album + file + track + index,
         "warning: left alone, now stale: REM REPLAYGAIN_ALBUM_GAIN, REM replaygain_album_peak, REM REPLAYGAIN_TRACK_GAIN"},
        {"remove", head + file + index, "removed REM REPLAYGAIN_ALBUM_GAIN, REM replaygain_album_peak, REM REPLAYGAIN_TRACK_GAIN"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.choice);
        std::system(("rm -rf '" + path("out") + "'").c_str());
        RunResult r = runTool({"-v", std::string("--loudness-tags=") + c.choice, "-t", path("out"), path("disc.cue")});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(readFile(path("out/disc.cue")), c.sheet);
        EXPECT_NE((r.err + r.out).find(path("disc.cue") + ": " + c.said), std::string::npos) << r.err << r.out;
        if (std::string(c.choice) == "remove") {
            EXPECT_EQ(r.err.find("stale"), std::string::npos) << r.err;
        }
    }
    // The same sheet in a FLAC file's CUESHEET comment: removed alike.
    if (!have("flac") || !have("metaflac"))
        return;
    std::string comment = readFile(path("disc.cue"));
    for (std::size_t at; (at = comment.find('\r')) != std::string::npos;)
        comment.erase(at, 1);
    writeFile(path("comment.txt"), comment);
    ASSERT_EQ(std::system(("flac -s -f -o '" + path("01.flac") + "' '" + path("01.wav") +
                           "' && metaflac --set-tag-from-file=CUESHEET='" + path("comment.txt") + "' '" +
                           path("01.flac") + "'")
                              .c_str()),
              0);
    RunResult r = runTool({"-v", "--loudness-tags=remove", path("01.flac"), path("out.flac")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(output("metaflac --show-tag=CUESHEET '" + path("out.flac") + "'"),
              "CUESHEET=REM GENRE Rock\nFILE \"01.wav\" WAVE\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n\n");
    EXPECT_NE(r.out.find("removed REM REPLAYGAIN_ALBUM_GAIN, REM replaygain_album_peak, REM REPLAYGAIN_TRACK_GAIN"),
              std::string::npos)
        << r.out;
}

} // namespace
