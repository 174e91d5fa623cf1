// Where the tool writes, and what it leaves, when its surroundings are
// hostile: a dangling link as the destination, closed or full standard
// streams, a pipe closed early, hang-ups and kills, signals inherited as
// ignored, the longest names, and the classic form over a file it refuses.
// Each case runs the real binary from /bin/sh, as a user's shell runs it.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "wave_fixture.h"

namespace {

using namespace fixture;
namespace fs = std::filesystem;

std::string drainFd(int fd) {
    std::string bytes;
    char buffer[65536];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        bytes.append(buffer, std::size_t(n));
    }
    return bytes;
}

// Runs `script` with /bin/sh in `dir`, $T naming the binary. Every signal
// starts at its default and unblocked (the test process may ignore
// SIGPIPE), so that what the tool inherits is what the script says.
RunResult runShell(const std::string& dir, const std::string& script) {
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0)
        return {};
    pid_t pid = fork();
    if (pid == 0) {
        for (int s = 1; s < NSIG; ++s)
            if (s != SIGKILL && s != SIGSTOP)
                std::signal(s, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        close(out[0]);
        close(out[1]);
        close(err[0]);
        close(err[1]);
        if (chdir(dir.c_str()) != 0)
            _exit(127);
        setenv("T", TORALUNE_BINARY, 1);
        // A case that hangs ends here rather than stopping the suite.
        alarm(120);
        execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    RunResult result;
    std::thread errReader([&] { result.err = drainFd(err[0]); });
    result.out = drainFd(out[0]);
    errReader.join();
    close(out[0]);
    close(err[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
    return result;
}

// FNV-1a: a fixed digest of the bytes the classic form wrote before it
// wrote through a temporary file.
std::uint64_t digest(const std::string& bytes) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : bytes)
        h = (h ^ c) * 0x100000001b3ull;
    return h;
}

std::vector<std::string> leftovers(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.path().filename().string().find(".toralune-") != std::string::npos)
            names.push_back(e.path().string());
    return names;
}

class Safety : public TempDirTest {};

// In every case's directory: in.wav (stereo, converted without clipping),
// cut.wav (ends inside its data chunk: the new form warns on standard error
// while its temporary file is open), mono.wav (refused after its header is
// copied), text.wav (no RIFF at all), precious.wav (a file that must
// survive), e.wav (the example the README shows), tiny.wav.
void writeFixtures(const std::string& d) {
    const std::string wave = canonicalWave(noiseFrames(20000, 9000));
    writeFile(d + "/in.wav", wave);
    writeFile(d + "/cut.wav", wave.substr(0, 44 + 40000));
    const std::string frames = frameBytes(noiseFrames(500, 9000));
    writeFile(d + "/mono.wav", riff(chunk("fmt ", fmtBody(1, 1, 44100, 88200, 2, 16)) + chunk("data", frames)));
    writeFile(d + "/text.wav", "precious");
    writeFile(d + "/precious.wav", "precious bytes\n");
    writeFile(d + "/tiny.wav", canonicalWave(noiseFrames(10, 9000)));
    fs::copy_file(std::string(TORALUNE_SOURCE_DIR) + "/examples/emphasised.wav", d + "/e.wav");
}

// The destination bytes of a run with its streams as usual.
struct References {
    std::string newForm;   // -q in.wav
    std::string cut;       // -q cut.wav
    std::string classic;   // in.wav, gain 1.0
};

References referencesIn(const std::string& d) {
    References r;
    runTool({"-q", d + "/in.wav", d + "/ref-new.wav"});
    runTool({"-q", d + "/cut.wav", d + "/ref-cut.wav"});
    runTool({d + "/in.wav", d + "/ref-classic.wav"});
    r.newForm = readFile(d + "/ref-new.wav");
    r.cut = readFile(d + "/ref-cut.wav");
    r.classic = readFile(d + "/ref-classic.wav");
    return r;
}

std::string classicReport(const std::string& destination) {
    return BANNER + "gain:1.0, type: 1, 2 ch, 44100 S/sec, 176400 byte/sec, 4 byte/sample, 16 bps\n" +
           "data size = 80000( 20000 sample, 0 second.)\n" +
           "DEF parameter : a0=0.431230, a1=-0.056287, b1=0.625058\n" + "file[" + destination + "] max:(";
}

// A source whose temporary file exists until the script lets it go: the
// FIFO f.wav, held open on descriptor 3 once the tool opens it; the wait
// ends when the tool's temporary file for DEST is there.
const std::string HOLD_FIFO = "exec 3>f.wav\n";
std::string waitForTemp(const std::string& dir, const std::string& name) {
    return "i=0; until ls -a " + dir + " | grep -q '^\\." + name + "\\.toralune-' || [ $i -gt 2000 ]; do sleep 0.01; i=$((i+1)); done\n";
}

// A pipe whose reader has gone, on descriptor 5: every write there fails.
const std::string BROKEN_PIPE_ON_5 = "mkfifo e; (exec 4<e) & exec 5>e; wait; rm e\n";

TEST_F(Safety, HostileSurroundingsNeitherLoseNorLeaveFiles) {
    const std::string long250(246, 'n');
    // 255 bytes with two-byte characters, so that the temporary name's cut
    // falls inside one and must step back.
    std::string long255 = "x";
    for (int i = 0; i < 124; ++i)
        long255 += "\xc3\xa9";
    long255 += "yz.wav";
    struct Expect {
        std::string path;
        std::optional<std::string> bytes;  // nullopt: must not exist
    };
    struct Case {
        std::string name;
        std::string script;
        int status;
        std::string errHas;  // what standard error holds (the shell's word for a signal); "" for nothing
        std::optional<std::string> out;     // standard output exactly, where given
        std::vector<Expect> files;
        std::vector<std::string> links;     // still symbolic links
    };
    // Placeholders in expected bytes, filled from the references.
    const std::string NEW = "\x01new", CUT = "\x01cut", CLASSIC = "\x01classic", OLD = "precious bytes\n";
    const Case cases[] = {
        // A dangling link as DEST is refused whatever the form, before
        // anything is written through it, so that no stub appears where it
        // points.
        {"dangling link as DEST", "ln -s gone.wav d.wav; $T -q in.wav d.wav", 1,
         "toralune: d.wav: not writing through dangling symlink\n", "", {{"gone.wav", std::nullopt}}, {"d.wav"}},
        {"dangling link as DEST with -f", "ln -s gone.wav d.wav; $T -q -f in.wav d.wav", 1,
         "toralune: d.wav: not writing through dangling symlink\n", "", {{"gone.wav", std::nullopt}}, {"d.wav"}},
        {"dangling link as DEST, a source refused", "ln -s gone.wav d.wav; $T -q mono.wav d.wav", 1,
         "toralune: d.wav: not writing through dangling symlink\n", "", {{"gone.wav", std::nullopt}}, {"d.wav"}},
        {"dangling link in DIR", "mkdir out; ln -s ../gone.wav out/in.wav; $T -q -t out in.wav", 1,
         "toralune: out/in.wav: not writing through dangling symlink\n", "", {{"gone.wav", std::nullopt}},
         {"out/in.wav"}},
        {"dangling link as the classic form's destination", "ln -s gone.wav d.wav; $T in.wav d.wav", 1, "",
         BANNER + "can't create output file d.wav.\n", {{"gone.wav", std::nullopt}}, {"d.wav"}},
        // Closed standard streams: no file takes their descriptors, and
        // what was for standard output is a write error.
        {"standard output and error closed", "$T -f cut.wav k.wav >&- 2>&-", 0, "", "", {{"k.wav", CUT}}, {}},
        {"standard output closed, -v", "$T -v in.wav out.wav >&-", 1, "toralune: write error: Bad file descriptor\n",
         "", {{"out.wav", NEW}}, {}},
        {"standard output closed as DEST", "$T -q in.wav in.flac && $T -- in.flac - >&-", 1,
         "toralune: /dev/stdout: can't create: Bad file descriptor\n", "", {}, {}},
        {"standard output closed, classic form", "$T in.wav out.wav >&-", 1,
         "toralune: write error: Bad file descriptor\n", "", {{"out.wav", CLASSIC}}, {}},
        {"standard output closed as the classic form's destination", "$T in.wav /dev/stdout >&-", 1,
         "toralune: write error: Bad file descriptor\n", "", {}, {}},
        {"standard input closed as SOURCE", "$T -q -- - out.wav <&-", 1,
         "toralune: /dev/stdin: can't open: Bad file descriptor\n", "", {{"out.wav", std::nullopt}}, {}},
        {"standard input closed as the classic form's source", "$T /dev/stdin out.wav <&-", 1, "",
         BANNER + "can't create input file /dev/stdin.\n", {{"out.wav", std::nullopt}}, {}},
        // Output lost to a full device is a failure.
        {"--help into /dev/full", "$T --help >/dev/full", 1, "toralune: write error", "", {}, {}},
        {"-v into /dev/full", "$T -v in.wav out.wav >/dev/full", 1,
         "toralune: write error: No space left on device\n", "", {{"out.wav", NEW}}, {}},
        {"--dry-run into /dev/full", "$T --dry-run in.wav out.wav >/dev/full", 1,
         "toralune: write error: No space left on device\n", "", {{"out.wav", std::nullopt}}, {}},
        {"--dry-run into a closed standard output", "$T --dry-run in.wav out.wav >&-", 1,
         "toralune: write error: Bad file descriptor\n", "", {{"out.wav", std::nullopt}}, {}},
        {"the classic form's report into /dev/full", "$T in.wav out.wav >/dev/full", 1,
         "toralune: write error: No space left on device\n", "", {{"out.wav", CLASSIC}}, {}},
        // A closed pipe ends the run as SIGPIPE does (141), its temporary
        // files gone first.
        {"standard error a pipe without reader", BROKEN_PIPE_ON_5 + "mkdir out; $T -t out cut.wav 2>&5", 141, "", "",
         {{"out/cut.wav", std::nullopt}}, {}},
        {"-v into | head -c 10 while a file is written",
         "mkdir out; mkfifo f.wav\n"
         "i=0; while [ $i -lt 200 ]; do cp tiny.wav \"$(printf '%0200d' $i).wav\"; i=$((i+1)); done\n"
         "{ $T -v -j 2 -t out f.wav [0-9]*.wav; echo $? > status; } | { " +
             waitForTemp("out", "f.wav") + " head -c 10 >/dev/null; } &\n" + HOLD_FIFO + "wait; exit $(cat status)",
         141, "", "", {{"out/f.wav", std::nullopt}}, {}},
        {"SIGPIPE ignored: a closed pipe is a write error",
         BROKEN_PIPE_ON_5 + "trap '' PIPE; $T -v in.wav out.wav >&5", 1,
         "toralune: write error: Broken pipe\n", "", {{"out.wav", NEW}}, {}},
        // Hang-ups and kills while a file is written. The shell's own word
        // on the job's end ("Hangup") comes only if it sees the end before
        // `wait`, so it is not asked for: the status says the signal.
        {"SIGHUP", "mkdir out; mkfifo f.wav; $T -q f.wav out/x.wav & pid=$!\n" + HOLD_FIFO + waitForTemp("out", "x.wav") +
                       "kill -HUP $pid; wait $pid 2>/dev/null",
         129, "", "", {{"out/x.wav", std::nullopt}}, {}},
        {"SIGHUP, classic form", "mkfifo f.wav; $T f.wav precious.wav & pid=$!\n" + HOLD_FIFO +
                                     waitForTemp(".", "precious.wav") + "kill -HUP $pid; wait $pid 2>/dev/null",
         129, "", std::nullopt, {{"precious.wav", OLD}}, {}},
        {"SIGTERM, classic form", "mkfifo f.wav; $T f.wav precious.wav & pid=$!\n" + HOLD_FIFO +
                                      waitForTemp(".", "precious.wav") + "kill -TERM $pid; wait $pid 2>/dev/null",
         143, "", std::nullopt, {{"precious.wav", OLD}}, {}},
        // A signal handled on one thread while another has just made its
        // temporary file, before it is on the cleanup list: the handler
        // waits for it, and it goes too.
        {"SIGTERM between a temporary file's creation and its recording",
         "mkdir out; LD_PRELOAD=" + std::string(TORALUNE_IO_SHIM) +
             " ASAN_OPTIONS=$ASAN_OPTIONS:verify_asan_link_order=0 TORALUNE_SHIM_SIGNAL_IN_MKSTEMP=15 "
             "$T -q -j1 -t out in.wav cut.wav",
         143, "Terminated\n", "", {{"out/in.wav", std::nullopt}, {"out/cut.wav", std::nullopt}}, {}},
        // Signals ignored when the run starts stay ignored: the run goes on
        // to its end (here a source that ends in its header, refused).
        {"SIGINT ignored (a background job)", "mkfifo f.wav; trap '' INT; $T -q f.wav x.wav & pid=$!\n" + HOLD_FIFO +
                                                  waitForTemp(".", "x.wav") + "kill -INT $pid; head -c 30 in.wav >&3; exec 3>&-; wait $pid",
         1, "toralune: f.wav: ", "", {{"x.wav", std::nullopt}}, {}},
        {"SIGTERM ignored", "mkfifo f.wav; trap '' TERM; $T -q f.wav x.wav & pid=$!\n" + HOLD_FIFO +
                                waitForTemp(".", "x.wav") + "kill -TERM $pid; head -c 30 in.wav >&3; exec 3>&-; wait $pid",
         1, "toralune: f.wav: ", "", {{"x.wav", std::nullopt}}, {}},
        // The longest names: the temporary name is cut to fit.
        {"a 250-byte name", "$T -q in.wav " + long250 + ".wav", 0, "", "", {{long250 + ".wav", NEW}}, {}},
        {"a 255-byte name of two-byte characters", "$T -q in.wav " + long255, 0, "", "", {{long255, NEW}}, {}},
        {"a 250-byte name, classic form", "$T in.wav " + long250 + ".wav > report", 0, "", "",
         {{long250 + ".wav", CLASSIC}}, {}},
        // The classic form over a destination it refuses to write: left as
        // it was, or not created, its report unchanged.
        {"classic form, a source that is no RIFF, over a file", "$T text.wav precious.wav", 1, "",
         BANNER + "gain:1.0, tag 63657270 is not RIFF.\n", {{"precious.wav", OLD}}, {}},
        {"classic form, a mono source, no destination yet", "$T mono.wav new.wav", 1, "",
         BANNER + "gain:1.0, type: 1, 1 ch, 44100 S/sec, 88200 byte/sec, 2 byte/sample, 16 bps\nnot STEREO file.\n",
         {{"new.wav", std::nullopt}}, {}},
        {"classic form, a mono source, through a link to a file", "ln -s precious.wav link.wav; $T mono.wav link.wav", 1,
         "", BANNER + "gain:1.0, type: 1, 1 ch, 44100 S/sec, 88200 byte/sec, 2 byte/sample, 16 bps\nnot STEREO file.\n",
         {{"precious.wav", OLD}}, {"link.wav"}},
        {"classic form past a file size limit", "ulimit -f 10; $T in.wav precious.wav", 1, "",
         BANNER + "gain:1.0, type: 1, 2 ch, 44100 S/sec, 176400 byte/sec, 4 byte/sample, 16 bps\n"
                  "data size = 80000( 20000 sample, 0 second.)\n"
                  "DEF parameter : a0=0.431230, a1=-0.056287, b1=0.625058\n"
                  "can't write output file precious.wav.\n",
         {{"precious.wav", OLD}}, {}},
        // A successful run replaces the file as the new form does: its mode
        // kept, its other hard links keeping the old bytes; through a link,
        // the file it names is replaced and the link kept.
        {"classic form over a file with another hard link",
         "chmod 640 precious.wav; ln precious.wav other.wav; $T in.wav precious.wav > report; "
         "[ \"$(stat -c %a precious.wav)\" = 640 ]",
         0, "", "", {{"precious.wav", CLASSIC}, {"other.wav", OLD}}, {}},
        {"classic form through a link to a file", "ln -s precious.wav link.wav; $T in.wav link.wav > report", 0, "", "",
         {{"precious.wav", CLASSIC}}, {"link.wav"}},
        {"classic form into a pipe, written directly", "$T in.wav /dev/stdout | cat > piped.wav", 0,
         classicReport("/dev/stdout"), "", {{"piped.wav", CLASSIC}}, {}},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string d = path("case" + std::to_string(index++));
        fs::create_directory(d);
        writeFixtures(d);
        const References ref = referencesIn(d);
        ASSERT_FALSE(ref.newForm.empty());
        ASSERT_FALSE(ref.classic.empty());
        RunResult r = runShell(d, c.script);
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.errHas.empty()) {
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_NE(r.err.find(c.errHas), std::string::npos) << r.err;
        }
        if (c.out) {
            EXPECT_EQ(r.out, *c.out);
        }
        for (const Expect& e : c.files) {
            SCOPED_TRACE(e.path);
            if (!e.bytes) {
                EXPECT_FALSE(fs::exists(fs::symlink_status(d + "/" + e.path)));
                continue;
            }
            const std::string expected =
                *e.bytes == NEW ? ref.newForm : *e.bytes == CUT ? ref.cut : *e.bytes == CLASSIC ? ref.classic : *e.bytes;
            EXPECT_BYTES_EQ(readFile(d + "/" + e.path), expected);
        }
        for (const std::string& l : c.links)
            EXPECT_TRUE(fs::is_symlink(d + "/" + l)) << l;
        EXPECT_EQ(leftovers(d), std::vector<std::string>{});
    }
}

// The classic form writes what it always wrote and reports it in the same
// words: the example of the README, in both gain modes, against the digest
// of what it wrote before it went through a temporary file.
TEST_F(Safety, ClassicFormWritesAndReportsAsItAlwaysDid) {
    writeFixtures(dir);
    struct Case {
        std::string gain;
        std::string report;
        std::uint64_t digest;
    };
    const Case cases[] = {
        {"A",
         BANNER + "Auto(30000), type: 1, 2 ch, 44100 S/sec, 176400 byte/sec, 4 byte/sample, 16 bps\n"
                  "data size = 529200( 132300 sample, 3 second.)\n"
                  "DEF parameter : a0=0.431230, a1=-0.056287, b1=0.625058\n"
                  "file[e.wav] max:(9845.0,9948.5)gain:3.0\n"
                  "file[out.wav] max:(29688,30000)\n",
         0x17fa3a5c6a458d3bull},
        {"1.0",
         BANNER + "gain:1.0, type: 1, 2 ch, 44100 S/sec, 176400 byte/sec, 4 byte/sample, 16 bps\n"
                  "data size = 529200( 132300 sample, 3 second.)\n"
                  "DEF parameter : a0=0.431230, a1=-0.056287, b1=0.625058\n"
                  "file[out.wav] max:(9845,9948)\n",
         0xc8df396366f53cf0ull},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.gain);
        for (bool existing : {false, true}) {
            if (existing)
                writeFile(path("out.wav"), std::string(600000, 'Z'));
            else
                fs::remove(path("out.wav"));
            RunResult r = runShell(dir, "$T e.wav out.wav " + c.gain);
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.out, c.report);
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(digest(readFile(path("out.wav"))), c.digest);
            EXPECT_EQ(leftovers(dir), std::vector<std::string>{});
        }
    }
}

} // namespace
