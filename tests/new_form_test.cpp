// The new command-line form end to end, through the real binary: which form
// an invocation is, trees, collisions, existing destinations, failures among
// many files, interrupts, album gain, and messages that name their file.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <algorithm>
#include <fcntl.h>
#include <pty.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "wave_fixture.h"

namespace {

using namespace fixture;
namespace fs = std::filesystem;

class NewForm : public TempDirTest {
protected:
    std::vector<std::string> filesUnder(const std::string& d) {
        std::vector<std::string> names;
        for (const auto& e : fs::recursive_directory_iterator(d))
            names.push_back(fs::relative(e.path(), d).string());
        std::sort(names.begin(), names.end());
        return names;
    }
};

// The frames the new form writes by default (the precise design) at this gain.
std::string converted(const std::string& wave, double gain) {
    return wave.substr(0, 44) + precisePass(wave.substr(44), 44100, gain).frames;
}

TEST_F(NewForm, AnyOptionSelectsItAndClassicInvocationsStayClassic) {
    std::string wave = canonicalWave(noiseFrames(2000, 9000));
    writeFile(path("in.wav"), wave);
    writeFile(path("-5x.wav"), wave);
    struct Case {
        std::vector<std::string> args;
        bool classic;
    };
    const Case cases[] = {
        {{path("in.wav"), path("a.wav"), "-0.5"}, true},
        {{path("in.wav"), path("b.wav"), "-1e-1"}, true},
        {{path("-5x.wav"), path("c.wav")}, true},
        {{"-", path("d.wav")}, true},
        {{path("in.wav"), path("e.wav"), "A"}, true},
        {{"-f", path("in.wav"), path("f.wav")}, false},
        {{path("in.wav"), path("g.wav"), "--force"}, false},
        {{"--", path("in.wav"), path("h.wav")}, false},
        {{"-g", "-0.5", path("in.wav"), path("i.wav")}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args.back());
        RunResult r = runTool(c.args);
        if (c.classic) {
            EXPECT_EQ(r.out.substr(0, BANNER.size()), BANNER);
            // "-" is the new form's standard input: the classic form's
            // refusal names that way, on standard error.
            EXPECT_EQ(r.err, c.args[0] != "-" ? "" : "toralune: the new form reads - as standard input (any option "
                                                      "selects the new form): toralune -v - " + path("d.wav") + "\n");
        } else {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out, "");
        }
    }
    EXPECT_BYTES_EQ(readFile(path("a.wav")), wave.substr(0, 44) + modelPass(wave.substr(44), 44100, -0.5).frames);
    EXPECT_BYTES_EQ(readFile(path("i.wav")), converted(wave, std::pow(10.0, -0.5 / 20)));
}

// For the same filter and gain, the same frames as the classic form.
TEST_F(NewForm, WritesTheClassicFormsFrames) {
    std::string wave = canonicalWave(noiseFrames(300000, 20000)) + chunk("LIST", "INFOISFT" + le32(2) + "x!");
    writeFile(path("in.wav"), wave);
    ASSERT_EQ(runTool({path("in.wav"), path("classic.wav")}).status, 0);
    RunResult r = runTool({"--filter=classic", "--dither=truncate", "-g", "0dB", path("in.wav"), path("new.wav")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_BYTES_EQ(readFile(path("new.wav")), readFile(path("classic.wav")));
}

TEST_F(NewForm, HelpVersionAndUsageErrors) {
    RunResult help = runTool({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("Usage: toralune [OPTION]... SOURCE DEST"), std::string::npos);
    EXPECT_NE(help.out.find("--normalize[=DBFS]"), std::string::npos);
    EXPECT_EQ(help.err, "");
    RunResult version = runTool({"-V"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, std::string("toralune ") + TORALUNE_VERSION + "\n");
    writeFile(path("in.wav"), canonicalWave(noiseFrames(10, 100)));
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const Case cases[] = {
        {{"--bogus", path("in.wav"), path("o.wav")}, "unrecognized option '--bogus'"},
        {{"-g", "x", path("in.wav"), path("o.wav")}, "gain 'x' is not a number of decibels (e.g. -3 or -3dB)"},
        {{"-g", "3 volts", path("in.wav"), path("o.wav")}, "gain '3 volts' is not a number of decibels (e.g. -3 or -3dB)"},
        {{"-g", "inf", path("in.wav"), path("o.wav")}, "gain 'inf' is not a number of decibels (e.g. -3 or -3dB)"},
        {{"--normalize=loud", path("in.wav"), path("o.wav")}, "normalize target 'loud' is not a level in dBFS (e.g. -n-1 or --normalize=-1)"},
        {{"-j", "0", path("in.wav"), path("o.wav")}, "jobs '0' is not a number from 1 to 64"},
        {{"-g", "-3", "-n", path("in.wav"), path("o.wav")}, "--gain and --normalize/--album exclude each other"},
        {{"-f", path("in.wav")}, "no destination given (SOURCE DEST, SOURCE... DIR, or -t DIR SOURCE...)"},
        {{"-f", path("in.wav"), path("a.wav"), path("b.wav")}, "target '" + path("b.wav") + "' is not a directory (a DIR ending in / is created)"},
        {{"-t"}, "option '-t' requires an argument"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        RunResult r = runTool(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, "toralune: " + c.message + "\nTry 'toralune --help' for more information.\n");
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(fileExists(path("o.wav")));
    }
}

TEST_F(NewForm, RecursiveSourcesAreMirroredUnderTheTarget) {
    fs::create_directories(path("rips/disc1"));
    fs::create_directories(path("rips/disc2"));
    fs::create_directories(path("out"));
    std::string a = canonicalWave(noiseFrames(1000, 9000, 1)), b = canonicalWave(noiseFrames(1000, 9000, 2));
    writeFile(path("rips/disc1/track 1.wav"), a);
    writeFile(path("rips/disc2/track 1.wav"), b);
    writeFile(path("rips/disc2/cover.jpg"), "not audio");
    writeFile(path("rips/disc2/LOUD.WAV"), a);
    // Nothing says these are emphasised: converted only when asked.
    RunResult r = runTool({"--emphasis=all", "-r", "-t", path("out"), path("rips")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(filesUnder(path("out")), (std::vector<std::string>{"rips", "rips/disc1", "rips/disc1/track 1.wav",
                                                                 "rips/disc2", "rips/disc2/LOUD.WAV",
                                                                 "rips/disc2/track 1.wav"}));
    EXPECT_BYTES_EQ(readFile(path("out/rips/disc1/track 1.wav")), converted(a, 1.0));
    EXPECT_BYTES_EQ(readFile(path("out/rips/disc2/track 1.wav")), converted(b, 1.0));
    EXPECT_EQ(r.err, "3 converted, 0 failed\n");
    // Without -r a directory is refused, naming it.
    RunResult plain = runTool({"-f", "-t", path("out"), path("rips")});
    EXPECT_EQ(plain.status, 1);
    EXPECT_EQ(plain.err, "toralune: " + path("rips") + ": is a directory (use -r to convert the WAVE files in it)\n");
}

TEST_F(NewForm, CollidingDestinationsAreRefusedBeforeAnyWork) {
    fs::create_directories(path("disc1"));
    fs::create_directories(path("disc2"));
    fs::create_directories(path("out"));
    writeFile(path("disc1/track 1.wav"), canonicalWave(noiseFrames(100, 900)));
    writeFile(path("disc2/track 1.wav"), canonicalWave(noiseFrames(100, 900)));
    writeFile(path("disc2/track 2.wav"), canonicalWave(noiseFrames(100, 900)));
    RunResult r = runTool({"-t", path("out"), path("disc2/track 2.wav"), path("disc1/track 1.wav"), path("disc2/track 1.wav")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "toralune: " + path("disc1/track 1.wav") + " and " + path("disc2/track 1.wav") +
                         " would both be written to " + path("out") + "/track 1.wav\n");
    EXPECT_TRUE(filesUnder(path("out")).empty());
}

TEST_F(NewForm, ExistingDestinationIsKeptWithoutForce) {
    std::string wave = canonicalWave(noiseFrames(1000, 9000));
    writeFile(path("in.wav"), wave);
    writeFile(path("out.wav"), "precious");
    RunResult r = runTool({"-n", path("in.wav"), path("out.wav")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "toralune: " + path("out.wav") + ": exists (use -f to replace it)\n");
    EXPECT_EQ(readFile(path("out.wav")), "precious");
    RunResult forced = runTool({"-f", path("in.wav"), path("out.wav")});
    EXPECT_EQ(forced.status, 0) << forced.err;
    EXPECT_BYTES_EQ(readFile(path("out.wav")), converted(wave, 1.0));
    EXPECT_EQ(filesUnder(dir), (std::vector<std::string>{"in.wav", "out.wav"}));
}

// A destination replaced keeps its permissions, narrower or wider than a
// new file's, on either path (converted whole, copied as it is); a new one
// gets the umask's. A private file had come back world-readable.
TEST_F(NewForm, AReplacedDestinationKeepsItsPermissions) {
    writeFile(path("in.wav"), canonicalWave(noiseFrames(1000, 9000)));
    const mode_t mask = umask(022);
    const std::string attribute = "user.toralune.test", kept = "kept with the file";
    for (const char* route : {"--emphasis=all", "--emphasis=none"}) {
        for (mode_t mode : {mode_t(0600), mode_t(0664)}) {
            SCOPED_TRACE(std::string(route) + " " + std::to_string(mode));
            writeFile(path("out.wav"), "old");
            ASSERT_EQ(chmod(path("out.wav").c_str(), mode), 0);
            // Where the file system has user attributes, the one set goes
            // with the file (it used to be lost with the old inode).
            const bool attributes =
                setxattr(path("out.wav").c_str(), attribute.c_str(), kept.data(), kept.size(), 0) == 0;
            RunResult r = runTool({"-q", "-f", route, path("in.wav"), path("out.wav")});
            EXPECT_EQ(r.status, 0) << r.err;
            struct stat st {};
            ASSERT_EQ(stat(path("out.wav").c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, mode);
            if (attributes) {
                char value[64] = {};
                ssize_t length = getxattr(path("out.wav").c_str(), attribute.c_str(), value, sizeof value);
                EXPECT_EQ(length >= 0 ? std::string(value, std::size_t(length)) : std::string("(none)"), kept);
            }
        }
        fs::remove(path("new.wav"));
        RunResult r = runTool({"-q", route, path("in.wav"), path("new.wav")});
        EXPECT_EQ(r.status, 0) << r.err;
        struct stat st {};
        ASSERT_EQ(stat(path("new.wav").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, mode_t(0644));
    }
    umask(mask);
}

// Each failure is one line on standard error naming the file it concerns;
// the other files are converted, nothing half-written is left, exit 1.
TEST_F(NewForm, FailuresAmongManyFilesNameTheirFileAndSpareTheOthers) {
    fs::create_directories(path("out"));
    std::string good = canonicalWave(noiseFrames(200000, 9000));
    writeFile(path("good1.wav"), good);
    writeFile(path("good2.wav"), good);
    writeFile(path("notwave.wav"), "MThd this is a MIDI file");
    writeFile(path("mono.wav"), riff(chunk("fmt ", fmtBody(1, 1, 44100, 88200, 2, 16)) + chunk("data", "abcd")));
    writeFile(path("float.wav"), riff(chunk("fmt ", fmtBody(3, 2, 44100, 352800, 8, 32)) + chunk("data", "abcdefgh")));
    writeFile(path("cut.wav"), riff(chunk("fmt ", fmtBody())));
    writeFile(path("slow.wav"), canonicalWave(noiseFrames(10, 10), 4000));
    for (const char* jobs : {"1", "3"}) {
        SCOPED_TRACE(jobs);
        fs::remove_all(path("out"));
        fs::create_directories(path("out"));
        writeFile(path("out/good2.wav"), "kept");
        RunResult r = runTool({"-j", jobs, "-t", path("out"), path("good1.wav"), path("missing.wav"), path("notwave.wav"),
                               path("mono.wav"), path("float.wav"), path("cut.wav"), path("slow.wav"), path("good2.wav")});
        EXPECT_EQ(r.status, 1);
        for (const std::string& line : {
                 path("missing.wav") + ": can't open: No such file or directory",
                 path("notwave.wav") + ": not a RIFF/WAVE file",
                 path("mono.wav") + ": mono 16-bit PCM is not supported (16- or 24-bit integer PCM, 2 channels)",
                 path("float.wav") + ": 32-bit float is not supported (16- or 24-bit integer PCM, 2 channels)",
                 path("cut.wav") + ": damaged WAVE file: no data chunk",
                 path("slow.wav") + ": sample rate 4000 S/sec is not supported (6367 S/sec or more)",
                 path("out/good2.wav") + ": exists (use -f to replace it)",
             })
            EXPECT_NE(r.err.find("toralune: " + line + "\n"), std::string::npos) << line << "\n" << r.err;
        EXPECT_NE(r.err.find("1 converted, 7 failed\n"), std::string::npos) << r.err;
        EXPECT_EQ(filesUnder(path("out")), (std::vector<std::string>{"good1.wav", "good2.wav"}));
        EXPECT_BYTES_EQ(readFile(path("out/good1.wav")), converted(good, 1.0));
        EXPECT_EQ(readFile(path("out/good2.wav")), "kept");
    }
}

// A write that fails late (a file size limit) leaves no temporary file and
// no destination; an existing destination stays as it was. That holds
// whichever way the frames go out (converted, or copied by the kernel), and
// with SIGXFSZ as a shell leaves it: the signal had killed the run and left
// the temporary file behind.
TEST_F(NewForm, LateWriteFailureLeavesTheOldDestination) {
    std::string wave = canonicalWave(noiseFrames(400000, 9000));
    writeFile(path("in.wav"), wave);
    for (const std::vector<std::string>& options : {std::vector<std::string>{"-f"}, {"-f", "--emphasis=none"}}) {
        SCOPED_TRACE(options.back());
        writeFile(path("out.wav"), "old");
        RunSetup setup;
        setup.fileSizeLimit = 1 << 20;
        std::vector<std::string> args = options;
        args.insert(args.end(), {path("in.wav"), path("out.wav")});
        RunResult r = runTool(args, setup);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "toralune: " + path("out.wav") + ": can't write: File too large\n");
        EXPECT_EQ(readFile(path("out.wav")), "old");
        EXPECT_EQ(filesUnder(dir), (std::vector<std::string>{"in.wav", "out.wav"}));
    }
}

// SIGTERM while a long source is still arriving: the temporary file goes,
// the old destination stays.
TEST_F(NewForm, InterruptRemovesTheTemporaryFile) {
    ASSERT_EQ(mkfifo(path("pipe").c_str(), 0600), 0);
    writeFile(path("out.wav"), "old");
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, STDERR_FILENO);
        execl(TORALUNE_BINARY, TORALUNE_BINARY, "-f", path("pipe").c_str(), path("out.wav").c_str(), nullptr);
        _exit(127);
    }
    std::signal(SIGPIPE, SIG_IGN);
    std::ofstream feed(path("pipe"), std::ios::binary);
    std::string head = canonicalWave({}).substr(0, 40) + le32(0) + frameBytes(noiseFrames(300000, 9000));
    feed.write(head.data(), std::streamsize(head.size()));
    feed.flush();
    // Wait for the temporary file to appear beside the destination.
    bool appeared = false;
    for (int i = 0; i < 500 && !appeared; ++i) {
        appeared = filesUnder(dir).size() == 3;
        if (!appeared)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(appeared);
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    EXPECT_EQ(readFile(path("out.wav")), "old");
    EXPECT_EQ(filesUnder(dir), (std::vector<std::string>{"out.wav", "pipe"}));
}

// A pipe, a socket or a device is written directly: nothing to rename over,
// nothing to keep, so no -f is needed.
TEST_F(NewForm, PipesAndDevicesAreWrittenDirectly) {
    std::string wave = canonicalWave(noiseFrames(3000, 9000));
    writeFile(path("in.wav"), wave);
    RunResult toNull = runTool({path("in.wav"), "/dev/null"});
    EXPECT_EQ(toNull.status, 0) << toNull.err;
    RunSetup setup;
    setup.stdoutPath = path("captured.wav");
    RunResult toStdout = runTool({"-q", path("in.wav"), "/dev/stdout"}, setup);
    EXPECT_EQ(toStdout.status, 0) << toStdout.err;
    EXPECT_BYTES_EQ(readFile(path("captured.wav")), converted(wave, 1.0));
    // "-" is standard input as SOURCE, standard output as DEST.
    RunSetup dashes;
    dashes.stdinPath = path("in.wav");
    dashes.stdoutPath = path("dashes.wav");
    RunResult viaDashes = runTool({"-q", "-", "-"}, dashes);
    EXPECT_EQ(viaDashes.status, 0) << viaDashes.err;
    EXPECT_BYTES_EQ(readFile(path("dashes.wav")), converted(wave, 1.0));
    // -v's report goes to standard error then: on standard output it would
    // be written into the audio.
    RunResult verbose = runTool({"-v", "-", "-"}, dashes);
    EXPECT_EQ(verbose.status, 0) << verbose.err;
    EXPECT_BYTES_EQ(readFile(path("dashes.wav")), converted(wave, 1.0));
    EXPECT_NE(verbose.err.find(" -> /dev/stdout: 44100 S/sec"), std::string::npos) << verbose.err;
    // Standard output a socket (as a service or a remote shell may give it),
    // which cannot be opened again by its name: written through its
    // descriptor, converted or copied.
    // Standard input likewise.
    RunSetup socket;
    socket.stdoutSocket = true;
    socket.stdinSocketBytes = &wave;
    for (const char* emphasis : {"--emphasis=all", "--emphasis=none"}) {
        SCOPED_TRACE(emphasis);
        RunResult toSocket = runTool({"-q", emphasis, "-", "-"}, socket);
        EXPECT_EQ(toSocket.status, 0) << toSocket.err;
        EXPECT_BYTES_EQ(toSocket.out, std::string(emphasis) == "--emphasis=all" ? converted(wave, 1.0) : wave);
    }
    // Through a symbolic link the file it names is replaced; the link stays.
    writeFile(path("real.wav"), "old");
    ASSERT_EQ(symlink(path("real.wav").c_str(), path("link.wav").c_str()), 0);
    RunResult viaLink = runTool({"-f", path("in.wav"), path("link.wav")});
    EXPECT_EQ(viaLink.status, 0) << viaLink.err;
    EXPECT_BYTES_EQ(readFile(path("real.wav")), converted(wave, 1.0));
    EXPECT_TRUE(fs::is_symlink(path("link.wav")));
}

// A regular file as standard output is written where the shell's
// descriptor stands, as any command's output is: after what was written
// before it (`{ echo x; toralune in.wav -; } > f`), at the end of a file
// opened to append (`>> f`), and leaving the offset after it for what
// follows. Each route that mends its header afterwards (a new word, FLAC's
// STREAMINFO) mends it where the file's own bytes start. The file used to be
// opened again by its name and emptied, the next writer then overwriting
// its header.
TEST_F(NewForm, AFileAsStandardOutputKeepsWhatCameBeforeAndAfterIt) {
    writeFile(path("in.wav"), canonicalWave(noiseFrames(100000, 9000)));
    RunResult made = runTool({"-q", "--emphasis=none", path("in.wav"), path("in.flac")});
    ASSERT_EQ(made.status, 0) << made.err;
    struct Case {
        std::vector<std::string> options;
        const char* source;
    };
    const Case cases[] = {
        {{}, "in.wav"},
        {{"--bits=24"}, "in.wav"},
        {{"-n"}, "in.wav"},
        {{"--emphasis=none"}, "in.wav"},
        {{"--emphasis=all"}, "in.flac"},
    };
    const std::string before = "before\n", after = "after\n";
    for (const Case& c : cases) {
        std::vector<std::string> args = {"-q", "-f"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.insert(args.end(), {path(c.source), path(std::string("named-") + c.source)});
        RunResult named = runTool(args);
        ASSERT_EQ(named.status, 0) << named.err;
        const std::string expected = before + readFile(args.back()) + after;
        args.back() = "-";
        for (int appending : {0, O_APPEND}) {
            SCOPED_TRACE(std::string(c.source) + (c.options.empty() ? "" : " " + c.options[0]) +
                         (appending != 0 ? ", appending" : ", after earlier writes"));
            const std::string out = path("stdout");
            int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | appending, 0644);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(write(fd, before.data(), before.size()), ssize_t(before.size()));
            RunSetup setup;
            setup.stdoutFd = fd;
            RunResult r = runTool(args, setup);
            EXPECT_EQ(write(fd, after.data(), after.size()), ssize_t(after.size()));
            close(fd);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_BYTES_EQ(readFile(out), expected);
        }
    }
}

// A new word into a pipe: the header's format record and sizes cannot be
// rewritten after the frames, so they go out mended, and the stream is the
// file the same run writes. It used to carry the source's header, calling
// 24-bit frames 16-bit, and the run failed at the end with "Illegal seek".
TEST_F(NewForm, ANewWordIntoAPipeHasItsHeaderMendedBeforehand) {
    const std::string data16 = frameBytes(noiseFrames(100000, 9000));
    writeFile(path("in16.wav"), canonicalWave(noiseFrames(100000, 9000)));
    writeFile(path("in24.wav"), riff(chunk("fmt ", fmtBody(1, 2, 44100, 44100 * 6, 6, 24)) +
                                     chunk("LIST", "INFO" + std::string(100, 't')) + chunk("data", widened(data16))));
    struct Case {
        std::vector<std::string> options;
        const char* source;
    };
    const Case cases[] = {
        {{"--bits=24"}, "in16.wav"},
        {{"--bits=16", "-n"}, "in24.wav"},
        // The track path's copy in the new word.
        {{"--bits=24", "--emphasis=none"}, "in16.wav"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.source) + " " + c.options[0] + (c.options.size() > 1 ? " " + c.options[1] : ""));
        std::vector<std::string> args = {"-q", "-f"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.insert(args.end(), {path(c.source), path("file.wav")});
        RunResult toFile = runTool(args);
        ASSERT_EQ(toFile.status, 0) << toFile.err;
        args.back() = "-";
        RunResult toPipe = runTool(args);
        EXPECT_EQ(toPipe.status, 0) << toPipe.err;
        EXPECT_BYTES_EQ(toPipe.out, readFile(path("file.wav")));
    }
}

// Normalizing, per file or for the album, reads the frames twice: a pipe
// source is refused with that reason before it is read through, and
// nothing is written (album gain had measured the stream, found it empty
// when converting, and said "not a RIFF/WAVE file").
TEST_F(NewForm, NormalizingRefusesAPipeSource) {
    std::string wave = canonicalWave(noiseFrames(300000, 9000));
    ASSERT_EQ(mkfifo(path("pipe").c_str(), 0600), 0);
    struct Case {
        std::vector<std::string> options;
        const char* destination;
    };
    // --emphasis=none, and FLAC output, take the track path, which measures
    // on its own.
    const Case cases[] = {
        {{"-n"}, "out.wav"},
        {{"--album"}, "out.wav"},
        {{"--album", "--emphasis=none"}, "out.wav"},
        {{"-n"}, "out.flac"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options.back() + " into " + c.destination);
        FifoFeeder feed(path("pipe"), wave);
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {path("pipe"), path(c.destination)});
        RunResult r = runTool(args);
        feed.finish();
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "toralune: " + path("pipe") + ": normalizing reads the frames twice: give a regular file, not a pipe\n");
        EXPECT_FALSE(fs::exists(path(c.destination)));
    }
}

// A pipe can be read only once. Where the new form looks at a source before
// converting it (a copy, FLAC output, a new word), that look goes on as the
// input, and the header it read goes out first: each run from a pipe writes
// what the same run from the file writes. (The copy had lost the look's
// first 4 KiB, header and all, and reported success; the others had said
// "not a RIFF/WAVE file".)
TEST_F(NewForm, APipeSourceIsReadOnceWhereverItGoes) {
    // A header longer than a stream's buffer: a LIST chunk before the frames.
    const std::string wave = riff(chunk("fmt ", fmtBody()) + chunk("LIST", "INFO" + std::string(10000, 't')) +
                                  chunk("data", frameBytes(noiseFrames(300000, 9000))));
    writeFile(path("in.wav"), wave);
    ASSERT_EQ(mkfifo(path("pipe").c_str(), 0600), 0);
    struct Case {
        std::vector<std::string> options;
        const char* destination;
    };
    const Case cases[] = {
        {{"--emphasis=none"}, "copy.wav"},
        {{"--emphasis=none", "--bits=24"}, "wide.wav"},
        {{}, "out.flac"},
        {{"--bits=24"}, "wide.flac"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.destination);
        const std::string fromFile = path(std::string("file-") + c.destination);
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {path("in.wav"), fromFile});
        RunResult r = runTool(args);
        ASSERT_EQ(r.status, 0) << r.err;
        FifoFeeder feed(path("pipe"), wave);
        args[args.size() - 2] = path("pipe");
        args.back() = path(c.destination);
        r = runTool(args);
        feed.finish();
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_BYTES_EQ(readFile(path(c.destination)), readFile(fromFile));
    }
    EXPECT_BYTES_EQ(readFile(path("copy.wav")), wave);
}

// On a terminal, a run longer than a second shows one updating progress line
// (never in a pipe: every other test reads standard error from a pipe and
// finds none).
// On a terminal, a run that is still going after a second shows a progress
// line on standard error, and clears it when done. The source is a pipe the
// test holds open: the run cannot end before the line is seen, however fast
// or slow the machine, and the test waits on the terminal, not on a clock.
TEST_F(NewForm, ProgressLineOnATerminal) {
    ASSERT_EQ(mkfifo(path("pipe").c_str(), 0600), 0);
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        alarm(30);  // a run that hangs fails instead of blocking the suite
        execl(TORALUNE_BINARY, TORALUNE_BINARY, "-f", path("pipe").c_str(), path("out.wav").c_str(), nullptr);
        _exit(127);
    }
    std::mutex lock;
    std::condition_variable grew;
    std::string terminal;
    bool closed = false;
    std::thread reader([&] {
        char buffer[4096];
        ssize_t n;
        while ((n = read(master, buffer, sizeof buffer)) > 0) {
            std::lock_guard<std::mutex> l(lock);
            terminal.append(buffer, std::size_t(n));
            grew.notify_all();
        }
        std::lock_guard<std::mutex> l(lock);
        closed = true;
        grew.notify_all();
    });
    const std::string line = "\r\033[K0/1 files, ";
    std::signal(SIGPIPE, SIG_IGN);
    const std::string frames = frameBytes(noiseFrames(1 << 18, 9000));
    {
        std::ofstream feed(path("pipe"), std::ios::binary);
        std::string head = canonicalWave({}).substr(0, 40) + le32(0);
        feed.write(head.data(), std::streamsize(head.size()));
        feed.write(frames.data(), std::streamsize(frames.size() / 2));
        feed.flush();
        std::unique_lock<std::mutex> l(lock);
        grew.wait(l, [&] { return closed || terminal.find(line) != std::string::npos; });
        l.unlock();
        feed.write(frames.data() + frames.size() / 2, std::streamsize(frames.size() - frames.size() / 2));
    }
    int status = 0;
    waitpid(pid, &status, 0);
    reader.join();
    close(master);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << terminal;
    // A pipe's length is not known ahead: bytes so far, no share of a total.
    const std::size_t at = terminal.find(line);
    ASSERT_NE(at, std::string::npos) << terminal;
    EXPECT_NE(terminal.find(" MB, ", at), std::string::npos) << terminal;
    EXPECT_NE(terminal.find(" MB/s, ", at), std::string::npos) << terminal;
    EXPECT_EQ(terminal.find('%', at), std::string::npos) << terminal;
    EXPECT_EQ(terminal.substr(terminal.size() - 4), "\r\033[K") << "cleared at the end: " << terminal;
    EXPECT_BYTES_EQ(readFile(path("out.wav")).substr(44), precisePass(frames, 44100, 1.0).frames);
}

TEST_F(NewForm, AlbumGainIsTheGainOfTheLoudestPeak) {
    fs::create_directories(path("out"));
    std::string quiet = canonicalWave(noiseFrames(50000, 3000, 1)), loud = canonicalWave(noiseFrames(50000, 12000, 2));
    writeFile(path("quiet.wav"), quiet);
    writeFile(path("loud.wav"), loud);
    RunResult r = runTool({"--album", "-t", path("out"), path("quiet.wav"), path("loud.wav")});
    ASSERT_EQ(r.status, 0) << r.err;
    double target = 32767.0 * std::pow(10.0, -1.0 / 20);
    double gain = preciseAutoGain(loud.substr(44), 44100, target);
    EXPECT_BYTES_EQ(readFile(path("out/quiet.wav")), converted(quiet, gain));
    EXPECT_BYTES_EQ(readFile(path("out/loud.wav")), converted(loud, gain));
    // Per file, each is brought to the target by its own gain.
    RunResult each = runTool({"-f", "--normalize=-1", "-t", path("out"), path("quiet.wav"), path("loud.wav")});
    ASSERT_EQ(each.status, 0) << each.err;
    EXPECT_BYTES_EQ(readFile(path("out/quiet.wav")), converted(quiet, preciseAutoGain(quiet.substr(44), 44100, target)));
}

// A streamed data size (0 or 0xFFFFFFFF, as a streaming writer leaves it)
// is the length of the frames there: it used to be given as 0.0 s or as
// 24347.9 s.
TEST_F(NewForm, DryRunMeasuresAndWritesNothing) {
    fs::create_directories(path("out"));
    const std::string wave = canonicalWave(constantFrames(44100, 16384, -100));
    for (std::uint32_t dataSize : {std::uint32_t(44100 * 4), 0u, 0xFFFFFFFFu}) {
        SCOPED_TRACE("data size " + std::to_string(dataSize));
        std::string source = wave;
        for (int i = 0; i < 4; ++i)
            source[std::size_t(40 + i)] = char(dataSize >> (8 * i) & 0xFF);
        writeFile(path("in.wav"), source);
        RunResult r = runTool({"--dry-run", "-g", "+6", "-t", path("out"), path("in.wav")});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, path("in.wav") + ": 44100 S/sec, 1.0 s, filtered peak -6.02 dBFS, gain +6.00 dB, peak after -0.02 dBFS -> " +
                             path("out") + "/in.wav\n");
        EXPECT_TRUE(filesUnder(path("out")).empty());
    }
}

// A rip or a copy cut short: the header declares more frames than the file
// holds. Its frames are converted as far as they go (the odd bytes of a last
// partial frame carried over), and a warning says so, on every route. It
// used to pass silently for a whole file.
TEST_F(NewForm, ASourceCutShortIsConvertedAsFarAsItGoesWithAWarning) {
    const std::string whole = canonicalWave(noiseFrames(40000, 9000));
    const std::string cut = whole.substr(0, 44 + 25000 * 4 + 2);
    writeFile(path("cut.wav"), cut);
    writeFile(path("cut.cue"), "FILE \"cut.wav\" WAVE\n  TRACK 01 AUDIO\n    FLAGS PRE\n    INDEX 01 00:00:00\n"
                               "  TRACK 02 AUDIO\n    INDEX 01 00:00:30\n");
    const std::string expected = cut.substr(0, 44) + precisePass(cut.substr(44, 25000 * 4), 44100, 1.0).frames +
                                 cut.substr(cut.size() - 2);
    const std::string warning = ": warning: the file ends inside its data chunk (after 25000 of its 40000 frames)\n";
    struct Case {
        const char* route;
        std::vector<std::string> args;
        bool fromStdin;
        std::string err;  // empty: quiet
    };
    const Case cases[] = {
        // The file named: --emphasis=all converts it whole, whatever cut.cue beside it says.
        {"the block pipeline", {"--emphasis=all", "-f", path("cut.wav"), path("out.wav")}, false, "toralune: " + path("cut.wav") + warning},
        {"a pipe source", {"-f", "-", path("out.wav")}, true, "toralune: /dev/stdin" + warning},
        {"into FLAC", {"--emphasis=all", "-f", path("cut.wav"), path("out.flac")}, false, "toralune: " + path("cut.wav") + warning},
        {"a cue sheet's track", {"-f", "-t", path("sheet"), path("cut.cue")}, false, "toralune: " + path("cut.wav") + warning},
        {"quiet", {"--emphasis=all", "-q", "-f", path("cut.wav"), path("out.wav")}, false, ""},
        {"a dry run", {"--emphasis=all", "--dry-run", path("cut.wav"), path("dry.wav")}, false, "toralune: " + path("cut.wav") + warning},
        {"a dry run of the sheet", {"--dry-run", "-t", path("dry"), path("cut.cue")}, false,
         "toralune: " + path("cut.wav") + warning},
    };
    fs::create_directories(path("sheet"));
    fs::create_directories(path("dry"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.route);
        RunSetup setup;
        if (c.fromStdin)
            setup.stdinPath = path("cut.wav");
        RunResult r = runTool(c.args, setup);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, c.err);
        if (c.args.back() == path("out.wav")) {
            EXPECT_BYTES_EQ(readFile(path("out.wav")), expected);
        }
    }
    EXPECT_EQ(readFile(path("sheet/cut.wav")).size(), cut.size());
    EXPECT_FALSE(fileExists(path("dry.wav")));
    EXPECT_TRUE(filesUnder(path("dry")).empty());
}

// Driven past full scale, both signs clamp to the output word's limits as the
// plain loop clamps them; the clipped samples are counted as it counts them,
// wherever they fall in a block and in which chain (four chains to a block
// where AVX runs, two on the SSE2 pairs), and the run is no failure; the peak
// after the gain is reported at full scale. Rows: a steady overload; a burst
// at several places in a file long enough for workers, with either design;
// noise at 12 dB and at 200 dB (the scaled values far outside 32 bits), in one
// block and across several, from 16- and 24-bit sources into either word.
TEST_F(NewForm, OverloadsClampAndAreCountedAsThePlainLoopHasThem) {
    struct Row {
        std::string what;
        std::function<std::string()> frames16;
        int decibels;
        bool classic;
        int inBits, outBits;
    };
    constexpr std::size_t LONG = 1200000;
    auto burstAt = [](std::size_t at) {
        return [at] {
            std::vector<Frame> frames = noiseFrames(LONG, 2000, 3);
            const std::vector<Frame> loud = noiseFrames(300, 30000, 5);
            std::copy(loud.begin(), loud.end(), frames.begin() + std::ptrdiff_t(at));
            return frameBytes(frames);
        };
    };
    auto noise = [](std::size_t count) { return [count] { return frameBytes(noiseFrames(count, 30000)); }; };
    std::vector<Row> rows = {
        {"steady overload", [] { return frameBytes(constantFrames(1000, 20000, 100)); }, 6, false, 16, 16},
    };
    for (std::size_t at : {std::size_t(1000), std::size_t(40000), std::size_t(70000), std::size_t(110000),
                           std::size_t(3 * 131072 + 70000), LONG - 400}) {
        rows.push_back({"burst at frame " + std::to_string(at), burstAt(at), 12, false, 16, 16});
        rows.push_back({"classic, burst at frame " + std::to_string(at), burstAt(at), 12, true, 16, 16});
    }
    for (int decibels : {12, 200})
        for (std::size_t count : {std::size_t(1000), std::size_t(40000)})
            for (int inBits : {16, 24})
                for (int outBits : {16, 24})
                    rows.push_back({std::to_string(count) + " frames of noise", noise(count), decibels, false,
                                    inBits, outBits});
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what + ", " + std::to_string(row.decibels) + " dB, " + std::to_string(row.inBits) +
                     " to " + std::to_string(row.outBits) + " bits" + (row.classic ? ", classic" : ""));
        const std::string frames16 = row.frames16();
        const std::string data = row.inBits == 16 ? frames16 : widened(frames16);
        const int inBytes = row.inBits / 8;
        writeFile(path("in.wav"), riff(chunk("fmt ", fmtBody(1, 2, 44100, 44100 * 2 * inBytes, 2 * inBytes,
                                                             row.inBits)) +
                                       chunk("data", data)));
        const double gain = std::pow(10.0, row.decibels / 20.0);
        std::vector<std::string> args = {"-f", "-v", "-g", std::to_string(row.decibels) + "dB",
                                         "--bits=" + std::to_string(row.outBits)};
        if (row.classic)
            args.insert(args.end(), {"--filter=classic", "--dither=truncate"});
        args.insert(args.end(), {path("in.wav"), path("out.wav")});
        RunResult r = runTool(args);
        ASSERT_EQ(r.status, 0) << r.err;
        const SampleWord word =
            sampleWord(inBytes, row.outBits / 8, row.classic ? Rounding::truncate : Rounding::dither);
        ModelResult model = row.classic ? plainPass(ClassicFilter{designDefParameters(44100)}, data, gain, word)
                                        : precisePass(data, 44100, gain, word);
        ASSERT_GT(model.clipped, 0u);
        EXPECT_EQ(r.err, "toralune: " + path("in.wav") + ": " + std::to_string(model.clipped) + " samples clipped\n");
        char gainText[32];
        std::snprintf(gainText, sizeof gainText, "%+.2f dB", double(row.decibels));
        EXPECT_NE(r.out.find(" -> " + path("out.wav") + ": 44100 S/sec, gain " + gainText + ", peak 0.00 dBFS\n"),
                  std::string::npos)
            << r.out;
        std::string out = readFile(path("out.wav"));
        ASSERT_GE(out.size(), model.frames.size());
        EXPECT_BYTES_EQ(out.substr(out.size() - model.frames.size()), model.frames);
    }
    // The steady overload clips every left sample and no right one.
    EXPECT_EQ(precisePass(frameBytes(constantFrames(1000, 20000, 100)), 44100, std::pow(10.0, 6.0 / 20)).clipped,
              1000u);
}

// What a job says comes in the order it arises, each line as worded once:
// a warning of one file before the refusal of the next, and the refusal of
// a destination that is the source itself (here through a link).
TEST_F(NewForm, AJobsWordsComeInTheOrderTheyArise) {
    const std::string whole = canonicalWave(noiseFrames(4000, 9000));
    writeFile(path("in.wav"), whole);
    writeFile(path("cut.wav"), whole.substr(0, 44 + 1000 * 4 + 2));
    fs::create_symlink("in.wav", path("link.wav"));
    const std::string cutWarning =
        "toralune: " + path("cut.wav") + ": warning: the file ends inside its data chunk (after 1000 of its 4000 frames)\n";
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    const Case cases[] = {
        {"the source as its own destination", {"-f", "--emphasis=all", path("in.wav"), path("link.wav")}, 1,
         "toralune: " + path("in.wav") + ": is the same file as " + path("link.wav") + "\n"},
        {"a warning, then a refusal, one file at a time",
         {"-j1", "--emphasis=all", "-t", path("taken"), path("cut.wav"), path("in.wav")}, 1,
         cutWarning + "toralune: " + path("taken/in.wav") + ": exists (use -f to replace it)\n"
                      "1 converted, 1 failed\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(path("taken"));
        fs::create_directory(path("taken"));
        writeFile(path("taken/in.wav"), "kept");
        RunResult r = runTool(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(readFile(path("taken/in.wav")), "kept");
        EXPECT_EQ(readFile(path("in.wav")), whole);
    }
}

} // namespace
