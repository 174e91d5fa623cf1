// Tags in WAVE files through the real binary: an id3 chunk's TXXX frames
// that claim emphasis are taken out of a converted file, the chunk keeping
// its size; ReplayGain frames are kept and named in a warning.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "wave_fixture.h"

namespace {

using namespace fixture;

class Tags : public TempDirTest {};

std::string bigEndian(std::uint32_t v, bool syncsafe) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i)
        s[std::size_t(3 - i)] = char(syncsafe ? (v >> (7 * i)) & 0x7F : (v >> (8 * i)) & 0xFF);
    return s;
}

// An ID3v2 frame; version 4 sizes are syncsafe.
std::string frame(int version, const std::string& id, const std::string& body, char flags = 0) {
    return id + bigEndian(std::uint32_t(body.size()), version == 4) + std::string(1, '\0') + std::string(1, flags) + body;
}

std::string txxxLatin1(const std::string& name, const std::string& value) {
    return std::string(1, '\0') + name + std::string(1, '\0') + value;
}

std::string txxxUtf16(const std::string& name, const std::string& value) {
    std::string s = "\x01\xFF\xFE";
    for (char c : name)
        s += std::string(1, c) + std::string(1, '\0');
    s += std::string(2, '\0');
    s += "\xFF\xFE";
    for (char c : value)
        s += std::string(1, c) + std::string(1, '\0');
    return s;
}

// The tag: header, frames, then `padding` zero bytes.
std::string tag(int version, const std::string& frames, std::size_t padding, char flags = 0) {
    std::string body = frames + std::string(padding, '\0');
    return "ID3" + std::string(1, char(version)) + std::string(1, '\0') + std::string(1, flags) +
           bigEndian(std::uint32_t(body.size()), true) + body;
}

// The id3 chunk after the frames (where taggers put it), or before them.
std::string waveWithTag(const std::string& data, const std::string& id3, bool tagFirst = false) {
    return tagFirst ? riff(chunk("fmt ", fmtBody()) + chunk("id3 ", id3) + chunk("data", data))
                    : riff(chunk("fmt ", fmtBody()) + chunk("data", data) + chunk("id3 ", id3));
}

TEST_F(Tags, EmphasisFramesLeaveConvertedWaveFilesAndStaleOnesAreNamed) {
    std::string data = frameBytes(noiseFrames(3000, 9000));
    std::string frames = precisePass(data, 44100, 1.0).frames;
    const std::string title3 = frame(3, "TIT2", std::string("\0Song", 5));
    const std::string gain3 = frame(3, "TXXX", txxxLatin1("REPLAYGAIN_TRACK_GAIN", "-3.1 dB"));
    const std::string claim3 = frame(3, "TXXX", txxxLatin1("PRE-EMPHASIS", "yes"));
    const std::string claim4 = frame(4, "TXXX", txxxUtf16("PRE_EMPHASIS", "1"));
    const std::string title4 = frame(4, "TIT2", std::string("\3Song", 5));
    struct Case {
        const char* name;
        std::string before;
        std::string after;
        bool staleWarning;
    };
    const Case cases[] = {
        {"v2.3, latin-1, between two frames", tag(3, title3 + claim3 + gain3, 16),
         tag(3, title3 + gain3, 16 + claim3.size()), true},
        {"v2.4, UTF-16, first frame", tag(4, claim4 + title4, 0), tag(4, title4, claim4.size()), false},
        // Unsynchronised tags are not edited.
        {"unsynchronised", tag(3, claim3 + title3, 8, char(0x80)), tag(3, claim3 + title3, 8, char(0x80)), false},
        // A frame whose size runs past the tag: the rest is left as it is.
        {"damaged", tag(3, title3, 0) + claim3, tag(3, title3, 0) + claim3, false},
    };
    // Into a file, edited once it is written; into a pipe (standard output
    // here), which cannot be read back, on the tag's way: the same bytes and
    // the same reports (-v's on standard error then). Through a pipe the
    // claim used to stay.
    for (const Case& c : cases) {
        for (bool tagFirst : {false, true}) {
            for (bool pipe : {false, true}) {
                SCOPED_TRACE(std::string(c.name) + (tagFirst ? ", before the frames" : ", after the frames") +
                             (pipe ? ", into a pipe" : ", into a file"));
                writeFile(path("in.wav"), waveWithTag(data, c.before, tagFirst));
                // Kept, the gain is named stale (loudness_test.cpp recomputes it).
                RunResult r = runTool({"--loudness-tags=keep", "-f", "-v", path("in.wav"), pipe ? "-" : path("out.wav")});
                ASSERT_EQ(r.status, 0) << r.err;
                EXPECT_BYTES_EQ(pipe ? r.out : readFile(path("out.wav")), waveWithTag(frames, c.after, tagFirst));
                EXPECT_EQ(r.err.find("warning: left alone, now stale: REPLAYGAIN_TRACK_GAIN") != std::string::npos,
                          c.staleWarning)
                    << r.err;
                const std::string& report = pipe ? r.err : r.out;
                EXPECT_EQ(report.find("removed PRE") != std::string::npos, c.before != c.after) << report;
            }
        }
    }
    // Written through standard output to a file, which a shell opens for
    // writing only (`> out.wav`; here after a byte written before): the tag
    // is still read and edited, where the file's own bytes start, and -v's
    // line naming what was removed goes to standard error, not into the file
    // after the audio, where it used to go.
    writeFile(path("in.wav"), waveWithTag(data, cases[0].before));
    int fd = open(path("stdout.wav").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "x", 1), 1);
    RunSetup setup;
    setup.stdoutFd = fd;
    RunResult viaStdout = runTool({"-v", path("in.wav"), "-"}, setup);
    close(fd);
    ASSERT_EQ(viaStdout.status, 0) << viaStdout.err;
    EXPECT_BYTES_EQ(readFile(path("stdout.wav")), std::string(1, 'x') + waveWithTag(frames, cases[0].after));
    EXPECT_NE(viaStdout.err.find(path("in.wav") + ": removed PRE-EMPHASIS\n"), std::string::npos) << viaStdout.err;
    // --emphasis=none copies: the claim stays.
    RunResult r = runTool({"-f", "--emphasis=none", path("in.wav"), path("copy.wav")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_BYTES_EQ(readFile(path("copy.wav")), readFile(path("in.wav")));
}

} // namespace
