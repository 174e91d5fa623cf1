// The command line end to end: usage, gain arguments, refusals and the paths
// that must not lose a file.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <pty.h>
#include <regex>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "wave_fixture.h"

namespace {

using namespace fixture;

const std::string DEF_44100 = "DEF parameter : a0=0.431230, a1=-0.056287, b1=0.625058\n";

class CommandLine : public TempDirTest {};

// The search starts at the character before the final newline, so that newline is not taken for
// the start of a line. "a\nb\n" gives "b\n", with its newline kept; output of a single line is
// returned whole.
std::string lastLine(const std::string& out) {
    std::size_t start = out.size() < 2 ? 0 : out.rfind('\n', out.size() - 2);
    return start == std::string::npos ? out : out.substr(start + 1);
}

TEST_F(CommandLine, TooFewArgumentsPrintUsageAndExitMinusOne) {
    const std::string usage = "\nusage : toralune <name1> <name2> [<gain>]\n\n"
                              "\tname1 : source wave file name\n\n"
                              "\tname2 : destination wave file name\n\n"
                              "\tgain  : amplitude parameter(A[peak value] as auto gain)\n\n";
    for (const auto& args : {std::vector<std::string>{}, std::vector<std::string>{"a.wav"}}) {
        RunResult r = runTool(args);
        EXPECT_EQ(r.out, BANNER + usage);
        // An exit status keeps the low eight bits, so -1 arrives as 255.
        EXPECT_EQ(r.status, 255);
    }
}

TEST_F(CommandLine, GainArgumentSelectsTheMode) {
    struct Case {
        std::vector<std::string> extra;
        std::string report;
        double gain;  // fixed gain used for the output; NAN for auto
    };
    const double AUTO = std::nan("");
    const Case cases[] = {
        {{}, "gain:1.0, ", 1.0},
        {{"0.5"}, "gain:0.5, ", 0.5},
        {{" 2"}, "gain:2.0, ", 2.0},
        {{"2 "}, "gain:2.0, ", 2.0},
        {{"-1e-1"}, "gain:-0.1, ", -0.1},
        {{"-1"}, "gain:-1.0, ", -1.0},
        {{"0"}, "gain:0.0, ", 0.0},
        {{"1e-400"}, "gain:0.0, ", 0.0},
        {{"2", "extra"}, "gain:1.0, ", 1.0},
        {{"A", "extra"}, "gain:1.0, ", 1.0},
        {{"A"}, "Auto(30000), ", AUTO},
        {{"A0"}, "Auto(30000), ", AUTO},
        {{"a"}, "Auto(30000), ", AUTO},
        {{"a30000"}, "Auto(30000), ", AUTO},
        {{"A250.7"}, "Auto(  250), ", AUTO},
        {{"Ax"}, "Auto(30000), ", AUTO},
        {{"A-800"}, "Auto( -800), ", AUTO},
    };
    std::vector<Frame> frames = noiseFrames(300, 8000);
    std::string source = canonicalWave(frames);
    writeFile(path("in.wav"), source);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.report + (c.extra.empty() ? "" : c.extra[0]));
        std::vector<std::string> args = {path("in.wav"), path("out.wav")};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        RunResult r = runTool(args);
        ASSERT_EQ(r.status, 0) << r.out;
        ASSERT_EQ(r.out.substr(0, BANNER.size() + c.report.size()), BANNER + c.report);
        double gain = c.gain;
        if (std::isnan(gain)) {
            std::string digits = c.report.substr(5, 5);
            gain = modelAutoGain(source.substr(44), 44100, std::stod(digits));
        }
        EXPECT_EQ(readFile(path("out.wav")), source.substr(0, 44) + modelPass(source.substr(44), 44100, gain).frames);
    }
}

// A number the conversion does not take whole ("-3dB" read as far as it
// goes is a gain of -3) is no number either. Decibels, the new form's -g,
// are named on standard error; standard output is the classic message.
TEST_F(CommandLine, GainThatIsNotANumberIsRefusedBeforeTheDestinationIsTouched) {
    writeFile(path("in.wav"), canonicalWave(noiseFrames(10, 100)));
    struct Case {
        std::string gain;
        bool decibels;  // the new form's -g takes it
    };
    const Case cases[] = {
        {"x", false},     {"", false},      {"dB", false},     {"inf", false},    {"-inf", false},
        {"nan", false},   {"1e999", false}, {"-1e999", false}, {"-3dB", true},    {"1.5dB", true},
        {"-3 dB", true},  {"0.5x", false},  {"1e", false},     {"2,5", false},    {"0x", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.gain);
        writeFile(path("out.wav"), "precious");
        RunResult r = runTool({path("in.wav"), path("out.wav"), c.gain});
        EXPECT_EQ(r.out, BANNER + "gain " + c.gain + " is not a number.\n");
        EXPECT_EQ(r.err, c.decibels ? "toralune: a gain in decibels is the new form's -g (any option selects the new "
                                      "form): toralune -g " + c.gain + " " + path("in.wav") + " " + path("out.wav") + "\n"
                                    : "");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(readFile(path("out.wav")), "precious");
    }
}

TEST_F(CommandLine, UnopenableSourceCreatesNoDestination) {
    std::filesystem::create_directory(path("folder"));
    // A folder is a case apart from a missing name: Linux lets a directory be opened for reading
    // and fails the first read. Both must end in the same message.
    for (const std::string& source : {path("missing.wav"), path("folder")}) {
        RunResult r = runTool({source, path("out.wav")});
        EXPECT_EQ(r.out, BANNER + "can't create input file " + source + ".\n");
        EXPECT_EQ(r.status, 1);
        EXPECT_FALSE(fileExists(path("out.wav")));
        // An existing destination is kept as it was.
        writeFile(path("kept.wav"), "precious");
        // Auto gain is tried here as well, since it handles the destination differently from a
        // fixed gain.
        EXPECT_EQ(runTool({source, path("kept.wav"), "A"}).status, 1);
        EXPECT_EQ(readFile(path("kept.wav")), "precious");
    }
}

// The hard link and the symbolic link have names that share nothing with in.wav, so comparing path
// text, even normalized, would not catch them; the files themselves have to be compared.
TEST_F(CommandLine, SameFileUnderAnyNameIsRefusedAndKept) {
    std::string source = canonicalWave(noiseFrames(100, 5000));
    writeFile(path("in.wav"), source);
    ASSERT_EQ(link(path("in.wav").c_str(), path("hard.wav").c_str()), 0);
    ASSERT_EQ(symlink(path("in.wav").c_str(), path("soft.wav").c_str()), 0);
    for (const std::string& destination : {path("in.wav"), dir + "/./in.wav", path("hard.wav"), path("soft.wav")}) {
        // The gain x is no number, yet the expected message is about the files: the same-file
        // check has to come before the gain is judged.
        for (std::string gain : {"1.0", "A", "x"}) {
            SCOPED_TRACE(destination + " " + gain);
            RunResult r = runTool({path("in.wav"), destination, gain});
            EXPECT_EQ(r.out, BANNER + "source and destination are the same file.\n");
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(readFile(path("in.wav")), source);
        }
    }
}

// A destination that exists ends as a fresh one would, whatever it held
// (a header longer than the stream's buffer goes out before the frames are
// measured), or, refused, as it was: a fresh one is then not created.
TEST_F(CommandLine, ExistingDestinationEndsAsAFreshOneWould) {
    const std::string bigTag = chunk("LIST", "INFO" + std::string(600000, 't'));
    const std::string frames = frameBytes(noiseFrames(1200000, 9000));
    std::string mapped = frameBytes(noiseFrames(100000, 9000));
    mapped.resize(std::size_t(13u << 20) * 4, '\x11');  // 52 MiB of frames: mapped
    struct Case {
        const char* name;
        std::string source;
    };
    const Case cases[] = {
        {"short file", canonicalWave(noiseFrames(5000, 9000))},
        {"file long enough for workers", canonicalWave({}).substr(0, 40) + le32(std::uint32_t(frames.size())) + frames},
        {"file long enough to be mapped", canonicalWave({}).substr(0, 40) + le32(std::uint32_t(mapped.size())) + mapped},
        {"header beyond the stream's buffer",
         riff(chunk("fmt ", fmtBody()) + bigTag + chunk("data", frameBytes(noiseFrames(5000, 9000))))},
        {"refused after a short header (no data chunk)", riff(chunk("fmt ", fmtBody()) + chunk("LIST", "INFO"))},
        {"refused after a long header (no data chunk)", riff(chunk("fmt ", fmtBody()) + bigTag)},
    };
    for (const Case& c : cases) {
        writeFile(path("in.wav"), c.source);
        const std::string old(c.source.size() + (8u << 20), 'Z');
        for (std::string gain : {"1.0", "A"}) {
            SCOPED_TRACE(std::string(c.name) + ", gain " + gain);
            std::filesystem::remove(path("fresh.wav"));
            RunResult fresh = runTool({path("in.wav"), path("fresh.wav"), gain});
            for (int round = 0; round < 2; ++round) {
                writeFile(path("old.wav"), old);
                RunResult r = runTool({path("in.wav"), path("old.wav"), gain});
                EXPECT_EQ(r.status, fresh.status);
                if (fresh.status == 0) {
                    EXPECT_BYTES_EQ(readFile(path("old.wav")), readFile(path("fresh.wav")));
                } else {
                    EXPECT_FALSE(fileExists(path("fresh.wav")));
                    EXPECT_BYTES_EQ(readFile(path("old.wav")), old);
                }
            }
        }
    }
}

TEST_F(CommandLine, DestinationThatCannotBeCreatedIsReported) {
    writeFile(path("in.wav"), canonicalWave(noiseFrames(10, 100)));
    std::string destination = path("no/such/folder/out.wav");
    RunResult r = runTool({path("in.wav"), destination});
    EXPECT_EQ(r.out, BANNER + "can't create output file " + destination + ".\n");
    EXPECT_EQ(r.status, 1);
}

TEST_F(CommandLine, FullDeviceIsAWriteFailure) {
    // Small files fail at the close, large ones while the frames are written.
    for (std::size_t frames : {10u, 100000u}) {
        for (std::string gain : {"1.0", "A"}) {
            SCOPED_TRACE(std::to_string(frames) + " " + gain);
            std::string source = canonicalWave(noiseFrames(frames, 100));
            writeFile(path("in.wav"), source);
            // Writes to /dev/full fail with ENOSPC. Ten frames and their header are 84 bytes,
            // which a stream can hold in its buffer until it is flushed; 100000 frames are 400000
            // bytes and reach the device earlier.
            RunResult r = runTool({path("in.wav"), "/dev/full", gain});
            EXPECT_EQ(readFile(path("in.wav")), source);
            EXPECT_EQ(r.status, 1);
            const std::string message = "can't write output file /dev/full.\n";
            // Without this check the subtraction below would wrap around when the output is
            // shorter than the message.
            ASSERT_GE(r.out.size(), message.size());
            EXPECT_EQ(r.out.substr(r.out.size() - message.size()), message);
            // The first occurrence must also be the one at the end, so the failure is reported
            // once.
            EXPECT_EQ(r.out.find(message), r.out.size() - message.size());
        }
    }
}

// A pipe streams through in one pass; auto gain needs to read the frames
// twice, and says so rather than writing a destination without them.
TEST_F(CommandLine, PipeSourceWorksForFixedGainAndFailsCleanlyForAuto) {
    // Several blocks, with a silence across a block boundary, and a partial
    // last frame after them.
    std::vector<Frame> frames = noiseFrames(300001, 3000);
    std::fill(frames.begin() + 120000, frames.begin() + 160000, Frame{0, 0});
    // A data size of 0 stands for a stream whose length was not known, with frames up to the end.
    // The header is 12 + 24 + 8 = 44 bytes, and the final 07 is a quarter of a frame, expected to
    // come out unfiltered.
    std::string source = riff(chunk("fmt ", fmtBody())) + "data" + le32(0) + frameBytes(frames) + "\x07";
    ASSERT_EQ(mkfifo(path("pipe").c_str(), 0600), 0);
    for (std::string gain : {"1.0", "A"}) {
        SCOPED_TRACE(gain);
        // Opening a pipe for reading waits for a writer, so the feeder has to exist before the
        // tool is run.
        FifoFeeder feed(path("pipe"), source);
        RunResult r = runTool({path("pipe"), path("out.wav"), gain});
        feed.finish();
        if (gain == "A") {
            // Refused before the measure pass, which would use the stream up.
            EXPECT_EQ(r.status, 1);
            // "file[" begins the closing report with the maxima, which a refused run must not
            // print.
            EXPECT_EQ(r.out.find("file["), std::string::npos) << r.out;
            EXPECT_EQ(lastLine(r.out), "can't read input file " + path("pipe") + ".\n");
        } else {
            EXPECT_EQ(r.status, 0) << r.out;
            EXPECT_BYTES_EQ(readFile(path("out.wav")),
                            source.substr(0, 44) + modelPass(frameBytes(frames), 44100, 1.0).frames + "\x07");
        }
    }
}

TEST_F(CommandLine, FixedGainRunPrintsEveryLine) {
    std::vector<Frame> frames = noiseFrames(1000, 12000);
    std::string source = canonicalWave(frames);
    writeFile(path("in.wav"), source);
    RunResult r = runTool({path("in.wav"), path("out.wav"), "1.0"});
    ModelResult m = modelPass(source.substr(44), 44100, 1.0);
    // 1000 frames of 4 bytes make 4000, and 1000 / 44100 rounds down to 0 seconds. The output is
    // compared whole, so an added, lost or reordered line fails here.
    EXPECT_EQ(r.out, BANNER + "gain:1.0, " + FORMAT_44100 + "data size = 4000( 1000 sample, 0 second.)\n" +
                         DEF_44100 + "file[" + path("out.wav") + "] max:(" + std::to_string(m.maxLeft) +
                         "," + std::to_string(m.maxRight) + ")\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(readFile(path("out.wav")), source.substr(0, 44) + m.frames);
}

// The byte rate in this header agrees with rate times frame size only modulo 2^32, and the file
// must still be converted.
TEST_F(CommandLine, WrappedByteRateProductIsAccepted) {
    // 4 x 1073741825 wraps to 4 in 32 bits.
    std::string source = riff(chunk("fmt ", fmtBody(1, 2, 1073741825, 4, 4, 16)) + chunk("data", frameBytes(noiseFrames(4, 99))));
    writeFile(path("in.wav"), source);
    RunResult r = runTool({path("in.wav"), path("out.wav")});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("data size = 16( 4 sample, 0 second.)\n"), std::string::npos) << r.out;
}

// RIFF sizes are unsigned 32-bit; the line shows them so.
TEST_F(CommandLine, DataSizeLineShowsTheUnsignedSize) {
    struct Case {
        std::uint32_t size;
        const char* line;
    };
    // Samples are the size divided by 4 and seconds the size divided by 176400, both rounded down:
    // 529207 gives 132301 (from 132301.75) and 3. As signed numbers the last two sizes would be
    // negative.
    const Case cases[] = {
        {0, "data size = 0( 0 sample, 0 second.)\n"},
        {176400 * 3 + 7, "data size = 529207( 132301 sample, 3 second.)\n"},
        {0x80000000u, "data size = 2147483648( 536870912 sample, 12173 second.)\n"},
        {0xFFFFFFFFu, "data size = 4294967295( 1073741823 sample, 24347 second.)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        // The file holds just 8 frames whatever size its header claims: the line must show the
        // header's number, and a source shorter than it claims still ends with status 0.
        writeFile(path("in.wav"), riff(chunk("fmt ", fmtBody())) + "data" + le32(c.size) + frameBytes(noiseFrames(8, 99)));
        RunResult r = runTool({path("in.wav"), path("out.wav")});
        EXPECT_EQ(r.status, 0);
        EXPECT_NE(r.out.find(FORMAT_44100 + c.line), std::string::npos) << r.out;
    }
}

// A data chunk of 2^31 bytes or more is frames up to its size, not a
// negative size meaning "to the end": the LIST chunk after it stays tags.
// The frames are a sparse hole of zeros, so the file costs no disk.
TEST_F(CommandLine, DataChunkOfTwoGibibytesOrMoreEndsWhereItSays) {
    const std::uint32_t dataSize = 0x90000000u;
    const std::string header = riff(chunk("fmt ", fmtBody())).substr(0, 36) + "data" + le32(dataSize);
    // The 7f bytes start 20 bytes into the chunk, on a frame boundary, so read as audio they would
    // be a frame of 32639 on both channels.
    const std::string list = chunk("LIST", "INFOISFT" + le32(12) + "\x7f\x7f\x7f\x7f loud tag");
    {
        std::FILE* f = std::fopen(path("big.wav").c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(header.data(), 1, header.size(), f);
        // Seeking past the end and then writing leaves the hole. The offset is computed as off_t
        // because it is beyond the range of a signed 32-bit number.
        ASSERT_EQ(fseeko(f, off_t(header.size()) + off_t(dataSize), SEEK_SET), 0);
        std::fwrite(list.data(), 1, list.size(), f);
        ASSERT_EQ(std::fclose(f), 0);
    }
    RunResult fixed = runTool({path("big.wav"), "/dev/null"});
    EXPECT_EQ(fixed.status, 0) << fixed.out;
    EXPECT_NE(fixed.out.find("data size = 2415919104( 603979776 sample, 13695 second.)\n"), std::string::npos) << fixed.out;
    // The hole is silent, so maxima of zero show that nothing from the LIST chunk was filtered as
    // frames.
    EXPECT_EQ(lastLine(fixed.out), "file[/dev/null] max:(0,0)\n");
}

// The reports go to standard error when the destination is standard output,
// so that they do not land inside the WAVE bytes.
TEST_F(CommandLine, DestinationOnStandardOutputKeepsTheReportsOut) {
    std::string source = canonicalWave(noiseFrames(3000, 9000)) + chunk("LIST", "INFO");
    writeFile(path("in.wav"), source);
    for (std::string gain : {"1.0", "A"}) {
        SCOPED_TRACE(gain);
        RunSetup setup;
        setup.stdoutPath = path("out.wav");
        RunResult r = runTool({path("in.wav"), "/dev/stdout", gain}, setup);
        EXPECT_EQ(r.status, 0) << r.err;
        // 3000 frames are 12000 bytes; the length keeps the LIST chunk at the end of the source
        // out of the model's input.
        double g = gain == "A" ? modelAutoGain(source.substr(44, 12000), 44100, 30000) : 1.0;
        // The whole file is compared, so a report line that strayed into standard output would
        // fail here, as would a LIST chunk that was changed or lost.
        EXPECT_BYTES_EQ(readFile(path("out.wav")),
                        source.substr(0, 44) + modelPass(source.substr(44, 12000), 44100, g).frames + chunk("LIST", "INFO"));
        EXPECT_EQ(r.err.substr(0, BANNER.size()), BANNER);
        // The first 18 characters are exactly "file[/dev/stdout] "; the maxima after them depend
        // on the gain.
        EXPECT_EQ(lastLine(r.err).substr(0, 18), "file[/dev/stdout] ");
    }
}

// The new form's command line spelled every way GNU tools take: each row
// must run exactly as its plain spelling does (a dry run shows the gain, the
// peaks and the destination) and end as the status says.
TEST_F(CommandLine, NewFormSpellingsParseAsGetoptDoes) {
    writeFile(path("in.wav"), canonicalWave(noiseFrames(3000, 9000)));
    const std::string in = path("in.wav"), out = path("out.wav");
    std::filesystem::create_directories(path("rips/disc"));
    writeFile(path("rips/disc/t.wav"), canonicalWave(noiseFrames(3000, 9000)));
    struct Case {
        std::vector<std::string> spelled;
        std::vector<std::string> plain;  // empty: only the status and the output below are checked
        int status;
        std::string stdoutHas;  // a piece of standard output, when not empty
    };
    const Case cases[] = {
        {{"--dry-run", "--gain=-3dB", in, out}, {"--dry-run", "-g", "-3dB", in, out}, 0, "gain -3.00 dB"},
        {{"--dry-run", "--gain", "-3dB", in, out}, {"--dry-run", "-g", "-3dB", in, out}, 0, ""},
        {{"--dry-run", "-g-3dB", in, out}, {"--dry-run", "-g", "-3dB", in, out}, 0, ""},
        {{"--dry", "--ga=-3dB", in, out}, {"--dry-run", "-g", "-3dB", in, out}, 0, ""},
        {{in, "--dry-run", out, "-g", "-3dB"}, {"--dry-run", "-g", "-3dB", in, out}, 0, ""},
        {{"--dry-run", "-n-0.5", in, out}, {"--dry-run", "--normalize=-0.5", in, out}, 0, "peak after -0.50 dBFS"},
        {{"--dry-run", "--norm=-0.5", in, out}, {"--dry-run", "--normalize=-0.5", in, out}, 0, ""},
        {{"--dry-run", "--norm", in, out}, {"--dry-run", "--normalize", in, out}, 0, "peak after -1.00 dBFS"},
        {{"--dry-run", "-qn", in, out}, {"--dry-run", "-q", "-n", in, out}, 0, "peak after -1.00 dBFS"},
        {{"--dry-run", "-j4", in, out}, {"--dry-run", "--jobs=4", in, out}, 0, ""},
        {{"--dry-run", "-j", "4", in, out}, {"--dry-run", "--jobs=4", in, out}, 0, ""},
        {{"--dry-run", "--jobs", "4", in, out}, {"--dry-run", "--jobs=4", in, out}, 0, ""},
        {{"--dry-run", "--jo=4", in, out}, {"--dry-run", "--jobs=4", in, out}, 0, ""},
        {{"--dry-run", "--emph=all", "--filt", "classic", in, out}, {"--dry-run", "--emphasis=all", "--filter=classic", in, out}, 0, ""},
        {{"--dry-run", "--", in, "-g"}, {}, 0, "-> -g\n"},
        {{"--dry-run", in, out}, {}, 0, " s, filtered peak -"},  // the peak measured after the filter
        {{"--vers"}, {"-V"}, 0, "toralune "},
        {{"--he"}, {"--help"}, 0, "Usage: toralune"},
        // Usage errors, every one exit 2 with nothing on standard output.
        {{"--dry-run", in, "-g"}, {}, 2, ""},
        {{"--dry-run", "-n", "-0.5", in, out}, {}, 2, ""},  // getopt's rule: the value is attached
        {{"--d", in, out}, {}, 2, ""},                      // --dry-run or --dither
        {{"--ver", in, out}, {}, 2, ""},                    // --verbose or --version
        {{"--bogus", in, out}, {}, 2, ""},
        {{"-x", in, out}, {}, 2, ""},
        {{"--force=yes", in, out}, {}, 2, ""},
        {{"-j", in, out}, {}, 2, ""},
        {{"-j0", in, out}, {}, 2, ""},
        {{"-v", in}, {}, 2, ""},
        {{"-v"}, {}, 2, ""},
        {{"-v", in, in, path("c.wav")}, {}, 2, ""},  // a missing last operand named as a file
        {{"-n=-1", in, out}, {}, 2, ""},
        {{"-v", path("rips"), out}, {}, 2, ""},       // a directory without -r
        {{"-v", "-r", path("rips"), out}, {}, 2, ""}, // with -r, into a "directory" named as a file
        {{"--dry-run", "-r", path("rips"), path("mirror")}, {"--dry-run", "-r", "-t", path("mirror"), path("rips")}, 0, ""},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const std::string& a : c.spelled)
            line += a + " ";
        SCOPED_TRACE(line);
        RunResult r = runTool(c.spelled);
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.status == 2) {
            EXPECT_EQ(r.out, "");
            EXPECT_NE(r.err.find("Try 'toralune --help' for more information.\n"), std::string::npos) << r.err;
        }
        if (!c.stdoutHas.empty()) {
            EXPECT_NE(r.out.find(c.stdoutHas), std::string::npos) << r.out;
        }
        if (!c.plain.empty()) {
            RunResult plain = runTool(c.plain);
            EXPECT_EQ(plain.status, c.status);
            EXPECT_EQ(r.out, plain.out);
            EXPECT_EQ(r.err, plain.err);
        }
        EXPECT_FALSE(fileExists(out));
    }
}

// A destination named for a format the tool does not write would hold WAVE
// bytes under a false name: refused before anything is written.
TEST_F(CommandLine, DestinationNamedForAnotherFormatIsAUsageError) {
    writeFile(path("in.wav"), canonicalWave(noiseFrames(300, 9000)));
    for (std::string name : {"out.mp3", "out.ogg", "out.opus", "out.m4a", "out.aiff", "out.wv", "out.ape", "OUT.MP3"}) {
        SCOPED_TRACE(name);
        RunResult r = runTool({"-f", path("in.wav"), path(name)});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, "toralune: " + path(name) + ": toralune writes WAVE (.wav) and FLAC (.flac), not " +
                             name.substr(3) + "\nTry 'toralune --help' for more information.\n");
        EXPECT_FALSE(fileExists(path(name)));
    }
    // The names it writes, and one that names no format, go on as before.
    for (std::string name : {"out.wav", "out.flac", "out.WAV", "out.raw", "out"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(runTool({"-q", path("in.wav"), path(name)}).status, 0);
        EXPECT_TRUE(fileExists(path(name)));
    }
}

// As cp: the last operand is the directory the sources go into, and it, or
// -t DIR, is made when missing, parents included; a dry run makes nothing
// and needs nothing there.
TEST_F(CommandLine, TargetDirectoryIsTheLastOperandAndIsCreatedWhenMissing) {
    const std::string wave = canonicalWave(noiseFrames(300, 9000));
    writeFile(path("a.wav"), wave);
    writeFile(path("b.wav"), wave);
    std::filesystem::create_directories(path("rips/disc"));
    writeFile(path("rips/disc/t.wav"), wave);
    std::filesystem::create_directory(path("there"));
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> written;  // under the test's directory
        std::string summary;               // the last line on standard error; empty: none
    };
    const Case cases[] = {
        {{"-v", path("a.wav"), path("b.wav"), path("there")}, {"there/a.wav", "there/b.wav"}, "2 converted, 0 failed\n"},
        {{"-vf", path("a.wav"), path("there")}, {"there/a.wav"}, ""},
        {{"-v", path("a.wav"), path("new/")}, {"new/a.wav"}, "1 converted, 0 failed; created directory " + path("new/") + "\n"},
        {{"-v", path("a.wav"), path("b.wav"), path("x/y/z")}, {"x/y/z/a.wav", "x/y/z/b.wav"},
         "2 converted, 0 failed; created directory " + path("x/y/z") + "\n"},
        {{"-v", "-t", path("t1/t2"), path("a.wav")}, {"t1/t2/a.wav"}, "1 converted, 0 failed; created directory " + path("t1/t2") + "\n"},
        {{"-v", "--emphasis=all", "-r", path("rips"), path("mirror")}, {"mirror/rips/disc/t.wav"},
         "1 converted, 0 failed; created directory " + path("mirror") + "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[c.args.size() - 1]);
        RunResult r = runTool(c.args);
        EXPECT_EQ(r.status, 0) << r.err;
        for (const std::string& w : c.written)
            EXPECT_TRUE(fileExists(path(w))) << w;
        if (c.summary.empty()) {
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_EQ(lastLine(r.err), c.summary) << r.err;
        }
    }
    // A dry run creates nothing, the missing directory named.
    for (const auto& args : {std::vector<std::string>{"--dry-run", "-t", path("dry/run"), path("a.wav")},
                             std::vector<std::string>{"--dry-run", path("a.wav"), path("b.wav"), path("dry/run")}}) {
        RunResult r = runTool(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("-> " + path("dry/run/a.wav") + "\n"), std::string::npos) << r.out;
        EXPECT_EQ(lastLine(r.err).find("; directory " + path("dry/run") + " would be created\n") != std::string::npos, true) << r.err;
        EXPECT_FALSE(fileExists(path("dry")));
    }
}

// The classic form's refusals of what the new form reads add one line on
// standard error naming the new form's way; standard output is unchanged.
TEST_F(CommandLine, ClassicRefusalsNameTheNewFormsWay) {
    const std::string frames = frameBytes(noiseFrames(100, 9000));
    writeFile(path("24.wav"), riff(chunk("fmt ", fmtBody(1, 2, 44100, 44100 * 6, 6, 24)) + chunk("data", widened(frames))));
    writeFile(path("rf64.wav"), "RF64" + riff(chunk("fmt ", fmtBody())).substr(4));
    writeFile(path("in.flac"), "fLaC" + std::string(60, '\0'));
    writeFile(path("disc.cue"), "FILE \"a.wav\" WAVE\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n");
    const std::string way = " (any option selects the new form): toralune -v ";
    struct Case {
        std::vector<std::string> args;
        std::string out;  // after the banner
        std::string err;
    };
    const Case cases[] = {
        {{path("24.wav"), path("o.wav")}, "gain:1.0, type: 1, 2 ch, 44100 S/sec, 264600 byte/sec, 6 byte/sample, 24 bps\nnot 16bit STEREO file.\n",
         "toralune: the new form reads 24-bit files" + way + path("24.wav") + " " + path("o.wav") + "\n"},
        {{path("rf64.wav"), path("o.wav")}, "gain:1.0, tag 34364652 is not RIFF.\n",
         "toralune: the new form reads RF64 and BW64" + way + path("rf64.wav") + " " + path("o.wav") + "\n"},
        {{path("in.flac"), path("o.wav")}, "gain:1.0, tag 43614C66 is not RIFF.\n",
         "toralune: the new form reads FLAC" + way + path("in.flac") + " " + path("o.wav") + "\n"},
        {{path("disc.cue"), path("o.wav")}, "gain:1.0, tag 454C4946 is not RIFF.\n",
         "toralune: the new form reads cue sheets (any option selects the new form): toralune -v -t DIR " +
             path("disc.cue") + "\n"},
        {{"-", path("o.wav")}, "can't create input file -.\n",
         "toralune: the new form reads - as standard input" + way + "- " + path("o.wav") + "\n"},
        {{}, "\nusage : toralune <name1> <name2> [<gain>]\n\n\tname1 : source wave file name\n\n"
             "\tname2 : destination wave file name\n\n\tgain  : amplitude parameter(A[peak value] as auto gain)\n\n",
         "toralune: the new form, selected by any option: toralune [OPTION]... SOURCE DEST (see toralune --help)\n"},
    };
    RunSetup closedInput;
    closedInput.stdinPath = "/dev/null";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
        RunResult r = runTool(c.args, closedInput);
        EXPECT_EQ(r.out, BANNER + c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_FALSE(fileExists(path("o.wav")));
    }
}

// The progress line on a terminal gives files done of all, the share of the
// bytes, the speed and the time left. The source in the middle is a pipe
// this test holds open: the run waits there, one file of three done and half
// the known bytes read, until the line has been seen.
TEST_F(CommandLine, ProgressLineShowsTheShareOfTheBytes) {
    const std::string wave = canonicalWave(noiseFrames(100000, 9000));
    writeFile(path("a.wav"), wave);
    writeFile(path("c.wav"), wave);
    std::filesystem::create_directory(path("out"));
    ASSERT_EQ(mkfifo(path("pipe").c_str(), 0600), 0);
    // Held open for reading and writing: the run's open does not wait, and
    // its reads wait until this end is closed (not inherited by the run,
    // which would then wait for ever).
    int feed = open(path("pipe").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(feed, 0);
    const std::string head = canonicalWave({}).substr(0, 40) + le32(0);
    ASSERT_EQ(write(feed, head.data(), head.size()), ssize_t(head.size()));
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        execl(TORALUNE_BINARY, TORALUNE_BINARY, "-j1", "-t", path("out").c_str(), path("a.wav").c_str(),
              path("pipe").c_str(), path("c.wav").c_str(), nullptr);
        _exit(127);
    }
    std::string terminal;
    auto readSome = [&](int timeoutMs) {
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) <= 0)
            return false;
        char buffer[4096];
        ssize_t n = read(master, buffer, sizeof buffer);
        if (n <= 0)
            return false;
        terminal.append(buffer, std::size_t(n));
        return true;
    };
    const std::regex line("\r\033\\[K1/3 files, (49|50)%, 0\\.4 of 0\\.8 MB, [0-9.]+ MB/s, [0-9]+:[0-9][0-9] left");
    // The line comes a second into the run; 30 s bounds a run gone wrong.
    for (int waited = 0; waited < 300 && !std::regex_search(terminal, line); ++waited)
        readSome(100);
    EXPECT_TRUE(std::regex_search(terminal, line)) << terminal;
    const std::string frames = frameBytes(noiseFrames(100, 9000));
    EXPECT_EQ(write(feed, frames.data(), frames.size()), ssize_t(frames.size()));
    close(feed);
    while (readSome(30000)) {
    }
    int status = 0;
    waitpid(pid, &status, 0);
    close(master);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << terminal;
    EXPECT_TRUE(fileExists(path("out/c.wav")));
}

// -v names, for a sheet's files and a FLAC file's CUESHEET, the tracks
// de-emphasised and those copied.
TEST_F(CommandLine, VerboseNamesTheTracksConvertedAndCopied) {
    writeFile(path("a.wav"), canonicalWave(noiseFrames(44100, 9000)));
    writeFile(path("b.wav"), canonicalWave(noiseFrames(44100, 9000, 2)));
    writeFile(path("disc.cue"), "FILE \"a.wav\" WAVE\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n"
                                "  TRACK 02 AUDIO\n    FLAGS PRE\n    INDEX 01 00:00:30\n"
                                "FILE \"b.wav\" WAVE\n  TRACK 03 AUDIO\n    INDEX 01 00:00:00\n");
    std::filesystem::create_directory(path("out"));
    RunResult r = runTool({"-v", "-t", path("out"), path("disc.cue")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(path("a.wav") + " -> " + path("out/a.wav") + ": 44100 S/sec, gain +0.00 dB, peak "),
              std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" dBFS; tracks 02 de-emphasised, 01 copied\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(path("b.wav") + " -> " + path("out/b.wav") + ": copied; tracks 03 copied\n"), std::string::npos)
        << r.out;
    // A FLAC file's CUESHEET block, made by the flac tool from a sheet.
    if (std::system("command -v flac >/dev/null") != 0)
        GTEST_SKIP() << "flac not installed: the CUESHEET case is not run";
    writeFile(path("cd.cue"), "FILE \"a.wav\" WAVE\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n"
                              "  TRACK 02 AUDIO\n    FLAGS PRE\n    INDEX 01 00:00:30\n");
    ASSERT_EQ(std::system(("flac -s --cuesheet=" + path("cd.cue") + " " + path("a.wav") + " -o " + path("cd.flac")).c_str()), 0);
    RunResult flac = runTool({"-v", path("cd.flac"), path("cd-out.flac")});
    ASSERT_EQ(flac.status, 0) << flac.err;
    EXPECT_NE(flac.out.find(" dBFS; tracks 02 de-emphasised, 01 copied\n"), std::string::npos) << flac.out;
}

// --help is printed from the option table the parser reads; the manual's
// OPTIONS list is kept in step by hand, and this holds it there.
TEST_F(CommandLine, ManualListsTheOptionsHelpLists) {
    RunResult help = runTool({"--help"});
    ASSERT_EQ(help.status, 0);
    std::set<std::string> inHelp, inManual;
    const std::regex helpItem("^  (-[a-zA-Z], |    )--([a-z][a-z-]*)");
    std::size_t start = 0;
    for (std::size_t end; (end = help.out.find('\n', start)) != std::string::npos; start = end + 1) {
        std::smatch m;
        std::string line = help.out.substr(start, end - start);
        if (std::regex_search(line, m, helpItem))
            inHelp.insert(m[2]);
    }
    std::string manual = readFile(std::string(TORALUNE_SOURCE_DIR) + "/docs/toralune.1");
    std::size_t from = manual.find("\n.SH OPTIONS\n"), to = manual.find("\n.SH ", from + 1);
    ASSERT_NE(from, std::string::npos);
    std::string options = manual.substr(from, to - from);
    // Each item's tag is the line after ".TP"; roff's "\-" is a '-'.
    const std::regex longName("--([a-z][a-z-]*)");
    for (std::size_t at = 0; (at = options.find("\n.TP\n", at)) != std::string::npos;) {
        at += 5;
        std::string tag = options.substr(at, options.find('\n', at) - at);
        std::string plain;
        for (char c : tag)
            if (c != '\\')
                plain += c;
        for (std::sregex_iterator i(plain.begin(), plain.end(), longName), e; i != e; ++i)
            inManual.insert((*i)[1]);
    }
    EXPECT_EQ(inHelp.count("target-directory") + inHelp.count("normalize"), 2u);
    EXPECT_EQ(inManual, inHelp);
}

// The bash completion offers what --help lists: options by prefix, and the
// values of one that names them.
TEST_F(CommandLine, BashCompletionOffersTheOptionsAndTheirValues) {
    if (std::system("command -v bash >/dev/null") != 0)
        GTEST_SKIP() << "no bash";
    struct Case {
        std::string word;
        std::string offered;
    };
    const Case cases[] = {
        {"--norm", "--normalize\n"},
        {"--ver", "--verbose\n--version\n"},
        {"--emphasis=a", "--emphasis=all\n"},
        {"--dither=", "--dither=tpdf\n--dither=none\n--dither=truncate\n"},
        {"--bits=2", "--bits=24\n"},
        {"--targ", "--target-directory\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        const std::string script = std::string("source '") + TORALUNE_SOURCE_DIR +
                                   "/scripts/toralune-completion.bash'; COMP_WORDS=('" TORALUNE_BINARY "' '" + c.word +
                                   "'); COMP_CWORD=1; _toralune; printf '%s\\n' \"${COMPREPLY[@]}\" > '" +
                                   path("offered") + "'";
        writeFile(path("complete.sh"), script);
        ASSERT_EQ(std::system(("bash '" + path("complete.sh") + "'").c_str()), 0);
        EXPECT_EQ(readFile(path("offered")), c.offered);
    }
}

// -r --copy-others mirrors an album whole: the walked folders' other files
// byte for byte, links not followed, an existing one kept without -f.
// Without it only what is converted is written.
TEST_F(CommandLine, CopyOthersMirrorsTheAlbumsOtherFiles) {
    const std::string wave = canonicalWave(noiseFrames(300, 9000));
    std::filesystem::create_directories(path("rips/disc/scans"));
    writeFile(path("rips/disc/t.wav"), wave);
    const std::string cover(70000, '\xff'), log = "EAC extraction log\r\n";
    writeFile(path("rips/disc/cover.jpg"), cover);
    writeFile(path("rips/disc/rip.log"), log);
    writeFile(path("rips/disc/scans/back.png"), "png");
    ASSERT_EQ(symlink(path("rips/disc/rip.log").c_str(), path("rips/disc/link.log").c_str()), 0);
    RunResult plain = runTool({"-r", "--emphasis=all", "-t", path("plain"), path("rips")});
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_TRUE(fileExists(path("plain/rips/disc/t.wav")));
    EXPECT_FALSE(fileExists(path("plain/rips/disc/cover.jpg")));

    RunResult r = runTool({"-r", "--copy-others", "--emphasis=all", path("rips"), path("whole/")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_BYTES_EQ(readFile(path("whole/rips/disc/t.wav")), readFile(path("plain/rips/disc/t.wav")));
    EXPECT_BYTES_EQ(readFile(path("whole/rips/disc/cover.jpg")), cover);
    EXPECT_EQ(readFile(path("whole/rips/disc/rip.log")), log);
    EXPECT_EQ(readFile(path("whole/rips/disc/scans/back.png")), "png");
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path("whole/rips/disc/link.log"))));
    EXPECT_EQ(lastLine(r.err), "1 converted, 3 other files copied, 0 failed; created directory " + path("whole/") + "\n");
    // Again without -f: each one refused, the copies kept as they are.
    writeFile(path("rips/disc/rip.log"), "changed");
    RunResult again = runTool({"-r", "--copy-others", "--emphasis=all", path("rips"), path("whole/")});
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.err.find("toralune: " + path("whole/rips/disc/rip.log") + ": exists (use -f to replace it)\n"),
              std::string::npos) << again.err;
    EXPECT_EQ(readFile(path("whole/rips/disc/rip.log")), log);
    EXPECT_EQ(runTool({"-rf", "--copy-others", "--emphasis=all", path("rips"), path("whole/")}).status, 0);
    EXPECT_EQ(readFile(path("whole/rips/disc/rip.log")), "changed");
    // It copies what -r walks, and without -r it is a usage error.
    EXPECT_EQ(runTool({"--copy-others", path("rips/disc/t.wav"), path("o.wav")}).status, 2);
}

// A file the walk leaves alone is an other file: a dot file named as an
// extension alone (".flac") is neither audio nor lost.
TEST_F(CommandLine, CopyOthersTakesWhatTheWalkLeaves) {
    std::filesystem::create_directories(path("rips/disc"));
    writeFile(path("rips/disc/t.wav"), canonicalWave(noiseFrames(300, 9000)));
    writeFile(path("rips/disc/.flac"), "player settings");
    writeFile(path("rips/disc/.cue"), "not a sheet");
    RunResult r = runTool({"-r", "--copy-others", "--emphasis=all", path("rips"), path("out/")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readFile(path("out/rips/disc/.flac")), "player settings");
    EXPECT_EQ(readFile(path("out/rips/disc/.cue")), "not a sheet");
    EXPECT_EQ(lastLine(r.err), "1 converted, 2 other files copied, 0 failed; created directory " + path("out/") + "\n");
}

// What the plan refuses before any work: each line names the source, says
// why, and nothing is written for it.
TEST_F(CommandLine, PlanRefusalsAreWordedOnceAndWriteNothing) {
    const std::string wave = canonicalWave(noiseFrames(300, 9000));
    const std::string flagged = "FILE \"a.wav\" WAVE\n  TRACK 01 AUDIO\n    FLAGS PRE\n    INDEX 01 00:00:00\n";
    for (const char* d : {"out", "nul/out", "taken", "both", "two", "damaged"})
        std::filesystem::create_directories(path(d));
    writeFile(path("nul/s.cue"), std::string("FILE \"a.wav\" WAVE\n\0", 19));
    for (const char* d : {"taken", "both"}) {
        writeFile(path(d) + "/a.wav", wave);
        writeFile(path(d) + "/s.cue", flagged);
        std::filesystem::create_directories(path(d) + "/out");
        writeFile(path(d) + "/out/s.cue", "kept");
    }
    writeFile(path("both/out/a.wav"), "kept");
    writeFile(path("two/a.wav"), wave);
    writeFile(path("two/x.cue"), flagged);
    writeFile(path("two/y.cue"), flagged);
    writeFile(path("damaged/a.wav"), wave);
    writeFile(path("damaged/s.cue"), flagged + "BOGUS\n");
    struct Case {
        std::vector<std::string> args;
        std::string err;  // all of standard error
        std::string unwritten;  // a path the run must not write
    };
    const Case cases[] = {
        {{"-t", path("out"), "-"}, "toralune: -: standard input has no name to write under DIR (give SOURCE DEST)\n", "out/-"},
        {{"-t", path("nul/out"), path("nul/s.cue")},
         "toralune: " + path("nul/s.cue") + ": not a cue sheet (it holds NUL bytes)\n", "nul/out/s.cue"},
        {{"-t", path("taken/out"), path("taken/s.cue")},
         "toralune: " + path("taken/out/s.cue") + ": exists (use -f to replace it)\ntoralune: " + path("taken/s.cue") +
             ": nothing written, as the new sheet cannot be written\n",
         "taken/out/a.wav"},
        {{"-t", path("both/out"), path("both/s.cue")},
         "toralune: " + path("both/out/s.cue") + ": exists (use -f to replace it)\ntoralune: " + path("both/out/a.wav") +
             ": exists (use -f to replace it)\ntoralune: " + path("both/s.cue") +
             ": nothing written, as 1 of its 1 files cannot be converted and the new sheet cannot be written\n",
         ""},
        {{"-v", path("two/a.wav"), path("two/out.wav")},
         "toralune: " + path("two/a.wav") + ": " + path("two/x.cue") + " and " + path("two/y.cue") +
             " both name it; nothing written (give one of them as SOURCE)\n",
         "two/out.wav"},
        {{"-v", path("damaged/a.wav"), path("damaged/out.wav")},
         "toralune: " + path("damaged/a.wav") + ": the cue sheet beside it, " + path("damaged/s.cue") +
             ", cannot be read (damaged cue sheet (line 5: unknown keyword \"BOGUS\")); nothing written\n",
         "damaged/out.wav"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        RunResult r = runTool(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
        if (!c.unwritten.empty()) {
            EXPECT_FALSE(fileExists(path(c.unwritten))) << c.unwritten;
        }
    }
    EXPECT_EQ(readFile(path("both/out/a.wav")), "kept");
    EXPECT_EQ(readFile(path("taken/out/s.cue")), "kept");
}

// What the plan leaves alone of what the user named is said, and nothing is
// written for it; the run has not failed.
TEST_F(CommandLine, PlanNotesSayWhatIsLeftAlone) {
    std::filesystem::create_directories(path("out"));
    writeFile(path("a.wav"), canonicalWave(noiseFrames(300, 9000)));
    // A sheet flagging nothing, away from a.wav, whose evidence is its own.
    std::filesystem::create_directories(path("flat"));
    writeFile(path("flat/a.wav"), canonicalWave(noiseFrames(300, 9000)));
    writeFile(path("flat/flat.cue"), "FILE \"a.wav\" WAVE\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n");
    struct Case {
        std::vector<std::string> args;
        std::string out;
        std::string err;
    };
    const Case cases[] = {
        {{"-t", path("out"), path("flat/flat.cue")}, "",
         "toralune: " + path("flat/flat.cue") +
             ": no track is flagged for pre-emphasis; nothing written (--emphasis=all converts every track)\n"},
        {{"--emphasis=flagged", "-t", path("out"), path("a.wav")}, "",
         "toralune: " + path("a.wav") +
             ": no cue sheet flags pre-emphasis here; nothing written (--emphasis=all converts it all)\n"},
        {{"--dry-run", "-q", "--emphasis=flagged", "-t", path("out"), path("a.wav")},
         path("a.wav") + ": left alone, no cue sheet flags pre-emphasis here -> (nothing written)\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        RunResult r = runTool(c.args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_TRUE(std::filesystem::is_empty(path("out")));
    }
}

} // namespace
