#include "plan/albums.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <strings.h>

#include "format/flac_file.h"
#include "format/loudness_tags.h"
#include "format/wave_tags.h"
#include "plan/path_names.h"
#include "run/audio_source.h"
#include "sys/standard_streams.h"

namespace fs = std::filesystem;

namespace {

// What a file's tags say for its album.
struct AlbumTags {
    bool image = false;     // a FLAC image: its own album
    bool named = false;     // it has an ALBUM tag
    std::string album;
    bool albumGain = false; // it has an album loudness tag
};

AlbumTags albumTagsOf(const std::string& path, AudioFormat format) {
    AlbumTags t;
    std::vector<std::pair<std::string, std::string>> tags;
    if (format == AudioFormat::flac) {
        flacComments(path, tags);
        for (const auto& [name, value] : tags)
            if (!t.named && strcasecmp(name.c_str(), "ALBUM") == 0) {
                t.named = true;
                t.album = value;
            }
        // Looked for only in a file of an album.
        t.image = t.named && flacImage(path);
    } else {
        t.named = waveAlbumTag(path, t.album);
        bool tagChunk = false;
        double reference = 0.0;
        waveLoudnessTags(path, tagChunk, reference, &tags);
    }
    for (const auto& tag : tags)
        t.albumGain = t.albumGain || isAlbumTag(loudnessTagOf(tag.first));
    // An empty ALBUM names no album.
    t.named = t.named && !t.album.empty();
    return t;
}

std::string fullPath(const std::string& path) {
    std::error_code ec;
    fs::path p = fs::absolute(path, ec);
    return (ec ? fs::path(path) : p).lexically_normal().string();
}

} // namespace

std::vector<Album> albumsOf(Plan& plan, const Settings& settings) {
    std::vector<Album> albums;
    if (settings.loudnessTags != LoudnessTags::update && settings.loudnessTags != LoudnessTags::add)
        return albums;
    const bool adds = settings.loudnessTags == LoudnessTags::add;
    auto streamed = [](const FileJob& job) {
        return readsOnce(job.source) || isStandardOutput(job.destination.c_str());
    };
    // A sheet's files are its album.
    for (std::size_t s = 0; s < plan.sheets.size(); ++s) {
        const SheetJob& sheet = plan.sheets[s];
        if (sheet.jobs.empty())
            continue;
        bool tagged = adds, stream = false;
        for (std::size_t j : sheet.jobs) {
            const FileJob& job = plan.jobs[j];
            stream = stream || streamed(job);
            tagged = tagged || (!job.raw && albumTagsOf(job.source, job.format).albumGain);
        }
        if (!tagged || stream)
            continue;
        Album a;
        a.sheet = s;
        a.jobs = sheet.jobs;
        for (std::size_t j : sheet.jobs)
            plan.jobs[j].albumMember = !plan.jobs[j].raw;
        albums.push_back(std::move(a));
    }
    // Each folder of a source to convert, read once: its audio files by
    // ALBUM.
    // By full path: the job's index (SIZE_MAX: left alone), and the name as given.
    std::map<std::string, std::pair<std::size_t, std::string>> given;
    std::set<std::string> written;
    std::map<std::string, std::string> folders;  // full path: as the first source in it names it
    for (std::size_t i = 0; i < plan.jobs.size(); ++i) {
        const FileJob& job = plan.jobs[i];
        written.insert(fullPath(job.destination));
        if (job.fromSheet || job.raw || streamed(job))
            continue;
        given[fullPath(job.source)] = {i, job.source};
        folders.emplace(fs::path(fullPath(job.source)).parent_path().string(), fs::path(job.source).parent_path().string());
    }
    for (const Plan::LeftAlone& alone : plan.leftAlone)
        given.emplace(fullPath(alone.source), std::make_pair(SIZE_MAX, alone.source));
    for (const auto& [folder, shown] : folders) {
        std::vector<std::string> files;
        std::error_code ec;
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            // This tool's own temporary files, and the run's destinations, are no members.
            if (!it->is_regular_file(ec) || !isAudioName(name) || name.find(".toralune-") != std::string::npos)
                continue;
            const std::string path = it->path().lexically_normal().string();
            if (written.count(path) == 0 || given.count(path) != 0)
                files.push_back(path);
        }
        std::sort(files.begin(), files.end());
        std::map<std::string, Album> byName;
        std::map<std::string, bool> tagged;
        for (const std::string& path : files) {
            const auto at = given.find(path);
            const bool isJob = at != given.end() && at->second.first != SIZE_MAX;
            const AudioFormat format = isJob ? plan.jobs[at->second.first].format : sourceFormat(path);
            const AlbumTags t = albumTagsOf(path, format);
            if (!t.named || t.image)
                continue;
            Album& a = byName[t.album];
            a.name = t.album;
            tagged[t.album] = tagged[t.album] || t.albumGain || (adds && isJob);
            if (isJob)
                a.jobs.push_back(at->second.first);
            else if (at != given.end())
                a.others.push_back({at->second.second, format});
            else
                a.missing.push_back(joinPath(shown, fs::path(path).filename().string()));
        }
        for (auto& [name, a] : byName) {
            if (a.jobs.empty() || !tagged[name])
                continue;
            for (std::size_t j : a.jobs)
                plan.jobs[j].albumMember = true;
            albums.push_back(std::move(a));
        }
    }
    return albums;
}
