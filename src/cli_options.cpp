#include "cli_options.h"

#include "flac_file.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

// True only when strtod consumes the whole text: "-3" and "1e2" pass, "-3dB" does not. Empty text
// leaves `end` at the start and fails.
bool isNumber(const char* a) {
    char* end = nullptr;
    std::strtod(a, &end);
    return end != a && *end == '\0';
}

// A lone "-" is an operand, since the terminating null after it is not a letter; so are "-3" and
// "-.5". An empty argument stops at the first test, before a[1] is looked at.
bool isOption(const char* a) {
    if (a[0] != '-')
        return false;
    if (a[1] == '-')
        return true;
    // strtod also reads words such as "-inf" and "-nan", which start with a letter; the number
    // test keeps them from being taken for bundles of flags. The cast is needed because isalpha is
    // undefined for a negative char.
    return std::isalpha(static_cast<unsigned char>(a[1])) != 0 && !isNumber(a);
}

// Accepts a whole decimal number from 1 to MOST_JOBS and leaves `jobs` untouched otherwise. "4x"
// stops at the x and is refused.
bool parseJobs(const std::string& text, unsigned& jobs) {
    char* end = nullptr;
    long n = std::strtol(text.c_str(), &end, 10);
    // The range is checked while the value is still a long, so a negative or very large number
    // cannot wrap into a valid count in the cast below.
    if (text.empty() || *end != '\0' || n < 1 || n > long(MOST_JOBS))
        return false;
    jobs = unsigned(n);
    return true;
}

} // namespace

// One option anywhere is enough, even after the operands. "in.wav out.wav -3" has none, so it
// stays with the classic form, where the third argument is the gain.
bool usesNewForm(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (isOption(argv[i]))
            return true;
    return false;
}

// Reads a finite number with an optional unit, as in "-3", "-3dB" or "-3 dbfs", and writes `db`
// only on success. For "-3 dB" strtod stops at the space, the loop skips it, and the rest must be
// exactly the unit, in either case of letters.
bool parseDecibels(const std::string& text, double& db) {
    const char* begin = text.c_str();
    char* end = nullptr;
    double value = std::strtod(begin, &end);
    // strtod skips leading white space by itself, so that is refused separately. The finite test
    // turns away "inf", "nan" and numbers that overflow, such as "1e999".
    if (end == begin || !std::isfinite(value) || std::isspace(static_cast<unsigned char>(begin[0])))
        return false;
    while (*end == ' ')
        ++end;
    if (*end != '\0' && strcasecmp(end, "dB") != 0 && strcasecmp(end, "dBFS") != 0)
        return false;
    db = value;
    return true;
}

// Settings are changed as the arguments are read, so after a result other than run they may be
// half filled. An option given twice keeps its last value, and one not given leaves what the
// caller had put there. Help and version return at once, leaving later arguments unread, but an
// error met earlier wins.
Parsed parseOptions(int argc, char** argv, Settings& s, std::string& error) {
    // These record that an option was given, whatever its value, for the checks after the loop;
    // the order of the options therefore does not matter there.
    bool gainGiven = false, normalizeGiven = false, album = false;
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Operands may stand between options. After "--" even an argument such as "-r" is a file
        // name.
        if (optionsEnded || !isOption(argv[i])) {
            s.operands.push_back(a);
            continue;
        }
        if (a == "--") {
            optionsEnded = true;
            continue;
        }
        // The value of an option that takes one: "--name=value", "--name value",
        // "-xvalue" or "-x value".
        std::string name, value;
        // Kept apart from `value` because a value can be given and empty: "--gain=" must be
        // refused as a bad number, not go on to take the next argument.
        bool hasValue = false;
        std::vector<std::string> shortFlags;
        if (a.compare(0, 2, "--") == 0) {
            // Only the first equals sign splits, so "--target-directory=a=b" names the directory
            // "a=b". Without one, substr up to npos yields the whole argument.
            std::size_t eq = a.find('=');
            name = a.substr(0, eq);
            if (eq != std::string::npos) {
                value = a.substr(eq + 1);
                hasValue = true;
            }
        } else {
            // A bundle of short flags; one that takes a value takes the rest.
            for (std::size_t k = 1; k < a.size(); ++k) {
                char c = a[k];
                if (c == 't' || c == 'g' || c == 'j') {
                    name = std::string("-") + c;
                    if (k + 1 < a.size()) {
                        value = a.substr(k + 1);
                        hasValue = true;
                    }
                    break;
                }
                shortFlags.push_back(std::string("-") + c);
            }
        }
        // The flags of a bundle take effect in their order, before the option with a value that
        // may end it. "-rh" asks for help, while an unknown letter ahead of the h is reported
        // instead.
        for (const std::string& f : shortFlags) {
            if (f == "-h")
                return Parsed::help;
            if (f == "-V")
                return Parsed::version;
            if (f == "-r")
                s.recursive = true;
            else if (f == "-f")
                s.force = true;
            else if (f == "-q")
                s.quiet = true;
            else if (f == "-v")
                s.verbose = true;
            else if (f == "-n")
                normalizeGiven = true;
            else {
                error = "unknown option '" + f + "'";
                return Parsed::usageError;
            }
        }
        // A bundle made only of flags is finished here; what follows handles one named option.
        if (name.empty())
            continue;
        // Advances the loop's own counter, so that the value is not read again as an option or
        // operand. The next argument is taken whatever it looks like, which is what lets "-g -3"
        // work. It has to be called before `value` is used.
        auto takeValue = [&]() -> bool {
            if (hasValue)
                return true;
            if (i + 1 >= argc) {
                error = "option '" + name + "' needs a value";
                return false;
            }
            value = argv[++i];
            hasValue = true;
            return true;
        };
        auto noValue = [&]() -> bool {
            if (hasValue) {
                error = "option '" + name + "' takes no value";
                return false;
            }
            return true;
        };
        if (name == "--help")
            return noValue() ? Parsed::help : Parsed::usageError;
        if (name == "--version")
            return noValue() ? Parsed::version : Parsed::usageError;
        if (name == "-t" || name == "--target-directory") {
            if (!takeValue())
                return Parsed::usageError;
            // An empty directory must not get through: the operand check at the end takes an empty
            // targetDirectory to mean that -t was not given.
            if (value.empty()) {
                error = "the target directory is empty";
                return Parsed::usageError;
            }
            s.targetDirectory = value;
        } else if (name == "-g" || name == "--gain") {
            if (!takeValue())
                return Parsed::usageError;
            if (!parseDecibels(value, s.gainDb)) {
                error = "gain '" + value + "' is not a number of decibels (e.g. -3 or -3dB)";
                return Parsed::usageError;
            }
            gainGiven = true;
        } else if (name == "--normalize") {
            // The level is optional and comes only after an equals sign. Taking the next argument
            // here would make "--normalize in.wav out.wav" lose its source.
            if (hasValue && !parseDecibels(value, s.targetDbfs)) {
                error = "normalize target '" + value + "' is not a level in dBFS (e.g. -1)";
                return Parsed::usageError;
            }
            // Exactly 0 dBFS is still allowed. The test is on the setting, so it covers the level
            // in force when no value was given too.
            if (s.targetDbfs > 0.0) {
                error = "normalize target '" + value + "' is above full scale";
                return Parsed::usageError;
            }
            normalizeGiven = true;
        } else if (name == "--album") {
            if (!noValue())
                return Parsed::usageError;
            album = true;
        } else if (name == "--filter") {
            if (!takeValue())
                return Parsed::usageError;
            if (value == "precise")
                s.filter = FilterKind::precise;
            else if (value == "classic")
                s.filter = FilterKind::classic;
            else {
                error = "filter '" + value + "' is not 'precise' or 'classic'";
                return Parsed::usageError;
            }
        } else if (name == "--bits") {
            if (!takeValue())
                return Parsed::usageError;
            // Comparing the text rather than a number also refuses "16x" and "016", and leaves
            // atoi nothing it could misread.
            if (value != "16" && value != "24") {
                error = "bits '" + value + "' is not 16 or 24";
                return Parsed::usageError;
            }
            s.bits = std::atoi(value.c_str());
        } else if (name == "--dither") {
            if (!takeValue())
                return Parsed::usageError;
            if (value == "tpdf")
                s.rounding = Rounding::dither;
            else if (value == "none")
                s.rounding = Rounding::nearest;
            else if (value == "truncate")
                s.rounding = Rounding::truncate;
            else {
                error = "dither '" + value + "' is not 'tpdf', 'none' or 'truncate'";
                return Parsed::usageError;
            }
        } else if (name == "--emphasis") {
            if (!takeValue())
                return Parsed::usageError;
            if (value == "flagged")
                s.emphasis = Emphasis::flagged;
            else if (value == "all")
                s.emphasis = Emphasis::all;
            else if (value == "none")
                s.emphasis = Emphasis::none;
            else {
                error = "emphasis '" + value + "' is not 'flagged', 'all' or 'none'";
                return Parsed::usageError;
            }
        } else if (name == "-j" || name == "--jobs") {
            if (!takeValue())
                return Parsed::usageError;
            if (!parseJobs(value, s.jobs)) {
                error = "jobs '" + value + "' is not a number from 1 to " + std::to_string(MOST_JOBS);
                return Parsed::usageError;
            }
        } else {
            // An unknown name is reported before any value is looked at: "--foo=1" is an unknown
            // option, whereas "--force=1" is an option that takes no value.
            bool flag = true;
            if (name == "--recursive")
                s.recursive = true;
            else if (name == "--force")
                s.force = true;
            else if (name == "--dry-run")
                s.dryRun = true;
            else if (name == "--quiet")
                s.quiet = true;
            else if (name == "--verbose")
                s.verbose = true;
            else
                flag = false;
            if (!flag) {
                error = "unknown option '" + name + "'";
                return Parsed::usageError;
            }
            if (!noValue())
                return Parsed::usageError;
        }
    }
    // An explicit gain of 0 conflicts as well, because what counts is that the option was given.
    if (gainGiven && (normalizeGiven || album)) {
        error = "--gain and --normalize/--album exclude each other";
        return Parsed::usageError;
    }
    // Album takes precedence, so --album with -n still means one common gain, and --album alone
    // needs no -n.
    s.gainMode = album ? GainMode::album : normalizeGiven ? GainMode::normalize : GainMode::fixed;
    if (s.operands.empty()) {
        error = "no source given";
        return Parsed::usageError;
    }
    // Without a directory the operands must be exactly SOURCE and DEST; with one, any number from
    // one up are sources. Zero was refused above, so fewer than two here means a single operand.
    if (s.targetDirectory.empty() && s.operands.size() != 2) {
        error = s.operands.size() < 2 ? "no destination given (SOURCE DEST, or -t DIR SOURCE...)"
                                      : "more than one source: give the destination directory with -t DIR";
        return Parsed::usageError;
    }
    return Parsed::run;
}

void printHelp() {
    std::printf(
        "Usage: toralune [OPTIONS] SOURCE DEST\n"
        "       toralune [OPTIONS] -t DIR SOURCE...\n"
        "       toralune <name1> <name2> [<gain>]      (the classic form, see the manual)\n"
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
        "or .wav chooses the output format; FLAC is written at compression level %u\n"
        "with the source's block size (4096 from WAVE). Between formats only the audio\n"
        "is carried.\n"
        "\n"
        "Options:\n"
        "  -t, --target-directory=DIR  write each SOURCE into DIR under its own name\n"
        "  -r, --recursive             convert the WAVE and FLAC files (*.wav, *.wave,\n"
        "                              *.flac) of directory sources, mirroring their tree\n"
        "                              under DIR; files a cue sheet there names go with\n"
        "                              the sheet; a file nothing says is emphasised is\n"
        "                              left alone\n"
        "      --emphasis=flagged|all|none\n"
        "                              flagged: only what the evidence flags (a cue\n"
        "                              sheet, CUESHEET block or comment, an emphasis\n"
        "                              tag); all: every track; none: copy, flags\n"
        "                              untouched (default: flagged, and a file with no\n"
        "                              evidence converted when named, not when -r\n"
        "                              finds it)\n"
"      --filter=precise|classic\n"
        "                              precise (default): within 0.001 dB of the\n"
        "                              analogue 50/15 us network from 20 Hz to 20 kHz;\n"
        "                              classic: the classic form's first-order filter\n"
        "      --bits=16|24            the output word (default: the source's)\n"
        "      --dither=tpdf|none|truncate\n"
        "                              tpdf (default): round to nearest with triangular\n"
        "                              dither of +-1 step; none: round to nearest;\n"
        "                              truncate: toward zero, as the classic form does\n"
        "  -g, --gain=DB               fixed gain in decibels (-3, -3dB, +1.5); default 0\n"
        "  -n, --normalize[=DBFS]      bring each file's louder filtered peak to DBFS\n"
        "                              (default %.1f; the classic form's 30000 is -0.77)\n"
        "      --album                 one gain for all sources, from the loudest peak\n"
        "                              among them, so that relative levels are kept\n"
        "                              (normalizes to DBFS as -n does)\n"
        "  -f, --force                 replace existing destinations\n"
        "  -j, --jobs=N                files converted at once (default 8, measured\n"
        "                              fastest on a folder of 30 s files; the files at\n"
        "                              once share the cores, each file's blocks running\n"
        "                              on its share)\n"
        "      --dry-run               read and measure every source, print what would\n"
        "                              be done (and each track with its flag), write\n"
        "                              nothing\n"
        "  -q, --quiet                 no warnings and no summary; errors still shown\n"
        "  -v, --verbose               a report line per file on standard output (on\n"
        "                              standard error when DEST is standard output)\n"
        "  -h, --help                  this help\n"
        "  -V, --version               the version\n"
        "\n"
        "SOURCE may be - for standard input, DEST - for standard output.\n"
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
        "  toralune -t fixed/ disc.cue\n"
        "  toralune -t fixed/ album/*.flac\n"
        "  toralune -g -3dB rip.wav fixed.wav\n"
        "  toralune -r -t deemphasised/ rips/\n"
        "  toralune --album -t album-fixed/ album/*.wav\n"
        "  toralune --dry-run -n -t out/ album/*.wav\n",
        FLAC_COMPRESSION_LEVEL, DEFAULT_NORMALIZE_DBFS);
}
