#include "conversion_plan.h"

#include "convert_tracks.h"
#include "cue_sheet.h"
#include "flac_file.h"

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
    // stat follows symbolic links, so a link to a directory counts as one. A path that does not
    // exist gives false and is handled as a file name from there on.
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool hasExtension(const fs::path& p, const char* ext) {
    // Case is ignored and only the last extension counts: "A.WAV" is audio, and "disc.cue.wav" is
    // audio rather than a sheet.
    return strcasecmp(p.extension().string().c_str(), ext) == 0;
}

bool isAudioName(const fs::path& p) {
    return hasExtension(p, ".wav") || hasExtension(p, ".wave") || hasExtension(p, ".flac");
}

bool isSheetName(const fs::path& p) {
    return hasExtension(p, ".cue");
}

std::string joinPath(const std::string& dir, const std::string& name) {
    // An empty directory must add no slash: parentOf("disc.cue") is "", and "/track.wav" would
    // point at the root instead of the current directory.
    if (dir.empty() || dir.back() == '/')
        return dir + name;
    return dir + "/" + name;
}

// The name a path ends in, ignoring trailing slashes ("rips/" is "rips").
std::string lastName(std::string path) {
    // Without this, filename() of "rips/" would be empty. The size test leaves "/" itself alone.
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return fs::path(path).filename().string();
}

// The audio files and cue sheets under a directory, in a stable order, as
// paths relative to it.
std::vector<std::string> filesUnder(const std::string& dir, std::string& problem) {
    std::vector<std::string> found;
    std::error_code ec;
    fs::recursive_directory_iterator it(dir, fs::directory_options::none, ec), end;
    // An error in opening or advancing the iterator ends the walk. The files found up to then are
    // still returned, with `problem` telling the caller that the list is incomplete.
    for (; !ec && it != end; it.increment(ec)) {
        if (it->is_regular_file(ec) && (isAudioName(it->path()) || isSheetName(it->path())))
            found.push_back(fs::relative(it->path(), dir, ec).string());
    }
    if (ec)
        problem = ec.message();
    std::sort(found.begin(), found.end());
    return found;
}

// One spelling for paths that are compared: "out/./a.wav" and "out/a.wav" get the same key. The
// weak form also accepts a destination that does not exist yet; if resolving fails, the path
// stands as given.
std::string key(const std::string& path) {
    std::error_code ec;
    fs::path p = fs::weakly_canonical(fs::absolute(path), ec);
    return ec ? path : p.string();
}

std::string parentOf(const std::string& path) {
    return fs::path(path).parent_path().string();
}

bool convertsPart(const TrackPart& part, const CueSheet& sheet, Emphasis emphasis) {
    // `part.track` is a position counted from 1, not the number printed in the sheet: 1 selects
    // tracks[0]. The automatic and flagged modes come out the same here, since a sheet is at hand.
    bool flagged = sheet.tracks[std::size_t(part.track - 1)].preEmphasis;
    return emphasis == Emphasis::all || (flagged && emphasis != Emphasis::none);
}

// A cue sheet's files, each to `directory` under the name the sheet gives
// it, and the new sheet to `sheetDestination`. A sheet that cannot be read,
// or names a file that is missing, is refused whole: nothing of it is written.
void planSheet(const std::string& source, const std::string& directory, const std::string& sheetDestination,
               const Settings& settings, std::vector<FileJob>& jobs, Plan& plan) {
    CueSheet sheet;
    std::string problem;
    if (!readCueSheet(source, sheet, problem)) {
        plan.refusals.push_back("toralune: " + source + ": " + problem);
        return;
    }
    const std::string home = parentOf(source);
    for (const std::string& name : sheet.files) {
        fs::path p(name);
        bool outside = p.is_absolute() || std::any_of(p.begin(), p.end(), [](const fs::path& c) { return c == ".."; });
        if (outside) {
            plan.refusals.push_back("toralune: " + source + ": FILE \"" + name +
                                    "\" is outside the sheet's directory, so the new sheet could not name it as it is");
            return;
        }
        struct stat st {};
        if (stat(joinPath(home, name).c_str(), &st) != 0) {
            plan.refusals.push_back("toralune: " + source + ": FILE \"" + name + "\" is missing (" + joinPath(home, name) +
                                    ": " + std::strerror(errno) + ")");
            return;
        }
        // A sheet's positions are in a file: a pipe's reader would wait for
        // a writer that may never come, and a device has no end.
        if (!S_ISREG(st.st_mode)) {
            plan.refusals.push_back("toralune: " + source + ": FILE \"" + name + "\" is not a regular file");
            return;
        }
    }
    std::vector<int> converted;
    bool anyFlagged = false;
    for (const CueTrack& t : sheet.tracks)
        anyFlagged = anyFlagged || t.preEmphasis;
    if (!anyFlagged && flagsDecide(settings.emphasis)) {
        plan.notes.push_back("toralune: " + source +
                             ": no track is flagged for pre-emphasis; nothing written (--emphasis=all converts every track)");
        return;
    }
    SheetJob sheetJob{source, sheetDestination, "", {}, {}};
    for (std::size_t f = 0; f < sheet.files.size(); ++f) {
        FileJob job{joinPath(home, sheet.files[f]), joinPath(directory, sheet.files[f]), true, {},
                    f > 0 ? joinPath(home, sheet.files[f - 1]) : std::string()};
        for (const TrackPart& part : sheet.parts) {
            if (part.file != f)
                continue;
            const CueTrack& track = sheet.tracks[std::size_t(part.track - 1)];
            bool convert = convertsPart(part, sheet, settings.emphasis);
            job.parts.push_back({track.number, part.start, part.end, track.preEmphasis, convert});
            if (convert && std::find(converted.begin(), converted.end(), track.number) == converted.end())
                converted.push_back(track.number);
        }
        sheetJob.jobs.push_back(jobs.size());
        jobs.push_back(std::move(job));
    }
    sheetJob.text = withoutPreEmphasis(sheet.text, converted);
    if (!converted.empty())
        sheetJob.stale = staleRemarks(sheet.text);
    plan.sheets.push_back(std::move(sheetJob));
}

// A FLAC source with a cue sheet in a CUESHEET comment and no CUESHEET block:
// the comment's flags decide, as a sheet's do. Where they decide, a sheet
// that cannot be read, or that names several files (which of them is this
// one is not known), refuses the source; false then.
bool planCommentSheet(FileJob& job, const Settings& settings, Plan& plan) {
    // True means the job stays in the plan. When no usable comment is found its parts stay empty,
    // and it goes on as a plain file.
    std::string text;
    if (settings.emphasis == Emphasis::none || sourceFormat(job.source) != AudioFormat::flac ||
        !flacSheetComment(job.source, text))
        return true;
    CueSheet sheet;
    sheet.text = text;
    std::string problem;
    if (!cueSheetOfText(sheet, problem) || sheet.files.size() != 1) {
        if (!flagsDecide(settings.emphasis))
            return true;  // every frame converted whatever the sheet says
        plan.refusals.push_back("toralune: " + job.source + ": CUESHEET comment: " +
                                (problem.empty() ? "its sheet names several files" : problem) +
                                "; nothing written (--emphasis=all converts it all)");
        return false;
    }
    job.fromComment = true;
    // The sheet names exactly one file by now, so all its parts belong to this source and need no
    // filtering by file as in planSheet.
    for (const TrackPart& part : sheet.parts) {
        const CueTrack& track = sheet.tracks[std::size_t(part.track - 1)];
        job.parts.push_back({track.number, part.start, part.end, track.preEmphasis,
                             convertsPart(part, sheet, settings.emphasis)});
    }
    return true;
}

} // namespace

// Without a target directory, operands[0] and operands[1] are read unchecked, so the caller must
// have made sure that both exist.
Plan planConversions(const Settings& s) {
    Plan plan;
    std::vector<FileJob> jobs;
    if (s.targetDirectory.empty() && isSheetName(s.operands[0]) && !isDirectory(s.operands[0])) {
        // The new sheet is DEST (or goes into it); its files beside it.
        std::string destination = s.operands[1];
        // With "out" a directory, "disc.cue" becomes "out/disc.cue" and its audio goes under
        // "out".
        if (isDirectory(destination))
            destination = joinPath(destination, lastName(s.operands[0]));
        planSheet(s.operands[0], parentOf(destination), destination, s, jobs, plan);
    } else if (s.targetDirectory.empty()) {
        // "-" is standard input as SOURCE and standard output as DEST.
        std::string source = s.operands[0] == "-" ? "/dev/stdin" : s.operands[0];
        std::string destination = s.operands[1] == "-" ? "/dev/stdout" : s.operands[1];
        // Like cp, a directory as DEST receives the file under its own name.
        if (isDirectory(destination) && !isDirectory(source))
            destination = joinPath(destination, lastName(source));
        if (isDirectory(source))
            plan.refusals.push_back("toralune: " + source + ": is a directory (use -r -t DIR)");
        else
            jobs.push_back({source, destination, false, {}, {}});
    } else {
        for (const std::string& source : s.operands) {
            if (source == "-") {
                plan.refusals.push_back("toralune: -: standard input has no name to write under DIR (give SOURCE DEST)");
                continue;
            }
            // A missing source also takes this branch, as isDirectory is false for it.
            if (!isDirectory(source)) {
                if (isSheetName(source))
                    planSheet(source, s.targetDirectory, joinPath(s.targetDirectory, lastName(source)), s, jobs, plan);
                else
                    jobs.push_back({source, joinPath(s.targetDirectory, lastName(source)), false, {}, {}});
                continue;
            }
            if (!s.recursive) {
                plan.refusals.push_back("toralune: " + source + ": is a directory (use -r to convert the WAVE files in it)");
                continue;
            }
            std::string problem;
            // The directory's own name is kept under the target: "a/b.wav" found in "rips/" with
            // target "out" goes to "out/rips/a/b.wav".
            std::string mirror = joinPath(s.targetDirectory, lastName(source));
            std::vector<std::string> found = filesUnder(source, problem);
            // The files a sheet names go with the sheet, its flags deciding.
            std::size_t before = jobs.size();
            // Sheets go first, because the jobs they add are what the second pass checks the audio
            // files against.
            for (const std::string& relative : found)
                if (isSheetName(relative))
                    planSheet(joinPath(source, relative), parentOf(joinPath(mirror, relative)), joinPath(mirror, relative), s,
                              jobs, plan);
            std::vector<std::string> named;
            // Starting at `before` limits the list to jobs added for this directory.
            for (std::size_t j = before; j < jobs.size(); ++j)
                named.push_back(key(jobs[j].source));
            for (const std::string& relative : found) {
                if (isSheetName(relative))
                    continue;
                std::string path = joinPath(source, relative);
                if (std::find(named.begin(), named.end(), key(path)) == named.end())
                    jobs.push_back({path, joinPath(mirror, relative), false, {}, {}});
            }
            if (!problem.empty())
                plan.refusals.push_back("toralune: " + source + ": can't read the directory: " + problem);
        }
    }
    std::vector<FileJob> planned;
    // Jobs from a sheet skip the comment check, their parts being settled already.
    for (FileJob& job : jobs)
        if (job.fromSheet || planCommentSheet(job, s, plan))
            planned.push_back(std::move(job));
    jobs = std::move(planned);
    // Destination to the source written there.
    std::map<std::string, std::string> taken;
    auto take = [&](const std::string& source, const std::string& destination) {
        // emplace leaves an existing entry alone, so `at->second` is the first source to claim the
        // path. With target "out", "a/x.wav" and "b/x.wav" both claim "out/x.wav", and the second
        // is reported.
        auto [at, fresh] = taken.emplace(key(destination), source);
        if (!fresh) {
            plan.refusals.push_back("toralune: " + at->second + " and " + source + " would both be written to " +
                                    destination);
            plan.collided = true;
        }
    };
    for (const FileJob& job : jobs)
        take(job.source, job.destination);
    // Sheets share the map with the audio, so a sheet and an audio file cannot claim one path
    // either.
    for (const SheetJob& sheet : plan.sheets)
        take(sheet.source, sheet.destination);
    // The refusals and notes remain for the caller to report.
    if (plan.collided)
        plan.sheets.clear();
    else
        plan.jobs = std::move(jobs);
    return plan;
}
