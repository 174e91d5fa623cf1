#include "run/convert_file.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <type_traits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "dsp/filter_design.h"
#include "dsp/precise_design.h"
#include "run/passes.h"
#include "sys/safe_write.h"
#include "run/chunk_conversion.h"
#include "format/wave_header.h"
#include "format/wave_tags.h"
#include "cli/report.h"

std::FILE* openSource(const std::string& source, struct stat& st) {
    Failure failure;
    std::FILE* f = openSourceFile(source, st, failure);
    if (f == nullptr)
        reportFailure(failure, SampleData{}, source, "");
    return f;
}


double decibelsToLinear(double db) {
    return db == 0.0 ? 1.0 : std::pow(10.0, db / 20.0);
}

double levelDbfs(double magnitude, int sampleBytes) {
    return 20.0 * std::log10(magnitude / double(wordLimit(sampleBytes)));
}

double targetPeakFor(int sampleBytes, double dbfs) {
    return double(wordLimit(sampleBytes)) * decibelsToLinear(dbfs);
}

// Its check over a dense grid costs more than converting a short file's
// first block.
bool preciseFor(std::int32_t rate, PreciseDesign& design) {
    static std::mutex lock;
    static std::map<std::int32_t, std::pair<bool, PreciseDesign>> designs;
    std::lock_guard<std::mutex> l(lock);
    auto at = designs.find(rate);
    if (at == designs.end()) {
        PreciseDesign d{};
        bool ok = designPrecise(rate, d);
        at = designs.emplace(rate, std::make_pair(ok, d)).first;
    }
    design = at->second.second;
    return at->second.first;
}

// Whether a sheet fits its file converted whole (sheetMisfit); where it
// does not, that is said for the file.
bool sheetFits(const FileJob& job, const SampleData& data) {
    if (!job.fromSheet)
        return true;
    const std::string misfit = sheetMisfit(job, std::uint32_t(data.format.sampleRate), declaredFrames(data));
    if (!misfit.empty())
        complain(job.source, misfit);
    return misfit.empty();
}

bool measureSource(const FileJob& job, const Settings& settings, unsigned cpus, MeasuredSource& measured,
                   ProgressCounter* progress) {
    // A file of data tracks is no audio: nothing to measure.
    if (job.raw) {
        measured.converts = false;
        return true;
    }
    // Measured for an album gain, a source is read again to be converted,
    // whichever path reads it.
    if (!settings.dryRun && readsOnce(job.source)) {
        reportFault(Fault::notRereadable, measured.data, 0, job.source, "");
        return false;
    }
    const AudioFormat from = sourceFormat(job.source);
    if (goesInChunks(job, settings, from))
        return measureInChunks(job, from, settings, cpus, measured, progress);
    const std::string& source = job.source;
    const FilterKind kind = settings.filter;
    struct stat st {};
    std::FILE* in = openSource(source, st);
    if (in == nullptr)
        return false;
    std::FILE* sink = std::fopen("/dev/null", "wb");
    RunFiles files{in, sink, 0};
    Fault fault = sink == nullptr ? Fault::writeDestination : readContainer(files, measured.data, NEW_FORM_RULES);
    if (fault == Fault::none && !sheetFits(job, measured.data)) {
        std::fclose(sink);
        std::fclose(in);
        return false;
    }
    long long consumed = 0;
    if (fault == Fault::none) {
        fault = withFilter(kind, measured.data.format.sampleRate, [&](const auto& filter) {
            using Design = std::decay_t<decltype(filter)>;
            return measurePass(files, measured.data, filter, passShape(filter, measured.data, cpus), measured.peaks,
                               progress, static_cast<TrueStarts<Design>*>(nullptr),
                               static_cast<FilterState<Design>*>(nullptr), &consumed);
        });
    }
    if (sink != nullptr)
        std::fclose(sink);
    std::fclose(in);
    reportFault(fault, measured.data, files.systemError, source, "/dev/null");
    if (fault != Fault::none)
        return false;
    // The length the header declares; a streamed one is the frames there.
    const std::uint64_t frameBytes = std::uint64_t(measured.data.format.blockAlign);
    const std::uint64_t read = std::uint64_t(consumed) / frameBytes;
    const std::uint64_t declared = declaredFrames(measured.data);
    measured.frames = declared != 0 ? declared : read;
    if (settings.dryRun)
        warnCutShort(source, settings, read, declared);
    return true;
}

// The directories from DIR down to `destination` made where missing, and
// checked on the way: a symbolic link found there (out/rips -> /elsewhere,
// or one in a file's place) is never written through, so that what -r
// writes stays inside DIR. DIR itself, which the user named,
// may be one. True where the destination is not below DIR; else false with
// `link` the link found, or with errno set.
bool realPathBelow(const std::string& dir, const std::string& destination, std::string& link) {
    const std::string prefix = dir.empty() || dir.back() == '/' ? dir : dir + "/";
    if (dir.empty() || destination.compare(0, prefix.size(), prefix) != 0)
        return true;
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    std::string rest = destination.substr(prefix.size()), walked = prefix;
    bool ok = true;
    for (std::size_t slash; ok && (slash = rest.find('/')) != std::string::npos; rest.erase(0, slash + 1)) {
        const std::string name = rest.substr(0, slash);
        if (name.empty() || name == ".")
            continue;
        walked += name;
        if (mkdirat(fd, name.c_str(), 0777) != 0 && errno != EEXIST) {
            ok = false;
            break;
        }
        int child = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        int error = errno;
        struct stat st {};
        if (child < 0 && fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
            link = walked;
        close(fd);
        fd = child;
        ok = child >= 0;
        errno = error;
        walked += "/";
    }
    struct stat st {};
    if (ok && fstatat(fd, rest.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        link = destination;
        ok = false;
    }
    int error = errno;
    if (fd >= 0)
        close(fd);
    errno = error;
    return ok;
}

bool openDestination(const FileJob& job, const Settings& settings, const struct stat& sourceStat, TempFile& temp) {
    if (settings.recursive) {
        std::string link;
        if (!realPathBelow(settings.targetDirectory, job.destination, link)) {
            if (link == job.destination)
                complain(job.destination, "is a symbolic link; not written through, as it may lead out of DIR");
            else if (!link.empty())
                complain(job.destination, "not writing through symbolic link " + link + ", as it may lead out of DIR");
            else
                complain(job.destination, "can't create" + systemReason(errno));
            return false;
        }
    }
    struct stat destinationStat {};
    bool exists = lstat(job.destination.c_str(), &destinationStat) == 0;
    if (exists && isDanglingLink(job.destination)) {
        complain(job.destination, "not writing through dangling symlink");
        return false;
    }
    if (exists && stat(job.destination.c_str(), &destinationStat) == 0 && sameInode(sourceStat, destinationStat)) {
        complain(job.source, "is the same file as " + job.destination);
        return false;
    }
    // A pipe or a device is written directly, and is nothing to keep; so is
    // standard output (`toralune -q in.wav /dev/stdout > out.wav`).
    bool direct = exists && (isStandardOutput(destinationStat) ||
                             (!S_ISREG(destinationStat.st_mode) && !S_ISDIR(destinationStat.st_mode)));
    if (exists && !direct && !settings.force) {
        complain(job.destination, "exists (use -f to replace it)");
        return false;
    }
    std::error_code ec;
    std::filesystem::path parent = std::filesystem::path(job.destination).parent_path();
    if (!parent.empty() && (settings.recursive || job.fromSheet))
        std::filesystem::create_directories(parent, ec);
    // Through a symbolic link, the file it names is replaced, not the link.
    std::string target = job.destination;
    if (exists && !direct) {
        std::filesystem::path real = std::filesystem::canonical(job.destination, ec);
        if (!ec)
            target = real.string();
    }
    if (!(direct ? openDirect(job.destination, temp) : createTemp(target, temp))) {
        complain(job.destination, "can't create" + systemReason(errno));
        return false;
    }
    return true;
}

bool commitDestination(TempFile& temp, const std::string& destination, bool force, CommitGroup* group) {
    if (group != nullptr ? addToGroup(*group, temp, destination) : commitTemp(temp, force))
        return true;
    int error = errno;
    if (error == EEXIST)
        complain(destination, "exists (use -f to replace it)");
    else
        complain(destination, "can't write" + systemReason(error));
    return false;
}

void reportTags(const FileJob& job, const Settings& settings, const std::vector<std::string>& removed,
                const std::vector<std::string>& stale) {
    auto joined = [](const std::vector<std::string>& names) {
        std::string s;
        for (const std::string& n : names)
            s += (s.empty() ? "" : ", ") + n;
        return s;
    };
    // Into standard output, the report would be written into its audio.
    std::FILE* reports = isStandardOutput(job.destination.c_str()) ? stderr : stdout;
    if (settings.verbose && !removed.empty())
        std::fprintf(reports, "%s\n", printable(job.source + ": removed " + joined(removed)).c_str());
    if (!settings.quiet && !stale.empty())
        complain(job.source, "warning: left alone, now stale: " + joined(stale));
}

void warnCutShort(const std::string& source, const Settings& settings, std::uint64_t framesRead,
                  std::uint64_t declared) {
    if (!settings.quiet && declared != 0 && framesRead < declared)
        complain(source, "warning: the file ends inside its data chunk (after " + std::to_string(framesRead) +
                             " of its " + std::to_string(declared) + " frames)");
}

bool headerHoldsWord(const std::string& source, const SampleData& data, int outBytes) {
    if (outBytes == sampleBytes(data) || headerFitsWord(data, outBytes))
        return true;
    complain(source, "its data size at " + std::to_string(8 * outBytes) + " bits does not fit its header");
    return false;
}

bool settleWaveTags(TempFile& temp, const FileJob& job, const Settings& settings, int& systemError) {
    std::vector<std::string> removed, stale;
    errno = 0;
    if (std::fflush(temp.stream) != 0) {
        systemError = errno;
        return false;
    }
    if (!clearWaveEmphasisTags(fileno(temp.stream), temp.origin, removed, stale, systemError))
        return false;
    reportTags(job, settings, removed, stale);
    return true;
}

// The job's source opened for reading and its destination for writing;
// null, with neither left open, where either cannot be.
static std::FILE* openEnds(const FileJob& job, const Settings& settings, struct stat& sourceStat, TempFile& temp) {
    std::FILE* in = openSource(job.source, sourceStat);
    if (in == nullptr)
        return nullptr;
    if (!openDestination(job, settings, sourceStat, temp)) {
        std::fclose(in);
        return nullptr;
    }
    return in;
}

bool copyAsItIs(const FileJob& job, const Settings& settings, CommitGroup* group) {
    struct stat sourceStat {};
    TempFile temp;
    std::FILE* in = openEnds(job, settings, sourceStat, temp);
    if (in == nullptr)
        return false;
    RunFiles files{in, temp.stream, 0};
    Fault fault = Fault::none;
    if (copyToTheEnd(files, fault) >= 0 && std::fflush(temp.stream) != 0) {
        fault = Fault::writeDestination;
        files.systemError = errno;
    }
    std::fclose(in);
    if (fault != Fault::none) {
        abandonTemp(temp);
        complain(fault == Fault::writeDestination ? job.destination : job.source,
                 (fault == Fault::writeDestination ? "can't write" : "can't read") + systemReason(files.systemError));
        return false;
    }
    return commitDestination(temp, job.destination, settings.force, group);
}

namespace {

// Ending inside its data chunk before the size it had when opened, the file
// was cut short while it was read: a failed read, as in chunks, not
// a rip that ends there (a later look at its size would take the new end for
// the file's own).
bool cutWhileRead(const SampleData& data, std::uint64_t frameBytes, const struct stat& sourceStat) {
    const std::uint64_t frame = std::uint64_t(2 * sampleBytes(data));
    const long long readEnd = data.dataStart + (long long)frameBytes;
    return S_ISREG(sourceStat.st_mode) && frameBytes / frame < declaredFrames(data) &&
           readEnd + (long long)frame <= (long long)sourceStat.st_size;
}

// A whole file's destination after its frames: a new word's header written
// again where it was not mended first, and the tags that claim emphasis
// taken out (in the file, or said where they were edited on their way).
Fault finishWhole(TempFile& temp, const FileJob& job, const Settings& settings, const HeldBytes& header,
                  const ConvertedFile& converted, bool rewrite, const TagEdit* tagsOnTheWay, int& systemError) {
    if (rewrite && !finishWaveHeader(fileno(temp.stream), temp.origin, header, converted.data, converted.outBytes,
                                     (long long)converted.maxima.frameBytes, systemError))
        return Fault::writeDestination;
    if (tagsOnTheWay != nullptr)
        reportTags(job, settings, tagsOnTheWay->removed, tagsOnTheWay->stale);
    else if (!settleWaveTags(temp, job, settings, systemError))
        return Fault::writeDestination;
    return Fault::none;
}

// A WAVE file converted whole, through the block pipeline.
bool convertWhole(const FileJob& job, const Settings& settings, const GainChoice& gain, unsigned cpus, bool alone,
                  ConvertedFile& converted, ProgressCounter* progress) {
    struct stat sourceStat {};
    TempFile temp;
    std::FILE* in = openEnds(job, settings, sourceStat, temp);
    if (in == nullptr)
        return false;
    // A new word's header is held until the word is known: it goes mended
    // into a destination that cannot seek back to it (a pipe), and is
    // written again at its place in one that can once the frames are.
    const bool seeks = seeksBack(temp.stream);
    const bool holdHeader = settings.bits != 0;
    HeldBytes header(holdHeader);
    RunFiles files{in, holdHeader ? header.f : temp.stream, 0};
    // Tags are edited in the file once it is written, or, in a stream that
    // cannot be read back, on their way.
    TagEdit tagsOnTheWay;
    files.tags = seeks ? nullptr : &tagsOnTheWay;
    Fault fault = files.destination == nullptr ? Fault::writeDestination
                                               : readContainer(files, converted.data, NEW_FORM_RULES);
    converted.gain = gain.linear;
    const int inBytes = fault == Fault::none ? sampleBytes(converted.data) : 2;
    const SampleWord word = sampleWord(inBytes, settings.bits != 0 ? settings.bits / 8 : inBytes, settings.rounding);
    converted.outBytes = word.outBytes;
    const bool mendFirst = holdHeader && !seeks && word.outBytes != word.inBytes;
    if (fault == Fault::none && (!sheetFits(job, converted.data) || !headerHoldsWord(job.source, converted.data, word.outBytes))) {
        std::fclose(in);
        abandonTemp(temp);
        return false;
    }
    if (holdHeader && fault == Fault::none) {
        files.destination = temp.stream;
        if (!writeHeldHeader(header, files, converted.data, word.outBytes, mendFirst))
            fault = Fault::writeDestination;
    }
    if (fault == Fault::none) {
        fault = withFilter(settings.filter, converted.data.format.sampleRate, [&](const auto& filter) {
            std::function<double(const Peaks&)> gainFor;
            if (gain.perFile)
                gainFor = [&](const Peaks& peaks) { return gainForPeak(peaks, targetPeakFor(inBytes, gain.targetDbfs)); };
            const PassShapes shapes{passShape(filter, converted.data, cpus), passShape(filter, converted.data, cpus, alone)};
            return convertFrames(files, converted.data, filter, shapes, gainFor, converted.gain, word,
                                 converted.maxima, progress);
        });
    }
    if (fault == Fault::none && cutWhileRead(converted.data, converted.maxima.frameBytes, sourceStat)) {
        files.systemError = EIO;
        fault = Fault::readSource;
    }
    if (fault == Fault::none)
        fault = finishWhole(temp, job, settings, header, converted, word.outBytes != word.inBytes && !mendFirst,
                            seeks ? nullptr : &tagsOnTheWay, files.systemError);
    std::fclose(in);
    if (fault != Fault::none) {
        abandonTemp(temp);
        reportFault(fault, converted.data, files.systemError, job.source, job.destination);
        return false;
    }
    warnCutShort(job.source, settings, converted.maxima.frameBytes / std::uint64_t(2 * inBytes),
                 declaredFrames(converted.data));
    converted.outcome = Outcome::converted;
    return commitDestination(temp, job.destination, settings.force, converted.group);
}

} // namespace

bool convertFile(const FileJob& job, const Settings& settings, const GainChoice& gain, unsigned cpus, bool alone,
                 ConvertedFile& converted, ProgressCounter* progress) {
    // A sheet's file of data tracks alone goes into place with the sheet's
    // other files.
    if (job.raw) {
        converted.outcome = Outcome::copied;
        return copyAsItIs(job, settings, converted.group);
    }
    const AudioFormat from = sourceFormat(job.source);
    if (goesInChunks(job, settings, from))
        return convertInChunks(job, from, settings, gain, cpus, alone, converted, progress);
    return convertWhole(job, settings, gain, cpus, alone, converted, progress);
}
