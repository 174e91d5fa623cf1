#include "conversion_plan.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <strings.h>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

bool isDirectory(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isWaveName(const fs::path& p) {
    std::string ext = p.extension().string();
    return strcasecmp(ext.c_str(), ".wav") == 0 || strcasecmp(ext.c_str(), ".wave") == 0;
}

std::string joinPath(const std::string& dir, const std::string& name) {
    if (dir.empty() || dir.back() == '/')
        return dir + name;
    return dir + "/" + name;
}

// The name a path ends in, ignoring trailing slashes ("rips/" is "rips").
std::string lastName(std::string path) {
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return fs::path(path).filename().string();
}

// The WAVE files under a directory, in a stable order, as paths relative to it.
std::vector<std::string> waveFilesUnder(const std::string& dir, std::string& problem) {
    std::vector<std::string> found;
    std::error_code ec;
    fs::recursive_directory_iterator it(dir, fs::directory_options::none, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        if (it->is_regular_file(ec) && isWaveName(it->path()))
            found.push_back(fs::relative(it->path(), dir, ec).string());
    }
    if (ec)
        problem = ec.message();
    std::sort(found.begin(), found.end());
    return found;
}

std::string key(const std::string& path) {
    std::error_code ec;
    fs::path p = fs::weakly_canonical(fs::absolute(path), ec);
    return ec ? path : p.string();
}

} // namespace

Plan planConversions(const Settings& s) {
    Plan plan;
    std::vector<FileJob> jobs;
    if (s.targetDirectory.empty()) {
        // "-" is standard input as SOURCE and standard output as DEST.
        std::string source = s.operands[0] == "-" ? "/dev/stdin" : s.operands[0];
        std::string destination = s.operands[1] == "-" ? "/dev/stdout" : s.operands[1];
        // Like cp, a directory as DEST receives the file under its own name.
        if (isDirectory(destination) && !isDirectory(source))
            destination = joinPath(destination, lastName(source));
        if (isDirectory(source))
            plan.refusals.push_back("toralune: " + source + ": is a directory (use -r -t DIR)");
        else
            jobs.push_back({source, destination});
    } else {
        for (const std::string& source : s.operands) {
            if (source == "-") {
                plan.refusals.push_back("toralune: -: standard input has no name to write under DIR (give SOURCE DEST)");
                continue;
            }
            if (!isDirectory(source)) {
                jobs.push_back({source, joinPath(s.targetDirectory, lastName(source))});
                continue;
            }
            if (!s.recursive) {
                plan.refusals.push_back("toralune: " + source + ": is a directory (use -r to convert the WAVE files in it)");
                continue;
            }
            std::string problem;
            std::string mirror = joinPath(s.targetDirectory, lastName(source));
            for (const std::string& relative : waveFilesUnder(source, problem))
                jobs.push_back({joinPath(source, relative), joinPath(mirror, relative)});
            if (!problem.empty())
                plan.refusals.push_back("toralune: " + source + ": can't read the directory: " + problem);
        }
    }
    std::map<std::string, const FileJob*> taken;
    for (const FileJob& job : jobs) {
        auto [at, fresh] = taken.emplace(key(job.destination), &job);
        if (!fresh) {
            plan.refusals.push_back("toralune: " + at->second->source + " and " + job.source +
                                    " would both be written to " + job.destination);
            plan.collided = true;
        }
    }
    if (!plan.collided)
        plan.jobs = std::move(jobs);
    return plan;
}
