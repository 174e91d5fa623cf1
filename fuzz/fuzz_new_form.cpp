// libFuzzer target: the new form as a user runs it. The input (see
// new_form_input.h) becomes a fresh folder holding IN/sheet.cue, IN/a.wav
// and IN/b.flac, and the real entry point runs on them with options the
// first bytes choose: a sheet into -t OUT, files into -t OUT, SOURCE DEST
// to .wav or .flac, a sheet to a sheet, -r over IN; --emphasis, --bits,
// gain modes, --dry-run, the classic filter, dither, -j, -v, and
// destinations that exist already, with or without -f. It checks what holds
// for any input:
// - the exit status is 0 or 1 (the options are always valid), and no file
//   descriptor is left open (the runs share one process);
// - nothing in IN changes, and nothing appears beside IN and OUT;
// - OUT holds only the run's destinations, and no temporary file;
// - a dry run writes nothing; without -f an existing destination is kept;
// - on exit 0 every destination that must be written exists, and a FLAC one
//   decodes (with its MD5), unless it comes from a FLAC file that does not.
#include <FLAC/stream_decoder.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

#include "cli/cli_options.h"
#include "plan/conversion_plan.h"
#include "plan/cue_sheet.h"
#include "cli/new_form.h"
#include "new_form_input.h"

namespace fs = std::filesystem;

namespace {

// Standard error as it was before libFuzzer closed it (-close_fd_mask=2
// keeps the tool's messages out of the logs, and this target's with them).
int report = STDERR_FILENO;

std::string base;  // this process's folder; each input gets one below it

void removeBase() {
    std::error_code ec;
    fs::remove_all(base, ec);
}

[[noreturn]] void fail(const std::string& what) {
    std::string line = "fuzz_new_form: " + what + "\n";
    (void)!write(report, line.data(), line.size());
    removeBase();  // the input is the finding: the files are made again from it
    std::abort();
}

void writeFile(const fs::path& path, const std::string& bytes) {
    std::ofstream f(path, std::ios::binary);
    f.write(bytes.data(), std::streamsize(bytes.size()));
    if (!f)
        fail("can't write " + path.string());
}

std::string readFile(const fs::path& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// Every entry below a folder, with its bytes (empty for a folder).
std::map<std::string, std::string> snapshot(const fs::path& dir) {
    std::map<std::string, std::string> entries;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        std::string name = fs::relative(e.path(), dir).string();
        entries[name] = e.is_regular_file() ? "f" + readFile(e.path()) : e.is_directory() ? "d" : "?";
    }
    return entries;
}

struct DecodeState {
    bool failed = false;
};

FLAC__StreamDecoderWriteStatus ignoreFrames(const FLAC__StreamDecoder*, const FLAC__Frame*, const FLAC__int32* const[],
                                            void*) {
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

void noteError(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void* client) {
    static_cast<DecodeState*>(client)->failed = true;
}

// Whether libFLAC reads the file to its end without an error, its MD5
// matching where STREAMINFO has one.
bool decodesCleanly(const std::string& path) {
    FLAC__StreamDecoder* d = FLAC__stream_decoder_new();
    if (d == nullptr)
        fail("no decoder");
    FLAC__stream_decoder_set_md5_checking(d, true);
    DecodeState state;
    bool ok = FLAC__stream_decoder_init_file(d, path.c_str(), ignoreFrames, nullptr, noteError, &state) ==
                  FLAC__STREAM_DECODER_INIT_STATUS_OK &&
              FLAC__stream_decoder_process_until_end_of_stream(d) &&
              FLAC__stream_decoder_get_state(d) == FLAC__STREAM_DECODER_END_OF_STREAM;
    ok = FLAC__stream_decoder_finish(d) && ok && !state.failed;
    FLAC__stream_decoder_delete(d);
    return ok;
}

// libcue's parser keeps state from a damaged sheet into the next one read
// in the process (fuzz/findings-to-triage/libcue-state-between-sheets): a
// sheet that reads after a few tries leaves it as a fresh process has it,
// so that the plan here and the run see one state, and an input does the
// same whatever came before it.
void settleLibcue() {
    for (int i = 0; i < 4; ++i) {
        CueSheet sheet;
        sheet.text = "FILE \"a.wav\" WAVE\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n";
        if (!cueSheetOfText(sheet).failed())
            return;
    }
    fail("libcue reads no sheet any more");
}

std::size_t openDescriptors() {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
        (void)e;
        ++n;
    }
    return n;
}

struct Run {
    std::vector<std::string> args;
    bool dryRun = false;
    bool force = true;
    bool existing = false;  // destinations made before the run
};

Run chooseRun(const NewFormInput& in, const std::string& IN, const std::string& OUT) {
    const std::uint8_t a = in.options[0], b = in.options[1], c = in.options[2];
    Run r;
    std::vector<std::string>& v = r.args;
    const std::string ext = (a & 8) != 0 ? ".flac" : ".wav";
    switch (a & 7) {
    case 0: v = {"-t", OUT, IN + "/sheet.cue"}; break;
    case 1: v = {"-t", OUT, IN + "/a.wav", IN + "/b.flac"}; break;
    case 2: v = {IN + "/a.wav", OUT + "/o" + ext}; break;
    case 3: v = {IN + "/b.flac", OUT + "/o" + ext}; break;
    case 4: v = {IN + "/sheet.cue", OUT + "/new.cue"}; break;
    case 5: v = {"-r", "-t", OUT, IN}; break;
    case 6: v = {"-t", OUT, IN + "/sheet.cue", IN + "/b.flac"}; break;
    default: v = {"-r", "--target-directory=" + OUT, IN + "/"}; break;
    }
    v.push_back((a & 16) != 0 ? "-v" : "-q");
    if ((a & 32) != 0)
        v.push_back("-j1");
    switch (a >> 6) {
    case 1: v.push_back("--dither=none"); break;
    case 2: v.push_back("--dither=truncate"); break;
    case 3: v.push_back("--dither=tpdf"); break;
    }
    static const char* const EMPHASIS[] = {nullptr, "--emphasis=flagged", "--emphasis=all", "--emphasis=none"};
    if (EMPHASIS[b & 3] != nullptr)
        v.push_back(EMPHASIS[b & 3]);
    static const char* const BITS[] = {nullptr, "--bits=16", "--bits=24", nullptr};
    if (BITS[(b >> 2) & 3] != nullptr)
        v.push_back(BITS[(b >> 2) & 3]);
    switch ((b >> 4) & 3) {
    case 1: v.push_back("-n"); break;
    case 2: v.push_back("--album"); break;
    case 3: v.push_back("--gain=-3dB"); break;
    }
    if ((b & 64) != 0) {
        v.push_back("--dry-run");
        r.dryRun = true;
    }
    if ((b & 128) != 0)
        v.push_back("--filter=classic");
    r.existing = (c & 2) != 0;
    r.force = !r.existing || (c & 4) != 0;
    if (r.force)
        v.push_back("-f");
    return r;
}

int runTool(const std::vector<std::string>& args) {
    std::vector<std::string> owned = {"toralune"};
    owned.insert(owned.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& s : owned)
        argv.push_back(s.data());
    argv.push_back(nullptr);
    return runNewForm(int(owned.size()), argv.data());
}

// The plan as the tool makes it, for the destinations it may write.
Plan planOf(const std::vector<std::string>& args, Settings& settings) {
    std::vector<std::string> owned = {"toralune"};
    owned.insert(owned.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& s : owned)
        argv.push_back(s.data());
    std::string error;
    if (parseOptions(int(argv.size()), argv.data(), settings, error) != Parsed::run)
        fail("the options chosen are refused: " + error);
    return planConversions(settings);
}

std::string inside(const std::string& path, const std::string& dir) {
    return fs::relative(fs::absolute(path).lexically_normal(), fs::absolute(dir)).lexically_normal().string();
}

void checkRun(const NewFormInput& in, const fs::path& root) {
    const std::string IN = (root / "in").string(), OUT = (root / "out").string();
    const Run run = chooseRun(in, IN, OUT);
    Settings settings;
    settleLibcue();
    const Plan plan = planOf(run.args, settings);
    // Every destination the plan names, as a path below OUT.
    std::set<std::string> destinations;
    std::map<std::string, std::string> sourceOf;
    auto below = [&](const std::string& d) {
        // OUT itself is not outside it (a sheet's FILE "." names it: a
        // file cannot be written there).
        std::string rel = inside(d, OUT);
        if (rel.empty() || rel == ".." || rel.rfind("../", 0) == 0)
            fail("a destination outside OUT: " + d);
        return rel;
    };
    for (const FileJob& j : plan.jobs) {
        destinations.insert(below(j.destination));
        sourceOf[below(j.destination)] = j.source;
    }
    for (const SheetJob& s : plan.sheets)
        destinations.insert(below(s.destination));
    // Where destinations nest in each other (a sheet's FILE "x" and
    // "x/y"), the first made stands.
    if (run.existing)
        for (const std::string& d : destinations) {
            std::error_code ec;
            fs::create_directories((fs::path(OUT) / d).parent_path(), ec);
            std::ofstream f(fs::path(OUT) / d, std::ios::binary);
            f << "old " << d;
        }
    const auto inBefore = snapshot(IN);
    const auto outBefore = snapshot(OUT);

    settleLibcue();
    const std::size_t fdsBefore = openDescriptors();
    const int status = runTool(run.args);
    std::fflush(stdout);
    // Run after run in one process: a descriptor kept would run them out.
    if (openDescriptors() != fdsBefore)
        fail("a file descriptor left open");

    if (status != 0 && status != 1)
        fail("exit status " + std::to_string(status));
    for (const auto& e : fs::directory_iterator(root))
        if (e.path().filename() != "in" && e.path().filename() != "out")
            fail("written beside IN and OUT: " + e.path().string());
    if (snapshot(IN) != inBefore)
        fail("IN changed");
    const auto outAfter = snapshot(OUT);
    for (const auto& [name, bytes] : outAfter) {
        if (name.find(".toralune-") != std::string::npos)
            fail("temporary file left: " + name);
        if (bytes[0] == 'f' && destinations.count(name) == 0)
            fail("OUT holds a file no destination names: " + name);
    }
    if (run.dryRun && outAfter != outBefore)
        fail("a dry run wrote into OUT");
    if (!run.force)
        for (const auto& [name, bytes] : outBefore)
            if (outAfter.count(name) == 0 || outAfter.at(name) != bytes)
                fail("an existing destination replaced without -f: " + name);
    if (status != 0 || run.dryRun)
        return;
    // Sheets' files and copies are always written; a file on its own may be
    // left alone where no flag asks for it.
    for (const FileJob& j : plan.jobs) {
        const bool mayBeLeft = !j.fromSheet && settings.emphasis != Emphasis::none &&
                               (settings.emphasis == Emphasis::flagged || readFile(j.source).rfind("fLaC", 0) == 0);
        const std::string d = below(j.destination);
        if (outAfter.count(d) == 0 && !mayBeLeft)
            fail("exit 0 without " + d);
        if (run.existing && !mayBeLeft && outAfter.count(d) != 0 && outBefore.count(d) != 0 &&
            outAfter.at(d) == outBefore.at(d))
            fail("exit 0 with " + d + " not replaced");
    }
    for (const SheetJob& s : plan.sheets)
        if (outAfter.count(below(s.destination)) == 0)
            fail("exit 0 without the sheet " + s.destination);
    for (const FileJob& j : plan.jobs) {
        const std::string d = below(j.destination);
        const std::string path = (fs::path(OUT) / d).string();
        // A FLAC source's damage may be copied as it is; anything encoded
        // from a WAVE file decodes.
        if (outAfter.count(d) != 0 && outAfter.at(d).rfind("ffLaC", 0) == 0 && !decodesCleanly(path) &&
            (readFile(j.source).rfind("fLaC", 0) != 0 || decodesCleanly(j.source)))
            fail("exit 0 with " + d + " that libFLAC cannot decode, from a source it can");
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // In memory where there is a tmpfs: each input writes a few files.
    const char* shm = "/dev/shm";
    const char* tmp = std::getenv("TMPDIR");
    std::string parent = access(shm, W_OK) == 0 ? shm : tmp != nullptr ? tmp : "/tmp";
    std::string pattern = parent + "/toralune-fuzz-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr)
        fail("can't make a folder in " + parent);
    base = pattern;
    std::atexit(removeBase);
    report = dup(STDERR_FILENO);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const NewFormInput in = splitInput(data, size);
    // The same folder each time (it is removed after each input), so that
    // the paths the tool compares and prints do not change between runs.
    const fs::path root = fs::path(base) / "run";
    fs::remove_all(root);
    fs::create_directories(root / "in");
    fs::create_directories(root / "out");
    writeFile(root / "in" / "sheet.cue", in.sheet);
    writeFile(root / "in" / "a.wav", in.wave);
    std::string flac = in.flac;
    if ((in.options[2] & 1) != 0) {
        std::string encoded = encodeFlac(in.flac, flacShape(in.options[3]), in.sheet);
        if (!encoded.empty())
            flac = encoded;
    }
    writeFile(root / "in" / "b.flac", flac);
    checkRun(in, root);
    fs::remove_all(root);
    return 0;
}
