#include "run/job_ends.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fcntl.h>
#include <unistd.h>

#include "format/wave_header.h"
#include "format/wave_tags.h"
#include "run/audio_source.h"
#include "sys/standard_streams.h"

std::FILE* openSource(const std::string& source, struct stat& st, JobSaid& said) {
    Failure failure;
    std::FILE* f = openSourceFile(source, st, failure);
    if (f == nullptr)
        ::said(said, failure, SampleData{}, source, "");
    return f;
}


// The directories from DIR down to `destination` made where missing, and
// checked on the way: a symbolic link found there (out/rips -> /elsewhere,
// or one in a file's place) is never written through, so that what -r
// writes stays inside DIR. DIR itself, which the user named,
// may be one. True where the destination is not below DIR; else false with
// `link` the link found, or with errno set.
static bool realPathBelow(const std::string& dir, const std::string& destination, std::string& link) {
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

bool openDestination(const FileJob& job, const Settings& settings, const struct stat& sourceStat, TempFile& temp,
                     JobSaid& said) {
    auto refuse = [&](Fault fault, const std::string& detail, int error) {
        return ::said(said, {fault, error, detail}, SampleData{}, job.source, job.destination);
    };
    if (settings.recursive) {
        std::string link;
        if (!realPathBelow(settings.targetDirectory, job.destination, link)) {
            if (link == job.destination)
                return refuse(Fault::destinationIsLink, "", 0);
            if (!link.empty())
                return refuse(Fault::destinationThroughLink, link, 0);
            return refuse(Fault::createDestination, "", errno);
        }
    }
    struct stat destinationStat {};
    bool exists = lstat(job.destination.c_str(), &destinationStat) == 0;
    if (exists && isDanglingLink(job.destination)) {
        return refuse(Fault::destinationDangling, "", 0);
    }
    if (exists && stat(job.destination.c_str(), &destinationStat) == 0 && sameInode(sourceStat, destinationStat)) {
        return refuse(Fault::sameFileAsSource, job.destination, 0);
    }
    // A pipe or a device is written directly, and is nothing to keep; so is
    // standard output (`toralune -q in.wav /dev/stdout > out.wav`).
    bool direct = exists && (isStandardOutput(destinationStat) ||
                             (!S_ISREG(destinationStat.st_mode) && !S_ISDIR(destinationStat.st_mode)));
    if (exists && !direct && !settings.force) {
        return refuse(Fault::destinationExists, "", 0);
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
    Failure created = direct ? openDirect(job.destination, temp) : createTemp(target, temp);
    return ::said(said, created, SampleData{}, job.source, job.destination);
}

bool commitDestination(TempFile& temp, const std::string& destination, bool force, CommitGroup* group, JobSaid& said) {
    Failure committed = group != nullptr ? addToGroup(*group, temp, destination) : commitTemp(temp, force);
    return ::said(said, committed, SampleData{}, "", destination);
}

void noteTags(const FileJob& job, const Settings& settings, const std::vector<std::string>& removed,
              const std::vector<std::string>& stale, JobSaid& said) {
    if (settings.verbose && !removed.empty()) {
        JobNote n{JobNotice::tagsRemoved, job.source, job.destination, removed, 0, 0, {}};
        ::said(said, n);
    }
    if (!settings.quiet && !stale.empty())
        ::said(said, JobNote{JobNotice::tagsStale, job.source, "", stale, 0, 0, {}});
}

void warnCutShort(const std::string& source, const Settings& settings, std::uint64_t framesRead,
                  std::uint64_t declared, JobSaid& said) {
    if (!settings.quiet && declared != 0 && framesRead < declared)
        ::said(said, JobNote{JobNotice::endsInsideData, source, "", {}, framesRead, declared, {}});
}

bool headerHoldsWord(const std::string& source, const SampleData& data, int outBytes, JobSaid& said) {
    if (outBytes == sampleBytes(data) || headerFitsWord(data, outBytes))
        return true;
    return ::said(said, {Fault::headerTooSmall, 0, std::to_string(8 * outBytes)}, data, source, "");
}

void noteLoudness(const FileJob& job, const Settings& settings, const LoudnessEdit& edit, JobSaid& said) {
    if (settings.verbose && !edit.updated.empty())
        ::said(said, JobNote{JobNotice::loudnessUpdated, job.source, job.destination, edit.updated, 0, 0, {}});
    if (!settings.quiet && !edit.unwritten.empty())
        ::said(said, JobNote{JobNotice::loudnessNoRoom, job.source, "", edit.unwritten, 0, 0, {}});
}

bool settleWaveTags(TempFile& temp, const FileJob& job, const Settings& settings, int& systemError, JobSaid& said,
                    LoudnessEdit* loudness) {
    std::vector<std::string> removed, stale;
    errno = 0;
    if (std::fflush(temp.stream) != 0) {
        systemError = errno;
        return false;
    }
    Failure cleared = clearWaveEmphasisTags(fileno(temp.stream), temp.origin, removed, stale, loudness);
    if (cleared.failed()) {
        systemError = cleared.error;
        return false;
    }
    if (loudness != nullptr)
        removed.insert(removed.end(), loudness->removed.begin(), loudness->removed.end());
    noteTags(job, settings, removed, stale, said);
    if (loudness != nullptr)
        noteLoudness(job, settings, *loudness, said);
    return true;
}

// The job's source opened for reading and its destination for writing;
// null, with neither left open, where either cannot be.
std::FILE* openEnds(const FileJob& job, const Settings& settings, struct stat& sourceStat, TempFile& temp,
                    JobSaid& said) {
    std::FILE* in = openSource(job.source, sourceStat, said);
    if (in == nullptr)
        return nullptr;
    if (!openDestination(job, settings, sourceStat, temp, said)) {
        std::fclose(in);
        return nullptr;
    }
    return in;
}

bool copyAsItIs(const FileJob& job, const Settings& settings, CommitGroup* group, JobSaid& said) {
    struct stat sourceStat {};
    TempFile temp;
    std::FILE* in = openEnds(job, settings, sourceStat, temp, said);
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
        const Fault which = fault == Fault::writeDestination ? fault : Fault::readSource;
        return ::said(said, {which, files.systemError, ""}, SampleData{}, job.source, job.destination);
    }
    return commitDestination(temp, job.destination, settings.force, group, said);
}

