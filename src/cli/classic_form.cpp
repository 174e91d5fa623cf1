#include "cli/classic_form.h"

#include <cctype>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <strings.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "run/block_pipeline.h"
#include "cli/cli_options.h"
#include "sys/byte_io.h"
#include "sys/standard_streams.h"
#include "format/container.h"
#include "dsp/filter.h"
#include "run/passes.h"
#include "format/riff.h"
#include "sys/safe_write.h"

namespace {

constexpr int EXIT_USAGE = -1;
constexpr int EXIT_REFUSED = 1;
constexpr double DEFAULT_TARGET_PEAK = 30000.0;
constexpr std::size_t DESTINATION_BUFFER_SIZE = 64 << 10;

struct RunOptions {
    const char* sourcePath;
    const char* destinationPath;
    double gain;
    bool autoMode;
    double targetPeak;
};

// Where the reports go: standard output, unless the destination is that very
// file or pipe, whose WAVE bytes the reports would corrupt.
std::FILE* reports = stdout;

void chooseReportStream(const char* destinationPath) {
    if (isStandardOutput(destinationPath))
        reports = stderr;
}

void printUsage() {
    std::fputs("\nusage : toralune <name1> <name2> [<gain>]\n\n", reports);
    std::fputs("\tname1 : source wave file name\n\n", reports);
    std::fputs("\tname2 : destination wave file name\n\n", reports);
    std::fputs("\tgain  : amplitude parameter(A[peak value] as auto gain)\n\n", reports);
}

// Each failure's one message in this form.
void reportFault(Fault fault, const RunOptions& options, const SampleData& data) {
    switch (fault) {
    case Fault::none:
        return;
    case Fault::readSource:
    case Fault::openSource:
    case Fault::outOfMemory:
        std::fprintf(reports, "can't read input file %s.\n", options.sourcePath);
        return;
    case Fault::writeDestination:
    case Fault::createDestination:
    case Fault::destinationExists:
        std::fprintf(reports, "can't write output file %s.\n", options.destinationPath);
        return;
    case Fault::notRiff:
    case Fault::noDs64:  // RF64 is not RIFF to this form
        std::fprintf(reports, "tag %08X is not RIFF.\n", data.riffTag);
        return;
    case Fault::fmtNotFound:
        std::fprintf(reports, "fmt chunk not found.\n");
        return;
    case Fault::fmtTooShort:
        std::fprintf(reports, "fmt chunk is too short.\n");
        return;
    case Fault::notPcm:
        std::fprintf(reports, "not PCM format coding.\n");
        return;
    case Fault::notStereo:
        std::fprintf(reports, "not STEREO file.\n");
        return;
    case Fault::not16Bit:
        std::fprintf(reports, "not 16bit STEREO file.\n");
        return;
    case Fault::unknownFormat:
        std::fprintf(reports, "unknown sample data format.\n");
        return;
    case Fault::rateOutOfRange:
        std::fprintf(reports, "sample rate %d is out of range.\n", data.format.sampleRate);
        return;
    case Fault::dataNotFound:
        std::fprintf(reports, "data chunk not found.\n");
        return;
    default:
        // The new form's faults (FLAC, sheets, designs) never reach this
        // form; were one to, the source is what could not be read.
        std::fprintf(reports, "can't read input file %s.\n", options.sourcePath);
        return;
    }
}

// One line on standard error (never on the classic reports' stream) for a
// refusal the new form would not make, naming the way it takes.
void hintNewForm(const char* what, const std::string& options, const RunOptions& run) {
    std::fprintf(stderr, "toralune: %s (any option selects the new form): toralune %s %s %s\n", what, options.c_str(),
                 run.sourcePath, run.destinationPath);
}

// The new form's way past a refusal of the source, where it has one.
void hintForSource(Fault fault, const RunOptions& options, const SampleData& data) {
    const std::string source = options.sourcePath;
    const bool sheet = source.size() >= 4 && strcasecmp(source.c_str() + source.size() - 4, ".cue") == 0;
    if (sheet)
        std::fprintf(stderr, "toralune: the new form reads cue sheets (any option selects the new form): "
                     "toralune -v -t DIR %s\n", options.sourcePath);
    else if (fault == Fault::notRiff && data.riffTag == chunkTag('f', 'L', 'a', 'C'))
        hintNewForm("the new form reads FLAC", "-v", options);
    else if (fault == Fault::noDs64 || (fault == Fault::notRiff && (data.riffTag == TAG_RF64 || data.riffTag == TAG_BW64)))
        hintNewForm("the new form reads RF64 and BW64", "-v", options);
    else if ((fault == Fault::not16Bit || fault == Fault::notPcm) && data.format.bitsPerSample == 24)
        hintNewForm("the new form reads 24-bit files", "-v", options);
}

// A[peak]: the target is read as a decimal integer, 0 (or none) meaning the
// default. Anything else is a fixed gain, which must be a finite number.
bool parseGain(const char* argument, RunOptions& options) {
    if (std::toupper(static_cast<unsigned char>(argument[0])) == 'A') {
        options.autoMode = true;
        long target = std::strtol(argument + 1, nullptr, 10);
        if (target > INT_MAX)
            target = INT_MAX;
        if (target < INT_MIN)
            target = INT_MIN;
        options.targetPeak = target == 0 ? DEFAULT_TARGET_PEAK : double(target);
        return true;
    }
    char* end = nullptr;
    double gain = std::strtod(argument, &end);
    // "-3dB" read as far as it goes would be a linear gain of -3: a number
    // must be the whole argument, trailing blanks aside.
    const char* rest = end;
    while (std::isspace(static_cast<unsigned char>(*rest)))
        ++rest;
    if (end == argument || *rest != '\0' || !std::isfinite(gain)) {
        std::fprintf(reports, "gain %s is not a number.\n", argument);
        double db = 0;
        if (parseDecibels(argument, db))
            hintNewForm("a gain in decibels is the new form's -g", std::string("-g ") + argument, options);
        return false;
    }
    options.gain = gain;
    return true;
}

// Creating the destination truncates it, so it must not be the source under
// another name (a hard or symbolic link included).
bool sameFile(std::FILE* source, const char* destinationPath) {
    struct stat sourceStat {};
    struct stat destinationStat {};
    if (fstat(fileno(source), &sourceStat) != 0 || stat(destinationPath, &destinationStat) != 0)
        return false;
    return sameInode(sourceStat, destinationStat);
}

bool isDirectory(std::FILE* stream) {
    struct stat st {};
    return fstat(fileno(stream), &st) == 0 && S_ISDIR(st.st_mode);
}

// An existing destination at least this long is emptied meanwhile; a
// shorter one's truncation costs less than handing it to the thread.
constexpr off_t TRUNCATE_MEANWHILE_BYTES = 4 << 20;

// Opens the destination as fopen's "wb" does: created, or emptied. A long
// regular file's old bytes are dropped on a pool thread (freeing its pages
// takes longer the longer the file) while the frames are measured
// or the first blocks filtered; writes wait for that (settleDestination).
std::FILE* openDestination(const char* path, PendingTruncation& pending, RunFiles& files) {
    struct stat st {};
    // On one CPU there is no meanwhile.
    if (stat(path, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < TRUNCATE_MEANWHILE_BYTES ||
        usableCpus() == 1)
        return std::fopen(path, "wb");
    int fd = open(path, O_WRONLY | O_CREAT, 0666);
    std::FILE* stream = fd >= 0 ? fdopen(fd, "wb") : nullptr;
    if (stream == nullptr) {
        if (fd >= 0)
            close(fd);
        return nullptr;
    }
    // Anything but a regular file (replaced since) ignores truncation.
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        files.truncation = &pending;
        runOnPoolThread([fd, &pending] { truncateFile(fd, pending); });
    }
    return stream;
}

// A regular file, or none yet, is written through a temporary file beside
// it and renamed over it only when the run succeeds: a refusal, a failure or
// an interrupt leaves an existing one as it was and creates none. A device,
// a pipe and standard output (even one that is a file) are written directly
// as they always were: there is nothing to rename over, or nothing that
// could be taken back.
bool writesThroughTemp(const char* path) {
    struct stat st {};
    if (stat(path, &st) != 0)
        return true;  // none yet (or unreachable: creating it says why)
    return S_ISREG(st.st_mode) && !isStandardOutput(st);
}

// The destination's stream: the temporary file's (in `temp`), or the file
// itself, opened as openDestination opens it. Null where it cannot be
// created: a link that leads nowhere, standard output closed at the start,
// or what the system refuses.
std::FILE* createDestination(const char* path, PendingTruncation& pending, RunFiles& files, TempFile& temp) {
    if (isDanglingLink(path) || (standardStreamWasClosed(STDOUT_FILENO) && pathNamesDescriptor(path, STDOUT_FILENO)))
        return nullptr;
    if (!writesThroughTemp(path))
        return openDestination(path, pending, files);
    return createTemp(path, temp).failed() ? nullptr : temp.stream;
}

// Everything after the gain report, on open streams: the container, the
// filter, the passes and their reports.
Fault runStages(RunFiles& files, RunOptions& options, SampleData& data) {
    Fault fault = readContainer(files, data, CLASSIC_RULES).fault;
    if (data.formatRead) {
        const FormatRecord& f = data.format;
        std::fprintf(reports, "type: %d, %d ch, %d S/sec, %d byte/sec, %d byte/sample, %d bps\n", f.formatTag,
                     f.channels, f.sampleRate, f.byteRate, f.blockAlign, f.bitsPerSample);
    }
    if (fault != Fault::none)
        return fault;
    std::uint32_t samples = data.dataSize / std::uint32_t(data.format.blockAlign);
    std::fprintf(reports, "data size = %u( %u sample, %u second.)\n", data.dataSize, samples,
                 samples / std::uint32_t(data.format.sampleRate));
    ClassicFilter filter{designDefParameters(data.format.sampleRate)};
    std::fprintf(reports, "DEF parameter : a0=%f, a1=%f, b1=%f\n", filter.p.a0, filter.p.a1, filter.p.b1);

    std::function<double(const Peaks&)> gainFor;
    if (options.autoMode)
        gainFor = [&](const Peaks& peaks) {
            std::fprintf(reports, "file[%s] max:(%5.1f,%5.1f)", options.sourcePath, peaks.peakLeft, peaks.peakRight);
            options.gain = gainForPeak(peaks, options.targetPeak);
            std::fprintf(reports, "gain:%3.1f\n", options.gain);
            return options.gain;
        };
    OutputMaxima maxima{};
    const PipelineShape shape = passShape(filter, data);
    fault = convertFrames(files, data, filter, {shape, shape}, gainFor, options.gain, CLASSIC_WORD, maxima);
    if (fault != Fault::none)
        return fault;
    std::fprintf(reports, "file[%s] max:(%d,%d)", options.destinationPath, maxima.maxLeft, maxima.maxRight);
    if (maxima.maxLeft > 32767 || maxima.maxRight > 32767)
        std::fprintf(reports, " Overflow!");
    std::fprintf(reports, "\n");
    return Fault::none;
}

} // namespace

namespace {

// The source, or null where it cannot be read (said): standard input closed
// at the start has /dev/null in its place, which would read as an empty
// source, and a directory is no file.
std::FILE* openClassicSource(const RunOptions& options) {
    std::FILE* source = standardStreamWasClosed(STDIN_FILENO) && pathNamesDescriptor(options.sourcePath, STDIN_FILENO)
                            ? nullptr
                            : std::fopen(options.sourcePath, "rb");
    if (source != nullptr && isDirectory(source)) {
        std::fclose(source);
        source = nullptr;
    }
    if (source == nullptr) {
        std::fprintf(reports, "can't create input file %s.\n", options.sourcePath);
        if (std::string(options.sourcePath) == "-")
            hintNewForm("the new form reads - as standard input", "-v", options);
        return nullptr;
    }
    widenPipe(source);
    return source;
}

// Written directly, a refusal still leaves what was copied so far, and its
// close is checked too; a temporary file goes into place only complete, and
// goes away on a refusal. False where the destination's write failed.
bool finishDestination(RunFiles& files, std::FILE* destination, TempFile& temp, Fault fault) {
    const bool settled = !settleDestination(files).failed();
    if (temp.path.empty())
        return std::fclose(destination) == 0 && settled;
    if (fault == Fault::none && settled)
        return !commitTemp(temp, true).failed();
    abandonTemp(temp);
    return settled;
}

} // namespace

int runClassic(int argc, char** argv) {
    if (argc >= 3)
        chooseReportStream(argv[2]);
    std::fprintf(reports, "wave de-enphasis filter(toralune) version %s\n", TORALUNE_VERSION);
    if (argc < 3) {
        printUsage();
        std::fputs("toralune: the new form, selected by any option: toralune [OPTION]... SOURCE DEST "
                   "(see toralune --help)\n",
                   stderr);
        return EXIT_USAGE;
    }
    RunOptions options{argv[1], argv[2], 1.0, false, DEFAULT_TARGET_PEAK};
    SampleData data{};
    std::FILE* source = openClassicSource(options);
    if (source == nullptr)
        return EXIT_REFUSED;
    if (sameFile(source, options.destinationPath)) {
        std::fprintf(reports, "source and destination are the same file.\n");
        std::fclose(source);
        return EXIT_REFUSED;
    }
    // Only exactly three arguments carry a gain; more are ignored.
    if (argc == 4 && !parseGain(argv[3], options)) {
        std::fclose(source);
        return EXIT_REFUSED;
    }
    RunFiles files{source, nullptr, 0};
    PendingTruncation pending;
    TempFile temp;
    installInterruptCleanup();
    std::FILE* destination = createDestination(options.destinationPath, pending, files, temp);
    if (destination == nullptr) {
        std::fprintf(reports, "can't create output file %s.\n", options.destinationPath);
        std::fclose(source);
        return EXIT_REFUSED;
    }
    // Small chunks and the header gather here; a block of frames goes out
    // mostly straight from its own buffer: a buffer of a whole block would
    // copy every block through it, and fault its pages in, which a short
    // file feels.
    static char destinationBuffer[DESTINATION_BUFFER_SIZE];
    std::setvbuf(destination, destinationBuffer, _IOFBF, sizeof destinationBuffer);
    if (options.autoMode)
        std::fprintf(reports, "Auto(%5.0f), ", options.targetPeak);
    else
        std::fprintf(reports, "gain:%3.1f, ", options.gain);

    files.destination = destination;
    Fault fault = runStages(files, options, data);
    const bool written = finishDestination(files, destination, temp, fault);
    std::fclose(source);
    if (fault == Fault::none && !written)
        fault = Fault::writeDestination;
    reportFault(fault, options, data);
    hintForSource(fault, options, data);
    return fault == Fault::none ? 0 : EXIT_REFUSED;
}
