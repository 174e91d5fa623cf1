#include "cli/cli_options.h"

#include "format/flac_file.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <strings.h>
#include <sys/stat.h>
#include <utility>

namespace {

bool isNumber(const char* a) {
    char* end = nullptr;
    std::strtod(a, &end);
    return end != a && *end == '\0';
}

bool isOption(const char* a) {
    if (a[0] != '-')
        return false;
    if (a[1] == '-')
        return true;
    return std::isalpha(static_cast<unsigned char>(a[1])) != 0 && !isNumber(a);
}

bool parseJobs(const std::string& text, unsigned& jobs) {
    char* end = nullptr;
    long n = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || n < 1 || n > long(MOST_JOBS))
        return false;
    jobs = unsigned(n);
    return true;
}

} // namespace

bool usesNewForm(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (isOption(argv[i]))
            return true;
    return false;
}

bool parseDecibels(const std::string& text, double& db) {
    const char* begin = text.c_str();
    char* end = nullptr;
    double value = std::strtod(begin, &end);
    if (end == begin || !std::isfinite(value) || std::isspace(static_cast<unsigned char>(begin[0])))
        return false;
    while (*end == ' ')
        ++end;
    if (*end != '\0' && strcasecmp(end, "dB") != 0 && strcasecmp(end, "dBFS") != 0)
        return false;
    db = value;
    return true;
}


namespace {

enum OptionId : int {
    // Long options without a short one take values above any character.
    OPT_EMPHASIS = 256,
    OPT_FILTER,
    OPT_BITS,
    OPT_DITHER,
    OPT_ALBUM,
    OPT_DRY_RUN,
    OPT_COPY_OTHERS,
    OPT_LOUDNESS_TAGS,
};

struct OptionRow {
    int id;                  // the short option's letter, or an OptionId
    const char* longName;
    int argument;            // no_argument, required_argument, optional_argument
    const char* valueName;   // as --help shows it: "DIR", "flagged|all|none"
    const char* help;        // --help's text, lines split by '\n'
};

// The one list of the new form's options: getopt_long's tables and --help
// are made from it, and a test holds the manual's OPTIONS to it.
const OptionRow OPTIONS[] = {
    {'t', "target-directory", required_argument, "DIR",
     "write each SOURCE into DIR under its own name;\n"
     "DIR is created when missing, parents included"},
    {'r', "recursive", no_argument, nullptr,
     "convert the WAVE and FLAC files (*.wav, *.wave,\n"
     "*.flac) of directory sources, mirroring their tree\n"
     "under DIR; files a cue sheet there names go with\n"
     "the sheet; a file nothing says is emphasised is\n"
     "left alone"},
    {OPT_COPY_OTHERS, "copy-others", no_argument, nullptr,
     "with -r, also copy the walked folders' other\n"
     "files (cover art, logs, playlists) byte for byte\n"
     "into the mirror, through the same safe write"},
    {OPT_EMPHASIS, "emphasis", required_argument, "flagged|all|none",
     "flagged: only what the evidence flags (a cue\n"
     "sheet, CUESHEET block or comment, an emphasis\n"
     "tag); all: every track; none: copy, flags\n"
     "untouched (default: flagged, and a file with no\n"
     "evidence converted when named, not when -r\n"
     "finds it)"},
    {OPT_FILTER, "filter", required_argument, "precise|classic",
     "precise (default): within 0.001 dB of the\n"
     "analogue 50/15 us network from 20 Hz to 20 kHz;\n"
     "classic: the classic form's first-order filter"},
    {OPT_BITS, "bits", required_argument, "16|24", "the output word (default: the source's)"},
    {OPT_DITHER, "dither", required_argument, "tpdf|none|truncate",
     "tpdf (default): round to nearest with triangular\n"
     "dither of +-1 step; none: round to nearest;\n"
     "truncate: toward zero, as the classic form does"},
    {OPT_LOUDNESS_TAGS, "loudness-tags", required_argument, "update|keep|remove|add",
     "ReplayGain and R128 tags of a converted file:\n"
     "update (default): those present recomputed from\n"
     "the frames written; keep: left stale, with a\n"
     "warning; remove: taken out; add: also written\n"
     "where there were none"},
    {'g', "gain", required_argument, "DB", "fixed gain in decibels (-3, -3dB, +1.5); default 0"},
    {'n', "normalize", optional_argument, "DBFS",
     "bring each file's louder filtered peak to DBFS\n"
     "(default -1.0; the classic form's 30000 is -0.77);\n"
     "the value is optional, so it is attached:\n"
     "-n-0.5 or --normalize=-0.5 (\"-n -0.5\" is -n and\n"
     "an option -0.5)"},
    {OPT_ALBUM, "album", no_argument, nullptr,
     "one gain for all sources, from the loudest peak\n"
     "among them, so that relative levels are kept\n"
     "(normalizes to DBFS as -n does)"},
    {'f', "force", no_argument, nullptr, "replace existing destinations"},
    {'j', "jobs", required_argument, "N",
     "files converted at once (default 8, measured\n"
     "fastest on a folder of 30 s files; the files at\n"
     "once share the cores, each file's blocks running\n"
     "on its share)"},
    {OPT_DRY_RUN, "dry-run", no_argument, nullptr,
     "read and measure every source, print what would\n"
     "be done (and each track with its flag), write\n"
     "nothing and create no directory"},
    {'q', "quiet", no_argument, nullptr, "no warnings and no summary; errors still shown"},
    {'v', "verbose", no_argument, nullptr,
     "a report line per file on standard output (on\n"
     "standard error when DEST is standard output),\n"
     "naming a sheet's tracks converted and copied"},
    {'h', "help", no_argument, nullptr, "this help"},
    {'V', "version", no_argument, nullptr, "the version"},
};

constexpr std::size_t HELP_COLUMN = 30;

std::string optionLabel(const OptionRow& o) {
    std::string label = "  ";
    label += o.id < 256 ? std::string("-") + char(o.id) + ", " : "    ";
    label += std::string("--") + o.longName;
    if (o.argument == required_argument)
        label += std::string("=") + o.valueName;
    else if (o.argument == optional_argument)
        label += std::string("[=") + o.valueName + "]";
    return label;
}

// "--norm" for "--normalize=x": the name as given, without its value.
std::string givenName(const char* argument) {
    std::string a = argument;
    return a.substr(0, a.find('='));
}

bool ambiguousPrefix(const std::string& given) {
    if (given.compare(0, 2, "--") != 0)
        return false;
    std::string prefix = given.substr(2);
    int matches = 0;
    for (const OptionRow& o : OPTIONS) {
        if (prefix == o.longName)
            return false;
        if (std::strncmp(o.longName, prefix.c_str(), prefix.size()) == 0)
            ++matches;
    }
    return matches > 1;
}

const OptionRow* rowOf(int id) {
    for (const OptionRow& o : OPTIONS)
        if (o.id == id)
            return &o;
    return nullptr;
}

std::string nameOf(int id) {
    const OptionRow* o = rowOf(id);
    return o == nullptr ? "?" : std::string("--") + o->longName;
}

// The letters that name extensions of formats this tool does not write: a
// destination named so would hold WAVE bytes under a false name.
bool namesUnwrittenFormat(const std::string& path, std::string& extension) {
    std::size_t slash = path.rfind('/');
    std::size_t dot = path.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return false;
    extension = path.substr(dot);
    for (const char* e : {".mp3", ".ogg", ".oga", ".opus", ".m4a", ".aac", ".aiff", ".aif", ".aifc", ".wv", ".ape",
                          ".wma", ".mka"})
        if (strcasecmp(extension.c_str(), e) == 0)
            return true;
    return false;
}

bool namesAudioFile(const std::string& path) {
    std::size_t slash = path.rfind('/');
    std::size_t dot = path.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return false;
    for (const char* e : {".wav", ".wave", ".flac", ".cue", ".rf64", ".bw64"})
        if (strcasecmp(path.c_str() + dot, e) == 0)
            return true;
    return false;
}

bool isExistingDirectory(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

namespace {

// getopt_long's tables, made from OPTIONS.
struct GetoptTables {
    std::vector<option> longOptions;
    std::string shortOptions = ":";  // a missing value returns ':', reported here
};

GetoptTables getoptTables() {
    GetoptTables t;
    for (const OptionRow& o : OPTIONS) {
        t.longOptions.push_back({o.longName, o.argument, nullptr, o.id});
        if (o.id < 256) {
            t.shortOptions += char(o.id);
            t.shortOptions += o.argument == required_argument ? ":" : o.argument == optional_argument ? "::" : "";
        }
    }
    t.longOptions.push_back({nullptr, 0, nullptr, 0});
    return t;
}

// The usage error for what getopt_long returned as ':' or '?', worded as
// GNU tools word it.
std::string getoptError(int c, char** argv) {
    const char* given = argv[optind - 1];
    if (c == ':')
        return "option '" + (given[1] == '-' ? givenName(given) : std::string("-") + char(optopt)) +
               "' requires an argument";
    if (given[0] == '-' && given[1] == '-') {
        std::string name = givenName(given);
        if (optopt != 0)
            return "option '" + name + "' doesn't allow an argument";
        if (ambiguousPrefix(name))
            return "option '" + name + "' is ambiguous";
        return "unrecognized option '" + name + "'";
    }
    return std::string("invalid option -- '") + char(optopt) + "'";
}

// What the options asked for that is settled once all are read.
struct Given {
    bool gain = false, normalize = false, album = false;
    bool help = false, version = false;
};

// An option without a value; false for one that takes a value.
bool takeFlag(int c, Settings& s, Given& given) {
    switch (c) {
    case 'h':
        given.help = true;
        break;
    case 'V':
        given.version = true;
        break;
    case 'r':
        s.recursive = true;
        break;
    case 'f':
        s.force = true;
        break;
    case 'q':
        s.quiet = true;
        break;
    case 'v':
        s.verbose = true;
        break;
    case OPT_DRY_RUN:
        s.dryRun = true;
        break;
    case OPT_ALBUM:
        given.album = true;
        break;
    case OPT_COPY_OTHERS:
        s.copyOthers = true;
        break;
    default:
        return false;
    }
    return true;
}

// A value that names one of `choices` into `into`; false, with `error`
// listing them, for any other.
template <class T, std::size_t N>
bool takeChoice(const char* what, const std::string& value, const std::pair<const char*, T> (&choices)[N], T& into,
                std::string& error) {
    for (const auto& [name, choice] : choices)
        if (value == name) {
            into = choice;
            return true;
        }
    error = std::string(what) + " '" + value + "' is not ";
    for (std::size_t i = 0; i < N; ++i)
        error += (i == 0 ? "'" : i + 1 == N ? " or '" : ", '") + std::string(choices[i].first) + "'";
    return false;
}

constexpr std::pair<const char*, FilterKind> FILTERS[] = {{"precise", FilterKind::precise},
                                                          {"classic", FilterKind::classic}};
constexpr std::pair<const char*, Rounding> DITHERS[] = {
    {"tpdf", Rounding::dither}, {"none", Rounding::nearest}, {"truncate", Rounding::truncate}};
constexpr std::pair<const char*, LoudnessTags> LOUDNESS_TAGS[] = {{"update", LoudnessTags::update},
                                                                  {"keep", LoudnessTags::keep},
                                                                  {"remove", LoudnessTags::remove},
                                                                  {"add", LoudnessTags::add}};
constexpr std::pair<const char*, Emphasis> EMPHASES[] = {
    {"flagged", Emphasis::flagged}, {"all", Emphasis::all}, {"none", Emphasis::none}};

// One option and its value into `s`; false, with `error`, for a value it
// does not take.
bool takeOption(int c, const std::string& value, bool hasValue, Settings& s, Given& given, std::string& error) {
    if (takeFlag(c, s, given))
        return true;
    switch (c) {
    case 't':
        if (value.empty()) {
            error = "the target directory is empty";
            return false;
        }
        s.targetDirectory = value;
        break;
    case 'g':
        if (!parseDecibels(value, s.gainDb)) {
            error = "gain '" + value + "' is not a number of decibels (e.g. -3 or -3dB)";
            return false;
        }
        given.gain = true;
        break;
    case 'n':
        if (hasValue && !parseDecibels(value, s.targetDbfs)) {
            error = "normalize target '" + value + "' is not a level in dBFS (e.g. -n-1 or --normalize=-1)";
            return false;
        }
        if (s.targetDbfs > 0.0) {
            error = "normalize target '" + value + "' is above full scale";
            return false;
        }
        given.normalize = true;
        break;
    case OPT_FILTER:
        return takeChoice("filter", value, FILTERS, s.filter, error);
    case OPT_BITS:
        if (value != "16" && value != "24") {
            error = "bits '" + value + "' is not 16 or 24";
            return false;
        }
        s.bits = std::atoi(value.c_str());
        break;
    case OPT_DITHER:
        return takeChoice("dither", value, DITHERS, s.rounding, error);
    case OPT_LOUDNESS_TAGS:
        return takeChoice("loudness-tags", value, LOUDNESS_TAGS, s.loudnessTags, error);
    case OPT_EMPHASIS:
        return takeChoice("emphasis", value, EMPHASES, s.emphasis, error);
    case 'j':
        if (!parseJobs(value, s.jobs)) {
            error = "jobs '" + value + "' is not a number from 1 to " + std::to_string(MOST_JOBS);
            return false;
        }
        break;
    default:
        error = "unhandled option " + nameOf(c);
        return false;
    }
    return true;
}

// What the options say together; false, with `error`, where they clash.
bool settleOptions(Settings& s, const Given& given, std::string& error) {
    if (s.copyOthers && !s.recursive) {
        error = "--copy-others copies what -r walks: give -r";
        return false;
    }
    if (given.gain && (given.normalize || given.album)) {
        error = "--gain and --normalize/--album exclude each other";
        return false;
    }
    s.gainMode = given.album ? GainMode::album : given.normalize ? GainMode::normalize : GainMode::fixed;
    if (s.operands.empty()) {
        error = "no source given";
        return false;
    }
    return true;
}

// As cp: without -t, the last of several operands, an existing directory,
// or a name ending in '/' is the directory the sources go into; with -r,
// so is the last operand after a directory source.
bool takeTargetOperand(Settings& s, std::string& error) {
    if (!s.targetDirectory.empty() || s.operands.size() < 2)
        return true;
    const std::string& last = s.operands.back();
    if (s.operands.size() > 2 || last.back() == '/' || isExistingDirectory(last) ||
        (s.recursive && isExistingDirectory(s.operands[0]))) {
        // "a.wav b.wav c.wav" with c.wav missing is a slip, not a
        // directory to make under the name of a file.
        std::string extension;
        struct stat st {};
        if (last.back() != '/' && stat(last.c_str(), &st) != 0 &&
            (namesUnwrittenFormat(last, extension) || namesAudioFile(last))) {
            error = "target '" + last + "' is not a directory (a DIR ending in / is created)";
            return false;
        }
        s.targetDirectory = last;
        s.operands.pop_back();
    }
    return true;
}

// SOURCE DEST: a file source, and a destination in a format written.
bool checkSourceDest(const Settings& s, std::string& error) {
    if (!s.targetDirectory.empty())
        return true;
    if (!s.recursive && isExistingDirectory(s.operands[0])) {
        error = s.operands[0] + ": is a directory (use -r, with a DIR to mirror it into)";
        return false;
    }
    if (s.operands.size() < 2) {
        error = "no destination given (SOURCE DEST, SOURCE... DIR, or -t DIR SOURCE...)";
        return false;
    }
    std::string extension;
    if (namesUnwrittenFormat(s.operands[1], extension)) {
        error = s.operands[1] + ": toralune writes WAVE (.wav) and FLAC (.flac), not " + extension;
        return false;
    }
    return true;
}

} // namespace

Parsed parseOptions(int argc, char** argv, Settings& s, std::string& error) {
    const GetoptTables tables = getoptTables();
    Given given;
    opterr = 0;
    optind = 0;  // a full start, as glibc documents
    for (int c; (c = getopt_long(argc, argv, tables.shortOptions.c_str(), tables.longOptions.data(), nullptr)) != -1;) {
        if (c == ':' || c == '?') {
            error = getoptError(c, argv);
            return Parsed::usageError;
        }
        if (!takeOption(c, optarg != nullptr ? optarg : "", optarg != nullptr, s, given, error))
            return Parsed::usageError;
    }
    // As GNU tools do, --help and --version win over everything else given.
    if (given.help)
        return Parsed::help;
    if (given.version)
        return Parsed::version;
    for (int i = optind; i < argc; ++i)
        s.operands.push_back(argv[i]);
    if (!settleOptions(s, given, error) || !takeTargetOperand(s, error) || !checkSourceDest(s, error))
        return Parsed::usageError;
    return Parsed::run;
}

namespace {

// An option's label and its help lines, the text in a column; a label too
// wide for the column has a line of its own.
void printOptionHelp(const OptionRow& o) {
    std::string label = optionLabel(o);
    const char* text = o.help;
    bool first = true;
    for (;;) {
        const char* end = std::strchr(text, '\n');
        std::string line(text, end != nullptr ? std::size_t(end - text) : std::strlen(text));
        if (first && label.size() + 2 <= HELP_COLUMN) {
            std::printf("%-*s%s\n", int(HELP_COLUMN), label.c_str(), line.c_str());
        } else {
            if (first)
                std::printf("%s\n", label.c_str());
            std::printf("%*s%s\n", int(HELP_COLUMN), "", line.c_str());
        }
        first = false;
        if (end == nullptr)
            break;
        text = end + 1;
    }
}

} // namespace

void printHelp() {
    std::printf(
        "Usage: toralune [OPTION]... SOURCE DEST\n"
        "  or:  toralune [OPTION]... SOURCE... DIR\n"
        "  or:  toralune [OPTION]... -t DIR SOURCE...\n"
        "Any option, even -v or --, selects this form. Without one, toralune NAME1\n"
        "NAME2 [GAIN] is the classic form, kept unchanged for scripts: 16-bit RIFF\n"
        "WAVE only, its own filter and gain, reports on standard output (see the\n"
        "manual).\n"
        "\n"
        "Removes CD and DAT pre-emphasis (50/15 us) from 16- and 24-bit stereo PCM WAVE\n"
        "files (plain, WAVE_FORMAT_EXTENSIBLE, RF64 and BW64) and FLAC files, and from\n"
        "the tracks a cue sheet flags PRE. Every byte outside the audio frames\n"
        "(header, tags, other chunks) is kept.\n"
        "\n"
        "A SOURCE ending in .cue is a cue sheet: the files it names are written beside\n"
        "the new sheet (into DIR, or beside DEST), with only the tracks flagged PRE\n"
        "de-emphasised, the other frames copied exactly, and PRE taken off the tracks\n"
        "converted. A FLAC file's CUESHEET block (or, without one, the sheet in its\n"
        "CUESHEET comment) selects tracks in the same way. Tags claiming emphasis\n"
        "(PRE-EMPHASIS, PRE_EMPHASIS, PREEMPHASIS, EMPHASIS: FLAC comments, TXXX\n"
        "frames of a WAVE file's id3 chunk) are removed from converted files, and\n"
        "stale ones (REPLAYGAIN_*, R128_*) named in a warning. DEST ending in .flac\n"
        "or .wav chooses the output format (a name of another format, .mp3, .ogg,\n"
        ".opus, .m4a, .aiff, .wv, .ape, is refused); FLAC is written at compression\n"
        "level %u with the source's block size (4096 from WAVE). Between formats only\n"
        "the audio is carried.\n"
        "\n"
        "Options (long ones may be shortened to a unique prefix; a value follows\n"
        "as --opt=value or --opt value, -jN or -j N; short options bundle: -rv):\n",
        FLAC_COMPRESSION_LEVEL);
    for (const OptionRow& o : OPTIONS)
        printOptionHelp(o);
    std::printf(
        "  --                          end of the options: what follows is SOURCE,\n"
        "                              DEST or DIR, even when it begins with -\n"
        "\n"
        "SOURCE may be - for standard input, DEST - for standard output. As with cp,\n"
        "the last operand is the directory the sources go into when there are several\n"
        "sources, when it exists as a directory or ends in /, or, with -r, after a\n"
        "directory source; it is created when missing, parents included (the summary\n"
        "says so), except by --dry-run, which creates nothing.\n"
        "\n"
        "Each destination is written to a temporary file beside it and renamed into\n"
        "place only when complete; on a failure or an interrupt it is removed and an\n"
        "existing destination is left as it was. Without -f an existing destination\n"
        "is refused.\n"
        "\n"
        "Exit status: 0 when every source was converted, 1 when any failed (the others\n"
        "are still converted), 2 for a usage error.\n"
        "\n"
        "Examples:\n"
        "  toralune -v rip.wav fixed.wav\n"
        "  toralune -v disc.cue fixed/\n"
        "  toralune -v -t fixed/ album/*.flac\n"
        "  toralune -g -3dB rip.wav fixed.wav\n"
        "  toralune -r -t deemphasised/ rips/\n"
        "  toralune --album -t album-fixed/ album/*.wav\n"
        "  toralune --dry-run -n-0.5 -t out/ album/*.wav\n");
}
