// The new form's command line: which form an invocation is, and its options.
#pragma once

#include <string>

#include "dsp/filter.h"
#include "sys/job_limit.h"
#include <vector>

#include "format/loudness_tags.h"

// Any argument that is an option (a '-' followed by a letter, or "--...")
// selects the new form; "-" alone and negative numbers ("-0.5") do not, so
// every classic invocation keeps its meaning.
bool usesNewForm(int argc, char** argv);

enum class GainMode {
    fixed,      // --gain (0 dB when not given)
    normalize,  // each file's louder filtered peak to the target
    album,      // one gain for every source, from the loudest peak among them
};

enum class FilterKind {
    precise,  // within 0.001 dB of the analogue network
    classic,  // the classic form's first-order design, frame for frame
};

// Which tracks are de-emphasised.
enum class Emphasis {
    automatic,  // the default: what the evidence flags, and a named file with none whole (evidence.h)
    flagged,    // only what the evidence flags
    all,        // every track, flagged or not
    none,       // none: the files are copied, their flags untouched
};
// Whether a sheet's flags decide what is converted (with all or none they
// do not).
inline bool flagsDecide(Emphasis emphasis) {
    return emphasis == Emphasis::automatic || emphasis == Emphasis::flagged;
}

inline constexpr double DEFAULT_NORMALIZE_DBFS = -1.0;

struct Settings {
    std::vector<std::string> operands;
    std::string targetDirectory;  // empty: SOURCE DEST
    bool recursive = false;
    bool copyOthers = false;  // -r also copies the walked folders' other files
    bool force = false;
    bool dryRun = false;
    bool quiet = false;
    bool verbose = false;
    GainMode gainMode = GainMode::fixed;
    double gainDb = 0.0;
    double targetDbfs = DEFAULT_NORMALIZE_DBFS;
    unsigned jobs = 0;  // 0: the default
    FilterKind filter = FilterKind::precise;
    int bits = 0;  // the output word: 16 or 24, 0 for the source's
    Rounding rounding = Rounding::dither;
    Emphasis emphasis = Emphasis::automatic;
    LoudnessTags loudnessTags = LoudnessTags::update;
};

enum class Parsed { run, help, version, usageError };

// On a usage error, `error` says what was wrong.
Parsed parseOptions(int argc, char** argv, Settings& settings, std::string& error);

// Reads a number of decibels: "-3", "-3dB", "+1.5 dB". False for anything else.
bool parseDecibels(const std::string& text, double& db);

void printHelp();
