#include "run/job_ends.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fcntl.h>
#include <unistd.h>

#include "cli/report.h"
#include "format/wave_header.h"
#include "format/wave_tags.h"
#include "run/audio_source.h"
#include "sys/standard_streams.h"

std::FILE* openSource(const std::string& source, struct stat& st) {
    Failure failure;
    std::FILE* f = openSourceFile(source, st, failure);
    if (f == nullptr)
        reportFailure(failure, SampleData{}, source, "");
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
    Failure created = direct ? openDirect(job.destination, temp) : createTemp(target, temp);
    if (created.failed()) {
        reportFailure(created, SampleData{}, job.source, job.destination);
        return false;
    }
    return true;
}

bool commitDestination(TempFile& temp, const std::string& destination, bool force, CommitGroup* group) {
    Failure committed = group != nullptr ? addToGroup(*group, temp, destination) : commitTemp(temp, force);
    reportFailure(committed, SampleData{}, "", destination);
    return !committed.failed();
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
    Failure cleared = clearWaveEmphasisTags(fileno(temp.stream), temp.origin, removed, stale);
    if (cleared.failed()) {
        systemError = cleared.error;
        return false;
    }
    reportTags(job, settings, removed, stale);
    return true;
}

// The job's source opened for reading and its destination for writing;
// null, with neither left open, where either cannot be.
std::FILE* openEnds(const FileJob& job, const Settings& settings, struct stat& sourceStat, TempFile& temp) {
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

