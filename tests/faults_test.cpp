// Failures late in a run, end to end: writes refused after the header (in the
// frames, in the copy of what follows them, at the close) and reads failing
// in the middle of the frames. Each is reported once and exits 1.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "run/block_pipeline.h"
#include "wave_fixture.h"

namespace {

using namespace fixture;
namespace fs = std::filesystem;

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

// Frame counts that run on the calling thread alone and with workers (a
// block's take and its faults on whichever thread filled it).
constexpr std::size_t ALONE_FRAMES = 400000;
constexpr std::size_t WORKERS_FRAMES = 1200000;

TEST_F(LateFailures, WriteRefusedAfterTheHeaderIsReported) {
    for (std::size_t frameCount : {ALONE_FRAMES, WORKERS_FRAMES}) {
        // Many blocks of frames, then a tag chunk of several copy blocks.
        const std::string frames = frameBytes(noiseFrames(frameCount, 9000));
        const std::string tags = chunk("LIST", "INFO" + std::string(40000, 't'));
        const std::string source =
            canonicalWave({}).substr(0, 40) + le32(std::uint32_t(frames.size())) + frames + tags;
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
                SCOPED_TRACE(std::to_string(frameCount) + " frames, " + c.where + ", gain " + gain);
                RunSetup setup;
                setup.fileSizeLimit = c.limit;
                setup.ignoreFileSizeSignal = true;
                RunResult r = runTool({path("in.wav"), path("out.wav"), gain}, setup);
                EXPECT_EQ(r.status, 1);
                EXPECT_EQ(lastLine(r.out), "can't write output file " + path("out.wav") + ".\n");
                EXPECT_EQ(r.out.find("can't write"), r.out.rfind("can't write")) << "reported once";
                EXPECT_EQ(r.out.find("file[" + path("out.wav")), std::string::npos) << r.out;
                EXPECT_EQ(readFile(path("in.wav")), source);
            }
        }
    }
}

// (The failing pread also refuses the read that would let the source be
// mapped: these sources are read at offsets.)
TEST_F(LateFailures, ReadErrorInTheMiddleOfTheFramesIsReported) {
    for (std::size_t frameCount : {ALONE_FRAMES, WORKERS_FRAMES}) {
        const std::string source = canonicalWave(noiseFrames(frameCount, 9000));
        writeFile(path("in.wav"), source);
        for (long long at : {44ll + 100, 44ll + 3 * (1 << 19) + 8}) {
            for (std::string gain : {"1.0", "A"}) {
                SCOPED_TRACE(std::to_string(frameCount) + " frames, at " + std::to_string(at) + " " + gain);
                RunResult r = runTool({path("in.wav"), path("out.wav"), gain},
                                      withShim({"TORALUNE_SHIM_FAIL_PREAD_AT=" + std::to_string(at)}));
                EXPECT_EQ(r.status, 1) << r.out << r.err;
                EXPECT_EQ(lastLine(r.out), "can't read input file " + path("in.wav") + ".\n");
                EXPECT_EQ(r.out.find("file[" + path("out.wav")), std::string::npos) << r.out;
            }
        }
    }
}

// A source is mapped; cut short by another process mid-run, its pages past
// the new end are gone. However they go (a fault on a page past the end, or
// none, when the cut falls in the last page and the rest of it reads as
// zeros), the run is a failed read, never a crash or success.
TEST_F(LateFailures, SourceCutShortWhileMappedIsAFailedRead) {
    for (std::size_t frameCount : {ALONE_FRAMES, WORKERS_FRAMES}) {
        const std::string source = canonicalWave(noiseFrames(frameCount, 9000));
        for (long long cut : {44ll + 100, 44ll + 3 * (1 << 19) + 8, (long long)source.size() - 2}) {
            for (std::string gain : {"1.0", "A"}) {
                SCOPED_TRACE(std::to_string(frameCount) + " frames, cut to " + std::to_string(cut) + " " + gain);
                writeFile(path("in.wav"), source);
                RunResult r = runTool({path("in.wav"), path("out.wav"), gain},
                                      withShim({"TORALUNE_SHIM_CUT_MAPPED_TO=" + std::to_string(cut)}));
                EXPECT_EQ(r.status, 1) << r.out << r.err;
                EXPECT_EQ(lastLine(r.out), "can't read input file " + path("in.wav") + ".\n");
                EXPECT_EQ(readFile(path("in.wav")).size(), std::size_t(cut)) << "the shim cut the file";
            }
        }
    }
}

// A long destination's blocks are written at their offsets; cut short by
// another process mid-run, the frames written before the cut are gone, and
// the later writes would leave a hole of zeros where they were. The run is
// a failed write, reported once, never a crash or success.
TEST_F(LateFailures, DestinationCutShortWhileWrittenAtOffsetsIsAFailedWrite) {
    if (usableCpus() == 1)
        GTEST_SKIP() << "one CPU writes in order: nothing is written at offsets";
    std::string frames = frameBytes(noiseFrames(300000, 9000));
    frames.resize(std::size_t(16u << 20) * 4, '\0');  // 64 MiB of frames
    writeFile(path("in.wav"), canonicalWave({}).substr(0, 40) + le32(std::uint32_t(frames.size())) + frames);
    const std::string cut = "TORALUNE_SHIM_CUT_WRITTEN_TO=44";
    for (std::string gain : {"1.0", "A"}) {
        SCOPED_TRACE(gain);
        RunResult r = runTool({path("in.wav"), path("out.wav"), gain}, withShim({cut}));
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_EQ(lastLine(r.out), "can't write output file " + path("out.wav") + ".\n");
        EXPECT_EQ(r.out.find("can't write"), r.out.rfind("can't write")) << "reported once";
        EXPECT_EQ(r.out.find("file[" + path("out.wav")), std::string::npos) << r.out;
    }
    RunResult r = runTool({"-f", path("in.wav"), path("new.wav")}, withShim({cut}));
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(r.err, "toralune: " + path("new.wav") + ": can't write: Input/output error\n");
    EXPECT_FALSE(fs::exists(path("new.wav"))) << "nothing replaced";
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

// A long file's output is written at its blocks' offsets into space
// reserved from the source's size: frames past that size go out all the
// same, and a reservation the frames do not fill (a data chunk declaring
// more than the file holds, as in a cut-off rip) is cut back. The sink needs
// no second descriptor of the destination: one that cannot be opened again
// read-write changes nothing.
TEST_F(LateFailures, PositionedOutputFollowsTheRealEndNotTheStatSize) {
    const std::size_t frameCount = 16u << 20;  // 64 MiB of frames
    std::string frames = frameBytes(noiseFrames(300000, 9000));
    frames.resize(frameCount * 4, '\0');
    struct Case {
        long long statSize;
        std::uint32_t declaredPastTheEnd;
        bool reopenRefused;
    };
    for (Case c : {Case{50ll << 20, 0, false}, Case{80ll << 20, 0, false}, Case{80ll << 20, 8u << 20, false},
                   Case{80ll << 20, 8u << 20, true}}) {
        SCOPED_TRACE(std::to_string(c.statSize) + " " + std::to_string(c.declaredPastTheEnd) +
                     (c.reopenRefused ? " reopen refused" : ""));
        const std::string source = canonicalWave({}).substr(0, 40) +
                                   le32(std::uint32_t(frames.size()) + c.declaredPastTheEnd) + frames + "tail";
        writeFile(path("in.wav"), source);
        // Declared past the end, the tail lies inside the data: a frame.
        const std::string expected = source.substr(0, 44) + (c.declaredPastTheEnd != 0
                                                                 ? modelPass(frames + "tail", 44100, 1.0).frames
                                                                 : modelPass(frames, 44100, 1.0).frames + "tail");
        std::vector<std::string> shim = {"TORALUNE_SHIM_STAT_SIZE=" + std::to_string(c.statSize)};
        if (c.reopenRefused)
            shim.push_back("TORALUNE_SHIM_FAIL_OPEN=/proc/self/fd/");
        RunResult r = runTool({path("in.wav"), path("out.wav")}, withShim(shim));
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_BYTES_EQ(readFile(path("out.wav")), expected);
    }
}

// Frames past a positioned output's reservation are written on the worker
// that filtered them; one refused there is reported like any other refused
// write.
TEST_F(LateFailures, WriteRefusedPastAPositionedReservationIsReported) {
    std::string frames = frameBytes(noiseFrames(300000, 9000));
    frames.resize(std::size_t(16u << 20) * 4, '\0');  // 64 MiB of frames
    writeFile(path("in.wav"), canonicalWave({}).substr(0, 40) + le32(std::uint32_t(frames.size())) + frames);
    RunSetup setup = withShim({"TORALUNE_SHIM_STAT_SIZE=" + std::to_string(50ll << 20)});
    setup.fileSizeLimit = 56ll << 20;
    setup.ignoreFileSizeSignal = true;
    RunResult r = runTool({path("in.wav"), path("out.wav")}, setup);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(lastLine(r.out), "can't write output file " + path("out.wav") + ".\n");
    EXPECT_EQ(r.out.find("can't write"), r.out.rfind("can't write")) << "reported once";
    EXPECT_EQ(r.out.find("file[" + path("out.wav")), std::string::npos) << r.out;
}

// A copy between regular files is the kernel's. Wherever it leaves off (a
// file system that refuses at once, a file that reads short of its size, a
// failure part way), the copy goes on through the buffer from the byte where
// it stopped, and the file comes out whole.
TEST_F(LateFailures, AKernelCopyThatStopsShortIsTakenUpWhereItStopped) {
    const std::string wave = canonicalWave(noiseFrames(400000, 9000));
    writeFile(path("in.wav"), wave);
    struct Case {
        const char* what;
        long long to;  // the source offset where the kernel's copy stops
        int error;     // and how: 0 for a short copy
    };
    const Case cases[] = {
        {"refused at once (another file system)", 0, EXDEV},
        {"short, off a page boundary", 1000001, 0},
        {"failing part way", 1 << 20, EIO},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RunResult r = runTool({"-f", "--emphasis=none", path("in.wav"), path("out.wav")},
                              withShim({"TORALUNE_SHIM_COPY_RANGE_TO=" + std::to_string(c.to),
                                        "TORALUNE_SHIM_COPY_RANGE_ERRNO=" + std::to_string(c.error)}));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_BYTES_EQ(readFile(path("out.wav")), wave);
    }
}

} // namespace
