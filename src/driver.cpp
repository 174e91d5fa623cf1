// Command line and run driver: the stages in order, and the exit status.
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>

#include "records.h"

namespace {

constexpr int EXIT_USAGE = -1;
constexpr int EXIT_REFUSED = 1;

void printUsage() {
    std::puts("\nusage : toralune <name1> <name2> [<gain>]\n");
    std::puts("\tname1 : source wave file name\n");
    std::puts("\tname2 : destination wave file name\n");
    std::puts("\tgain  : amplitude parameter(A[peak value] as auto gain)\n");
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
    if (end == argument || !std::isfinite(gain)) {
        std::printf("gain %s is not a number.\n", argument);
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
    return sourceStat.st_dev == destinationStat.st_dev &&
           sourceStat.st_ino == destinationStat.st_ino;
}

bool isDirectory(std::FILE* stream) {
    struct stat st {};
    return fstat(fileno(stream), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

bool runStages(const RunFiles& files, RunOptions& options, SampleData& data) {
    if (!readContainer(files, data))
        return false;
    DefParameters p = computeDefParameters(data.format.sampleRate);
    if (options.autoMode && !runMeasurePass(files, data, p, options))
        return false;
    return runOutputPass(files, data, p, options);
}

int runCommandLine(int argc, char** argv) {
    std::printf("wave de-enphasis filter(toralune) version %s\n", VERSION);
    if (argc < 3) {
        printUsage();
        return EXIT_USAGE;
    }
    RunOptions options{argv[1], argv[2], 1.0, false, DEFAULT_TARGET_PEAK};

    std::FILE* source = std::fopen(options.sourcePath, "rb");
    if (source != nullptr && isDirectory(source)) {
        std::fclose(source);
        source = nullptr;
    }
    if (source == nullptr) {
        std::printf("can't create input file %s.\n", options.sourcePath);
        return EXIT_REFUSED;
    }
    if (sameFile(source, options.destinationPath)) {
        std::printf("source and destination are the same file.\n");
        std::fclose(source);
        return EXIT_REFUSED;
    }
    // Only exactly three arguments carry a gain; more are ignored.
    if (argc == 4 && !parseGain(argv[3], options)) {
        std::fclose(source);
        return EXIT_REFUSED;
    }
    std::FILE* destination = std::fopen(options.destinationPath, "wb");
    if (destination == nullptr) {
        std::printf("can't create output file %s.\n", options.destinationPath);
        std::fclose(source);
        return EXIT_REFUSED;
    }
    // A buffer of one block of frames lets each block go out in one write.
    static char destinationBuffer[FRAME_BLOCK_SIZE];
    std::setvbuf(destination, destinationBuffer, _IOFBF, sizeof destinationBuffer);
    if (options.autoMode)
        std::printf("Auto(%5.0f), ", options.targetPeak);
    else
        std::printf("gain:%3.1f, ", options.gain);

    RunFiles files{source, destination, options.sourcePath, options.destinationPath};
    SampleData data{};
    bool completed = runStages(files, options, data);
    // A refusal still leaves what was copied so far; its close is checked too.
    bool written = std::fclose(destination) == 0;
    std::fclose(source);
    if (!written && completed)
        reportWriteError(files);
    return completed && written ? 0 : EXIT_REFUSED;
}
