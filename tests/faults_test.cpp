// Failures late in a run, end to end: writes refused after the header (in the
// frames, in the copy of what follows them, at the close) and reads failing
// in the middle of the frames. Each is reported once and exits 1.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "wave_fixture.h"

namespace {

using namespace fixture;

class LateFailures : public TempDirTest {};

std::string lastLine(const std::string& out) {
    std::size_t start = out.size() < 2 ? 0 : out.rfind('\n', out.size() - 2);
    return start == std::string::npos ? out : out.substr(start + 1);
}

// The shim stands first in the binary's library list; an ASan runtime must
// be told not to mind.
RunSetup withShim(std::vector<std::string> settings) {
    RunSetup setup;
    setup.environment = std::move(settings);
    setup.environment.push_back(std::string("LD_PRELOAD=") + TORALUNE_IO_SHIM);
    const char* asan = std::getenv("ASAN_OPTIONS");
    setup.environment.push_back(std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") +
                                "verify_asan_link_order=0");
    return setup;
}

TEST_F(LateFailures, WriteRefusedAfterTheHeaderIsReported) {
    // Many blocks of frames, then a tag chunk of several copy blocks.
    const std::string frames = frameBytes(noiseFrames(400000, 9000));
    const std::string tags = chunk("LIST", "INFO" + std::string(40000, 't'));
    const std::string source = canonicalWave({}).substr(0, 40) + le32(std::uint32_t(frames.size())) + frames + tags;
    writeFile(path("in.wav"), source);
    struct Case {
        const char* where;
        long long limit;  // bytes the destination may reach
    };
    const Case cases[] = {
        {"in the first block of frames", 1000},
        {"in a later block of frames", 44 + 2 * (1 << 19) + 100},
        {"in the copy after the frames", (long long)(44 + frames.size() + 20000)},
        {"in the last buffered bytes", (long long)source.size() - 1},
    };
    for (const Case& c : cases) {
        for (std::string gain : {"1.0", "A"}) {
            SCOPED_TRACE(std::string(c.where) + ", gain " + gain);
            RunSetup setup;
            setup.fileSizeLimit = c.limit;
            RunResult r = runTool({path("in.wav"), path("out.wav"), gain}, setup);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(lastLine(r.out), "can't write output file " + path("out.wav") + ".\n");
            EXPECT_EQ(r.out.find("can't write"), r.out.rfind("can't write")) << "reported once";
            EXPECT_EQ(r.out.find("file[" + path("out.wav")), std::string::npos) << r.out;
            EXPECT_EQ(readFile(path("in.wav")), source);
        }
    }
}

TEST_F(LateFailures, ReadErrorInTheMiddleOfTheFramesIsReported) {
    const std::string source = canonicalWave(noiseFrames(600000, 9000));
    writeFile(path("in.wav"), source);
    for (long long at : {44ll + 100, 44ll + 3 * (1 << 19) + 8}) {
        for (std::string gain : {"1.0", "A"}) {
            SCOPED_TRACE(std::to_string(at) + " " + gain);
            RunResult r = runTool({path("in.wav"), path("out.wav"), gain},
                                  withShim({"TORALUNE_SHIM_FAIL_PREAD_AT=" + std::to_string(at)}));
            EXPECT_EQ(r.status, 1) << r.out << r.err;
            EXPECT_EQ(lastLine(r.out), "can't read input file " + path("in.wav") + ".\n");
            EXPECT_EQ(r.out.find("file[" + path("out.wav")), std::string::npos) << r.out;
        }
    }
}

// A file longer than its stat size says (still being appended to by a
// recorder, some FUSE files): with "frames to the end", every frame up to
// the real end is filtered.
TEST_F(LateFailures, FramesRunToTheRealEndNotTheStatSize) {
    const std::string frames = frameBytes(noiseFrames(300000, 9000));
    const std::string source = canonicalWave({}).substr(0, 40) + le32(0) + frames;
    writeFile(path("in.wav"), source);
    for (std::string gain : {"1.0", "A"}) {
        SCOPED_TRACE(gain);
        RunResult r = runTool({path("in.wav"), path("out.wav"), gain}, withShim({"TORALUNE_SHIM_STAT_SIZE=100000"}));
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        double g = gain == "A" ? modelAutoGain(frames, 44100, 30000) : 1.0;
        EXPECT_BYTES_EQ(readFile(path("out.wav")), source.substr(0, 44) + modelPass(frames, 44100, g).frames);
    }
}

// A long file's output is mapped, its size reserved from the source's:
// frames past that size go out through writes of their own, and a
// reservation the frames do not fill is cut back.
TEST_F(LateFailures, MappedOutputFollowsTheRealEndNotTheStatSize) {
    const std::size_t frameCount = 16u << 20;  // 64 MiB of frames
    std::string frames = frameBytes(noiseFrames(300000, 9000));
    frames.resize(frameCount * 4, '\0');
    const std::string source = canonicalWave({}).substr(0, 40) + le32(std::uint32_t(frames.size())) + frames + "tail";
    writeFile(path("in.wav"), source);
    const std::string expected = source.substr(0, 44) + modelPass(frames, 44100, 1.0).frames + "tail";
    for (long long statSize : {50ll << 20, 80ll << 20}) {
        SCOPED_TRACE(statSize);
        RunResult r = runTool({path("in.wav"), path("out.wav")},
                              withShim({"TORALUNE_SHIM_STAT_SIZE=" + std::to_string(statSize)}));
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_BYTES_EQ(readFile(path("out.wav")), expected);
    }
}

} // namespace
