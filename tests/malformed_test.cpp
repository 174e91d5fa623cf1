// Damaged and unusual files, one row each: the message, the exit status, the
// destination's bytes, and a source left exactly as it was.
#include <gtest/gtest.h>

#include <string>
#include <fcntl.h>
#include <sys/stat.h>

#include "wave_fixture.h"

namespace {

using namespace fixture;

// The parameters are signed because the expected text is: the negative rate row needs "-44100
// S/sec, -176400 byte/sec", not the unsigned reading of the same bits.
std::string formatLine(int tag, int ch, int rate, int byteRate, int align, int bits) {
    return "type: " + std::to_string(tag) + ", " + std::to_string(ch) + " ch, " + std::to_string(rate) +
           " S/sec, " + std::to_string(byteRate) + " byte/sec, " + std::to_string(align) + " byte/sample, " +
           std::to_string(bits) + " bps\n";
}

struct Case {
    const char* name;
    std::string source;
    std::string message;  // what follows the gain report; empty when accepted
    // Refused: a destination written directly (a pipe) holds this long a
    // prefix of the source; a file is left as it was.
    std::size_t kept;
    // With a plain 16-byte fmt this is 44: 12 + 24 for the fmt chunk + 8 for the data header.
    // Chunks placed earlier move it, as "abc" with its pad does: 44 + 8 + 3 + 1 = 56.
    std::size_t framesAt = 0;      // accepted: where the filtered frames start
    // Whole frames only, 4 bytes each. "cut inside a frame" has 1001 bytes after the header, so
    // 1000 are filtered and the last one is expected back unchanged.
    std::size_t frameBytes = 0;    // accepted: how many bytes of frames are filtered
};

// Leaves framesAt and frameBytes at their default of 0; the refusal branch does not read them.
Case refused(const char* name, std::string source, std::string message, std::size_t kept) {
    return Case{name, std::move(source), std::move(message), kept};
}

// Passes the empty message that marks the row as accepted; the 0 for kept is a filler that is not
// read.
Case accepted(const char* name, std::string source, std::size_t framesAt, std::size_t frameBytes) {
    return Case{name, std::move(source), "", 0, framesAt, frameBytes};
}

class MalformedFiles : public TempDirTest {};

TEST_F(MalformedFiles, EachIsRefusedOrCarriedThroughWithTheSourceUntouched) {
    const std::string fmt = chunk("fmt ", fmtBody());
    const std::string frames = frameBytes(noiseFrames(600, 20000, 21));
    const std::string list = chunk("LIST", "INFOISFT" + le32(4) + "rip!");
    auto refusedFmt = [&](const std::string& body) { return riff(chunk("fmt ", body) + chunk("data", "abcd")); };
    const Case cases[] = {
        // Truncation at every structural boundary.
        refused("empty file", "", "tag 00000000 is not RIFF.\n", 0),
        refused("cut inside the RIFF tag", "RIF", "tag 00464952 is not RIFF.\n", 0),
        refused("cut inside the RIFF size", "RIFF\x10", "tag 00000000 is not RIFF.\n", 5),
        refused("cut inside the form type", "RIFF" + le32(4) + "WA", "tag 00004157 is not RIFF.\n", 8),
        refused("cut after the form type", riff(""), "fmt chunk not found.\n", 12),
        refused("cut inside a chunk header", riff("fm"), "fmt chunk not found.\n", 14),
        refused("cut inside a chunk body", riff(chunkDeclaring("LIST", 100, "INFO")), "fmt chunk not found.\n", 24),
        refused("cut inside the fmt body", riff(chunkDeclaring("fmt ", 16, fmtBody().substr(0, 10))),
                "fmt chunk is too short.\n", 30),
        refused("cut inside the data header", riff(fmt) + "da", FORMAT_44100 + "data chunk not found.\n", 38),
        refused("cut inside the rest of a long fmt", riff(chunkDeclaring("fmt ", 40, fmtBody() + "12")),
                FORMAT_44100 + "data chunk not found.\n", 38),
        accepted("cut inside a frame", riff(fmt) + "data" + le32(2400) + frames.substr(0, 1001), 44, 1000),
        accepted("cut inside the frames, size left large", riff(fmt) + "data" + le32(2400) + frames.substr(0, 800), 44, 800),
        // Every refusal of the container.
        refused("RIFX", "RIFX" + le32(100) + "WAVE", "tag 58464952 is not RIFF.\n", 0),
        refused("not WAVE", "RIFF" + le32(4) + "AVI ", "tag 20495641 is not RIFF.\n", 8),
        refused("no data chunk", riff(fmt + list), FORMAT_44100 + "data chunk not found.\n", 12 + 24 + list.size()),
        refused("fmt of 14 bytes", riff(chunk("fmt ", fmtBody().substr(0, 14)) + chunk("data", frames)),
                "fmt chunk is too short.\n", 20),
        refused("float", refusedFmt(fmtBody(3, 2, 44100, 352800, 8, 32)),
                formatLine(3, 2, 44100, 352800, 8, 32) + "not PCM format coding.\n", 36),
        refused("mono", refusedFmt(fmtBody(1, 1, 44100, 88200, 2, 16)),
                formatLine(1, 1, 44100, 88200, 2, 16) + "not STEREO file.\n", 36),
        refused("8-bit", refusedFmt(fmtBody(1, 2, 44100, 88200, 2, 8)),
                formatLine(1, 2, 44100, 88200, 2, 8) + "not 16bit STEREO file.\n", 36),
        refused("block align 2", refusedFmt(fmtBody(1, 2, 44100, 88200, 2, 16)),
                formatLine(1, 2, 44100, 88200, 2, 16) + "unknown sample data format.\n", 36),
        refused("byte rate wrong", refusedFmt(fmtBody(1, 2, 44100, 44100, 4, 16)),
                formatLine(1, 2, 44100, 44100, 4, 16) + "unknown sample data format.\n", 36),
        refused("rate 0", refusedFmt(fmtBody(1, 2, 0, 0, 4, 16)),
                formatLine(1, 2, 0, 0, 4, 16) + "sample rate 0 is out of range.\n", 36),
        refused("rate 6366", refusedFmt(fmtBody(1, 2, 6366, 25464, 4, 16)),
                formatLine(1, 2, 6366, 25464, 4, 16) + "sample rate 6366 is out of range.\n", 36),
        refused("negative rate", refusedFmt(fmtBody(1, 2, -44100, -176400, 4, 16)),
                formatLine(1, 2, -44100, -176400, 4, 16) + "sample rate -44100 is out of range.\n", 36),
        refused("refused 18-byte fmt keeps its extra bytes back", refusedFmt(fmtBody(1, 1, 44100, 88200, 2, 16) + le16(0)),
                formatLine(1, 1, 44100, 88200, 2, 16) + "not STEREO file.\n", 36),
        // Chunk sizes.
        accepted("chunk of size 0", riff(chunk("junk", "") + fmt + chunk("data", frames)), 52, frames.size()),
        accepted("odd chunk with pad", riff(chunk("junk", "abc", true) + fmt + chunk("data", frames)), 56, frames.size()),
        accepted("odd chunk without pad", riff(chunk("junk", "abc", false) + fmt + chunk("data", frames)), 55, frames.size()),
        // Sizes are unsigned: a huge chunk swallows the rest instead of reading
        // as empty or negative.
        refused("chunk of size 0xFFFFFFFF swallows the rest", riff(chunkDeclaring("junk", 0xFFFFFFFFu, fmt + chunk("data", frames))),
                "fmt chunk not found.\n", 20 + fmt.size() + 8 + frames.size()),
        refused("chunk of size 0x80000000 swallows the rest", riff(chunkDeclaring("junk", 0x80000000u, fmt + chunk("data", frames))),
                "fmt chunk not found.\n", 20 + fmt.size() + 8 + frames.size()),
        refused("chunk of size 0x7FFFFFFF swallows the rest", riff(chunkDeclaring("junk", 0x7FFFFFFF, fmt + chunk("data", frames))),
                "fmt chunk not found.\n", 20 + fmt.size() + 8 + frames.size()),
        accepted("data of size 0", riff(fmt) + "data" + le32(0) + frames + "\x01", 44, frames.size()),
        accepted("data of size 0xFFFFFFFF", riff(fmt) + "data" + le32(0xFFFFFFFFu) + frames + "\x01\x02", 44, frames.size()),
        accepted("data of size 0x7FFFFFFF", riff(fmt) + "data" + le32(0x7FFFFFFF) + frames + "\x01\x02\x03", 44, frames.size()),
        accepted("odd data with pad, then LIST", riff(fmt + chunk("data", frames + "\x09") + list), 44, frames.size()),
        accepted("odd data without pad, then LIST", riff(fmt + chunk("data", frames + "\x09", false) + list), 44, frames.size()),
        // Format records.
        accepted("fmt of 16 bytes", riff(fmt + chunk("data", frames)), 44, frames.size()),
        accepted("fmt of 18 bytes", riff(chunk("fmt ", fmtBody() + le16(0)) + chunk("data", frames)), 46, frames.size()),
        accepted("fmt of 40 bytes", riff(chunk("fmt ", fmtBody() + le16(22) + std::string(22, '\x03')) + chunk("data", frames)),
                 68, frames.size()),
        accepted("odd fmt with pad", riff(chunk("fmt ", fmtBody() + "z", true) + chunk("data", frames)), 46, frames.size()),
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(path("in.wav"), c.source);
        struct timespec past[2] = {{1000000000, 0}, {1000000000, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, path("in.wav").c_str(), past, 0), 0);
        writeFile(path("out.wav"), "old contents");
        RunResult r = runTool({path("in.wav"), path("out.wav"), "0.9"});
        std::string out = readFile(path("out.wav"));
        if (c.message.empty()) {
            EXPECT_EQ(r.status, 0) << r.out;
            std::string data = c.source.substr(c.framesAt, c.frameBytes);
            ModelResult m = modelPass(data, 44100, 0.9);
            EXPECT_BYTES_EQ(out, c.source.substr(0, c.framesAt) + m.frames + c.source.substr(c.framesAt + c.frameBytes));
            EXPECT_NE(r.out.find("file[" + path("out.wav") + "] max:(" + std::to_string(m.maxLeft) + "," +
                                 std::to_string(m.maxRight) + ")\n"),
                      std::string::npos)
                << r.out;
        } else {
            EXPECT_EQ(r.out, BANNER + "gain:0.9, " + c.message);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(out, "old contents");
            RunResult piped = runTool({path("in.wav"), "/dev/stdout", "0.9"});
            EXPECT_EQ(piped.err, BANNER + "gain:0.9, " + c.message);
            EXPECT_EQ(piped.status, 1);
            EXPECT_EQ(piped.out, c.source.substr(0, c.kept));
        }
        EXPECT_EQ(readFile(path("in.wav")), c.source);
        struct stat st {};
        ASSERT_EQ(stat(path("in.wav").c_str(), &st), 0);
        EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
    }
}

} // namespace
