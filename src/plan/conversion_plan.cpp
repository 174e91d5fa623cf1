#include "plan/conversion_plan.h"

#include "run/audio_source.h"
#include "plan/cue_sheet.h"
#include "plan/evidence.h"
#include "format/flac_file.h"
#include "plan/path_names.h"
#include "plan/source_tree.h"

#include <algorithm>
#include <cctype>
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

// The name a path ends in, ignoring trailing slashes ("rips/" is "rips").
std::string lastName(std::string path) {
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return fs::path(path).filename().string();
}

std::string key(const std::string& path) {
    std::error_code ec;
    fs::path p = fs::weakly_canonical(fs::absolute(path), ec);
    return ec ? path : p.string();
}

std::string parentOf(const std::string& path) {
    return fs::path(path).parent_path().string();
}

// A data track's sectors are copied as they are, whatever is asked.
bool convertsPart(const TrackPart& part, const CueSheet& sheet, Emphasis emphasis) {
    const CueTrack& track = sheet.tracks[std::size_t(part.track - 1)];
    if (track.data)
        return false;
    return emphasis == Emphasis::all || (track.preEmphasis && emphasis != Emphasis::none);
}

// The parts of the sheet's file `f`, each as the job converts or copies it.
void addSheetParts(FileJob& job, const CueSheet& sheet, std::size_t f, Emphasis emphasis) {
    for (const TrackPart& part : sheet.parts) {
        if (part.file != f)
            continue;
        const CueTrack& track = sheet.tracks[std::size_t(part.track - 1)];
        job.parts.push_back({track.number, part.start, part.end, track.preEmphasis, convertsPart(part, sheet, emphasis),
                             track.data});
    }
}

bool existsAt(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool outsideItsDirectory(const fs::path& p) {
    return p.is_absolute() || std::any_of(p.begin(), p.end(), [](const fs::path& c) { return c == ".."; });
}

// The one entry of `dir` that `matches` takes, or "" when none or several do.
template <class Matches>
std::string onlyEntry(const std::string& dir, Matches matches) {
    std::string found;
    std::error_code ec;
    for (fs::directory_iterator it(dir.empty() ? "." : dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        // Its own error code: one entry unreadable ends no walk.
        std::error_code entryError;
        if (!matches(name) || it->is_directory(entryError))
            continue;
        if (!found.empty())
            return "";
        found = name;
    }
    return found;
}

// `sub`, a directory below `home`, as the disk spells it: each name as
// written where that directory is there, else the one directory there whose
// name differs only in case. False when there is none, or several.
bool directoryIgnoringCase(const std::string& home, const std::string& sub, std::string& found) {
    found.clear();
    for (const fs::path& part : fs::path(sub)) {
        const std::string name = part.string(), at = joinPath(home, found);
        std::error_code ec;
        if (fs::is_directory(joinPath(at, name), ec)) {
            found = found.empty() ? name : joinPath(found, name);
            continue;
        }
        std::string match;
        for (fs::directory_iterator it(at.empty() ? "." : at, ec), end; !ec && it != end; it.increment(ec)) {
            std::string entry = it->path().filename().string();
            std::error_code dirError;
            if (strcasecmp(entry.c_str(), name.c_str()) != 0 || !it->is_directory(dirError))
                continue;
            if (!match.empty())
                return false;
            match = entry;
        }
        if (match.empty())
            return false;
        found = found.empty() ? match : joinPath(found, match);
    }
    return true;
}

// Where a sheet's FILE is, relative to the sheet's directory `home`, as
// rippers and later tools leave them: the name as written; Windows
// separators mapped and the base name beside the sheet ("Album\Track.wav",
// "D:\Music\x.wav"); a name differing only in case; the same stem with
// another extension the tool reads (the WAVE image compressed to FLAC after
// the sheet was written). `how` says which substitution.
bool locateFile(const std::string& home, const std::string& name, std::string& relative, Located& how) {
    std::string mapped = name;
    std::replace(mapped.begin(), mapped.end(), '\\', '/');
    std::string base = fs::path(mapped).filename().string();
    if (base.size() > 2 && base[1] == ':')
        base.erase(0, 2);  // "D:x.wav"
    // Only a Windows name is taken beside the sheet: a POSIX one outside
    // its directory ("../x.wav", "/x.wav") names another file, if any.
    const bool windows = name.find('\\') != std::string::npos ||
                         (name.size() > 2 && name[1] == ':' && std::isalpha(static_cast<unsigned char>(name[0])));
    // A Windows name relative to the sheet ("Album\Track.wav") is first
    // looked for where its separators mapped lead.
    std::vector<std::string> tries;
    std::vector<Located> hows;
    if (!outsideItsDirectory(fs::path(name)))
        tries.push_back(name), hows.push_back(Located::asWritten);
    if (windows && mapped != name && !outsideItsDirectory(fs::path(mapped)) && !(mapped.size() > 1 && mapped[1] == ':'))
        tries.push_back(mapped), hows.push_back(Located::separatorsMapped);
    if (windows && !base.empty() && base != name && base != mapped)
        tries.push_back(base), hows.push_back(Located::baseName);
    for (std::size_t t = 0; t < tries.size(); ++t)
        if (existsAt(joinPath(home, tries[t]))) {
            relative = tries[t];
            how = hows[t];
            return true;
        }
    auto inDirectoryOf = [&](const std::string& tried, auto matches, Located what) {
        fs::path p(tried);
        std::string sub, file = p.filename().string();
        // Its directories too may differ in case from the disk's.
        if (!directoryIgnoringCase(home, p.parent_path().string(), sub))
            return false;
        std::string entry = onlyEntry(joinPath(home, sub), [&](const std::string& e) { return matches(e, file); });
        if (entry.empty())
            return false;
        relative = sub.empty() ? entry : joinPath(sub, entry);
        how = what;
        return true;
    };
    auto sameButCase = [](const std::string& e, const std::string& file) { return strcasecmp(e.c_str(), file.c_str()) == 0; };
    auto sameStem = [](const std::string& e, const std::string& file) {
        fs::path ep(e), fp(file);
        return isAudioName(ep) && strcasecmp(ep.stem().string().c_str(), fp.stem().string().c_str()) == 0 &&
               strcasecmp(ep.extension().string().c_str(), fp.extension().string().c_str()) != 0;
    };
    for (const std::string& tried : tries)
        if (inDirectoryOf(tried, sameButCase, Located::caseDiffers))
            return true;
    for (const std::string& tried : tries)
        if (inDirectoryOf(tried, sameStem, Located::otherExtension))
            return true;
    return false;
}

// What planning a sheet found: the files it names (their keys) are the
// sheet's, whatever became of it, and never converted apart from it.
struct SheetClaim {
    std::vector<std::string> files;  // keys
    std::vector<std::string> paths;  // the same files, for messages
    void add(const std::string& path) {
        files.push_back(key(path));
        paths.push_back(path);
    }
};

// What the -r walk would not have entered on `relative`'s way down from
// `home`: a symbolic link, or DIR (named in `where`). none for nothing.
Fault unwalkedOnTheWay(const std::string& home, const std::string& relative, const std::string& targetDirectory,
                       std::string& where) {
    struct stat target {};
    const bool known = stat(targetDirectory.c_str(), &target) == 0;
    std::string path = home;
    for (const fs::path& name : fs::path(relative)) {
        path = joinPath(path, name.string());
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0)
            return Fault::none;
        where = path;
        if (S_ISLNK(st.st_mode))
            return Fault::sheetFileThroughLink;
        if (known && st.st_dev == target.st_dev && st.st_ino == target.st_ino)
            return Fault::sheetFileInTarget;
    }
    return Fault::none;
}

// Where each of the sheet's files is, relative to its directory `home`,
// each claimed for the sheet. The first that cannot be read from there
// refuses the sheet (false). `found`: -r found the sheet, whose tree's links
// are not followed and whose DIR is not walked.
bool placeSheetFiles(const std::string& source, const std::string& home, const CueSheet& sheet, bool found,
                     const Settings& settings, SheetClaim& claim, std::vector<std::string>& onDisk, Plan& plan) {
    Refusal first;
    auto refuse = [&](Fault fault, const std::string& name, const std::string& other = "", int error = 0) {
        if (first.failure.failed())
            return;
        first = refusal(source, fault, name, error);
        first.other = other;
    };
    for (const std::string& name : sheet.files) {
        std::string relative;
        Located how = Located::asWritten;
        if (locateFile(home, name, relative, how)) {
            claim.add(joinPath(home, relative));
            onDisk.push_back(relative);
            // A sheet's positions are in a file: a pipe's reader would wait
            // for a writer that may never come, and a device has no end.
            struct stat st {};
            if (!first.failure.failed() && (stat(joinPath(home, relative).c_str(), &st) != 0 || !S_ISREG(st.st_mode)))
                refuse(Fault::sheetFileNotRegular, name);
            std::string where;
            if (Fault why = found ? unwalkedOnTheWay(home, relative, settings.targetDirectory, where) : Fault::none;
                why != Fault::none)
                refuse(why, name, where);
            if (how != Located::asWritten)
                plan.notes.push_back(Note{Notice::fileTakenToBe, source, name, joinPath(home, relative), how, {}});
            continue;
        }
        if (first.failure.failed())
            continue;
        if (outsideItsDirectory(fs::path(name))) {
            refuse(Fault::sheetFileOutside, name);
        } else {
            struct stat st {};
            int error = stat(joinPath(home, name).c_str(), &st) != 0 ? errno : EISDIR;
            refuse(Fault::sheetFileMissing, name, joinPath(home, name), error);
        }
    }
    if (first.failure.failed())
        plan.refusals.push_back(first);
    return !first.failure.failed();
}

// The sheet's files as jobs, each to `directory` under the name it has
// beside the sheet; `converted`: the tracks they convert.
std::vector<FileJob> sheetJobsOf(const CueSheet& sheet, const std::string& home, const std::string& directory,
                                 const std::vector<std::string>& onDisk, const Settings& settings,
                                 std::vector<int>& converted) {
    std::vector<FileJob> sheetJobs;
    for (std::size_t f = 0; f < sheet.files.size(); ++f) {
        // A file of data tracks alone (a mixed-mode disc's BINARY file) is
        // no audio: copied as it is, and no history for the file after it.
        const bool raw = f < sheet.dataOnly.size() && sheet.dataOnly[f];
        FileJob job{joinPath(home, onDisk[f]), joinPath(directory, onDisk[f]), true, {},
                    f > 0 && !(f - 1 < sheet.dataOnly.size() && sheet.dataOnly[f - 1]) ? joinPath(home, onDisk[f - 1])
                                                                                         : std::string()};
        job.raw = raw;
        if (!raw)
            job.format = sourceFormat(job.source);
        addSheetParts(job, sheet, f, settings.emphasis);
        for (const SheetPart& part : job.parts)
            if (part.convert && std::find(converted.begin(), converted.end(), part.track) == converted.end())
                converted.push_back(part.track);
        if (!job.history.empty())
            job.historyFormat = sheetJobs.back().format;
        sheetJobs.push_back(std::move(job));
    }
    return sheetJobs;
}

// Every file is opened and measured against the sheet before the first
// frame of any is written: a flagged track past the end of its file
// (a streamed WAVE file's end counted from its size) is a damaged sheet.
// A destination that is there already, without -f, would fail one file
// after the others were written, or the sheet after all of them. False,
// the sheet refused, where any of that is so.
bool sheetSetFits(const std::string& source, const std::string& sheetDestination,
                  const std::vector<FileJob>& sheetJobs, const Settings& settings, Plan& plan) {
    auto taken = [&](const std::string& destination) {
        struct stat st {};
        if (settings.force || settings.dryRun || lstat(destination.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            return false;
        plan.causes.push_back(refusal(destination, Fault::destinationExists));
        return true;
    };
    std::size_t unfit = 0;
    const bool sheetTaken = taken(sheetDestination);
    for (const FileJob& job : sheetJobs) {
        if (taken(job.destination)) {
            ++unfit;
            continue;
        }
        if (job.raw)
            continue;
        std::uint32_t rate = 0;
        std::uint64_t frames = 0;
        if (!probeSource(job.source, job.format, rate, frames, &plan.probed)) {
            ++unfit;
            continue;
        }
        if (Failure misfit = sheetMisfit(job, rate, frames); misfit.failed()) {
            Refusal r;
            r.file = job.source;
            r.failure = misfit;
            plan.causes.push_back(r);
            ++unfit;
        }
    }
    if (unfit == 0 && !sheetTaken)
        return true;
    Refusal r = refusal(source, unfit == 0 ? Fault::newSheetTaken
                                : sheetTaken ? Fault::sheetFilesUnfitAndTaken : Fault::sheetFilesUnfit);
    r.count = unfit;
    r.of = sheetJobs.size();
    plan.refusals.push_back(r);
    return false;
}

// A sheet's files, each to `directory` under the name it has beside the
// sheet, and the new sheet to `sheetDestination`. All or nothing: a sheet
// that cannot be read, names a file that is missing, or has a file that
// cannot be converted, is refused whole, before any of it is written.
// `found`: -r found it, and a sheet that flags nothing is counted, not
// named; its tree's links are not followed and its DIR is not walked, so a
// FILE reached through either is refused with the sheet, as the walk says.
SheetClaim planSheet(const std::string& source, const std::string& directory, const std::string& sheetDestination,
                     const Settings& settings, std::vector<FileJob>& jobs, Plan& plan, bool found = false) {
    SheetClaim claim;
    CueSheet sheet;
    const std::string home = parentOf(source);
    if (Failure f = readCueSheet(source, sheet); f.failed()) {
        for (const std::string& name : fileNamesOf(sheet.text)) {
            std::string relative;
            Located how = Located::asWritten;
            if (locateFile(home, name, relative, how))
                claim.add(joinPath(home, relative));
        }
        Refusal r;
        r.file = source;
        r.failure = f;
        plan.refusals.push_back(r);
        return claim;
    }
    std::vector<std::string> onDisk;
    if (!placeSheetFiles(source, home, sheet, found, settings, claim, onDisk, plan))
        return claim;
    Verdict verdict = judge(sheetEvidence(sheet), settings.emphasis, true);
    if (!verdict.write) {
        plan.leftAlone.push_back({source, verdict.reason});
        if (found)
            ++plan.flatFound;
        else
            plan.notes.push_back(Note{Notice::sheetLeftAlone, source, "", "", Located::asWritten, verdict.reason});
        return claim;
    }
    std::vector<int> converted;
    std::vector<FileJob> sheetJobs = sheetJobsOf(sheet, home, directory, onDisk, settings, converted);
    if (!sheetSetFits(source, sheetDestination, sheetJobs, settings, plan))
        return claim;
    SheetJob sheetJob{source, sheetDestination, "", {}, {}};
    const bool remarks = !staleRemarks(sheet.text).empty();
    for (FileJob& job : sheetJobs) {
        job.sheetConverts = !converted.empty();
        job.loudnessRemarks = remarks;
        sheetJob.jobs.push_back(jobs.size());
        jobs.push_back(std::move(job));
    }
    sheetJob.text = withoutPreEmphasis(sheet.text, converted);
    if (!converted.empty())
        sheetJob.stale = staleRemarks(sheet.text);
    plan.sheets.push_back(std::move(sheetJob));
    return claim;
}

// The sheets -r finds under a directory source. A file two of them name
// (disc.cue and "disc (EAC).cue") refuses the folders of both, and nothing
// in them is written; the rest of the tree goes on. `claimed`: the files the
// sheets name; `refusedFolders`: keys of the folders refused.
void planTreeSheets(const std::string& source, const std::string& mirror, const std::vector<std::string>& found,
                    const Settings& s, std::vector<FileJob>& jobs, Plan& plan, std::vector<std::string>& claimed,
                    std::vector<std::string>& refusedFolders) {
    struct Planned {
        std::string sheet;
        Plan plan;
        std::vector<FileJob> jobs;
        SheetClaim claim;
    };
    std::vector<Planned> planned;
    std::map<std::string, std::size_t> namedBy;
    for (const std::string& relative : found) {
        if (!isSheetName(relative))
            continue;
        Planned p;
        p.sheet = joinPath(source, relative);
        p.claim = planSheet(p.sheet, parentOf(joinPath(mirror, relative)), joinPath(mirror, relative), s, p.jobs,
                            p.plan, true);
        for (std::size_t f = 0; f < p.claim.files.size(); ++f) {
            auto [at, fresh] = namedBy.emplace(p.claim.files[f], planned.size());
            if (fresh || at->second == planned.size())
                continue;
            const std::string& other = planned[at->second].sheet;
            for (const std::string& folder : {parentOf(other), parentOf(p.sheet)})
                if (std::find(refusedFolders.begin(), refusedFolders.end(), key(folder)) == refusedFolders.end())
                    refusedFolders.push_back(key(folder));
            Refusal r = refusal(other, Fault::namedByTwoSheets, p.claim.paths[f]);
            r.other = p.sheet;
            plan.refusals.push_back(r);
        }
        claimed.insert(claimed.end(), p.claim.files.begin(), p.claim.files.end());
        planned.push_back(std::move(p));
    }
    for (Planned& p : planned) {
        // Said as found, whether or not its folder is refused.
        plan.causes.insert(plan.causes.end(), p.plan.causes.begin(), p.plan.causes.end());
        plan.probed.lines.insert(plan.probed.lines.end(), p.plan.probed.lines.begin(), p.plan.probed.lines.end());
        if (std::find(refusedFolders.begin(), refusedFolders.end(), key(parentOf(p.sheet))) != refusedFolders.end())
            continue;
        const std::size_t offset = jobs.size();
        for (SheetJob& sheet : p.plan.sheets) {
            for (std::size_t& j : sheet.jobs)
                j += offset;
            plan.sheets.push_back(std::move(sheet));
        }
        for (FileJob& job : p.jobs)
            jobs.push_back(std::move(job));
        plan.notes.insert(plan.notes.end(), p.plan.notes.begin(), p.plan.notes.end());
        plan.refusals.insert(plan.refusals.end(), p.plan.refusals.begin(), p.plan.refusals.end());
        plan.leftAlone.insert(plan.leftAlone.end(), p.plan.leftAlone.begin(), p.plan.leftAlone.end());
        plan.flatFound += p.plan.flatFound;
    }
}

// A sheet beside a source named on the command line, and where its files are.
struct SheetBeside {
    std::string path;
    Failure problem;  // why it cannot be read, if it cannot
    CueSheet sheet;
    std::vector<std::string> onDisk;  // per sheet.files, relative to its directory ("" when missing)
    std::vector<std::string> keys;    // the same files' keys
    std::vector<Located> hows;        // the substitutions locateFile made
};

// The sheets in `source`'s directory that name it (each directory read once
// a run).
std::vector<const SheetBeside*> sheetsNaming(const std::string& source,
                                             std::map<std::string, std::vector<SheetBeside>>& cache) {
    const std::string home = parentOf(source);
    auto [at, fresh] = cache.emplace(key(home.empty() ? "." : home), std::vector<SheetBeside>{});
    if (fresh) {
        std::vector<std::string> sheets;
        std::error_code ec;
        for (fs::directory_iterator it(home.empty() ? "." : home, ec), end; !ec && it != end; it.increment(ec))
            if (isSheetName(it->path()) && !it->is_directory(ec))
                sheets.push_back(joinPath(home, it->path().filename().string()));
        std::sort(sheets.begin(), sheets.end());
        for (const std::string& path : sheets) {
            SheetBeside b;
            b.path = path;
            b.problem = readCueSheet(path, b.sheet);
            for (const std::string& name : !b.problem.failed() ? b.sheet.files : fileNamesOf(b.sheet.text)) {
                std::string relative;
                Located how = Located::asWritten;
                bool found = locateFile(home, name, relative, how);
                b.onDisk.push_back(found ? relative : "");
                b.keys.push_back(found ? key(joinPath(home, relative)) : "");
                b.hows.push_back(how);
            }
            at->second.push_back(std::move(b));
        }
    }
    std::vector<const SheetBeside*> naming;
    const std::string wanted = key(source);
    for (const SheetBeside& b : at->second)
        if (std::find(b.keys.begin(), b.keys.end(), wanted) != b.keys.end())
            naming.push_back(&b);
    return naming;
}

// A named source that a sheet beside it names: that sheet's flags decide
// its tracks (the sheet itself is not written: the user named the file).
// False when nothing is to be written for it.
bool planBySheetBeside(FileJob& job, const SheetBeside& beside, const Settings& settings, Plan& plan) {
    if (beside.problem.failed()) {
        Refusal r = refusal(job.source, Fault::sheetBesideUnreadable);
        r.other = beside.path;
        r.cause = beside.problem;
        plan.refusals.push_back(r);
        return false;
    }
    const CueSheet& sheet = beside.sheet;
    const std::string wanted = key(job.source);
    std::size_t f = std::size_t(std::find(beside.keys.begin(), beside.keys.end(), wanted) - beside.keys.begin());
    if (beside.hows[f] != Located::asWritten)
        plan.notes.push_back(Note{Notice::fileTakenToBe, beside.path, sheet.files[f], job.source, beside.hows[f], {}});
    const std::size_t before = job.parts.size();
    addSheetParts(job, sheet, f, settings.emphasis);
    const bool flagged = std::any_of(job.parts.begin() + std::ptrdiff_t(before), job.parts.end(),
                                     [](const SheetPart& p) { return p.preEmphasis; });
    Evidence evidence;
    evidence.from = EvidenceFrom::sheet;
    evidence.flagged = flagged;
    if (!judge(evidence, settings.emphasis, true).write) {
        const LeftAloneWhy reason{Unflagged::noTrackBeside, beside.path};
        plan.leftAlone.push_back({job.source, reason});
        plan.notes.push_back(Note{Notice::fileLeftAlone, job.source, "", "", Located::asWritten, reason});
        return false;
    }
    job.fromSheet = true;
    if (f > 0 && !beside.onDisk[f - 1].empty()) {
        job.history = joinPath(parentOf(job.source), beside.onDisk[f - 1]);
        job.historyFormat = sourceFormat(job.history);
    }
    std::uint32_t rate = 0;
    std::uint64_t frames = 0;
    // One that cannot be opened fails in its conversion, which says why.
    if (!probeSource(job.source, job.format, rate, frames, nullptr))
        return true;
    if (Failure misfit = sheetMisfit(job, rate, frames); misfit.failed()) {
        Refusal r = refusal(job.source, Fault::sheetBesideMisfit);
        r.other = beside.path;
        r.cause = misfit;
        plan.refusals.push_back(r);
        return false;
    }
    return true;
}

// A source that is no sheet's file, judged by its own evidence; false when
// nothing is to be written for it (said in the plan).
bool planLoose(FileJob& job, const Settings& settings, Plan& plan, std::map<std::string, std::vector<SheetBeside>>& beside) {
    job.format = sourceFormat(job.source);
    // A sheet beside a file the user named is its first evidence; -r gave
    // the files of the sheets it found to them already.
    if (!job.found && flagsDecide(settings.emphasis) && !readsOnce(job.source)) {
        std::vector<const SheetBeside*> naming = sheetsNaming(job.source, beside);
        if (naming.size() > 1) {
            Refusal r = refusal(job.source, Fault::sheetsBesideTwo, naming[1]->path);
            r.other = naming[0]->path;
            plan.refusals.push_back(r);
            return false;
        }
        if (naming.size() == 1)
            return planBySheetBeside(job, *naming[0], settings, plan);
    }
    // With all or none no evidence has a say, and none is read.
    Evidence evidence = flagsDecide(settings.emphasis) ? fileEvidence(job.source, job.format) : Evidence{};
    // A FLAC source's CUESHEET comment decides, as a sheet's flags do; one
    // that cannot be read, or names several files (which of them is this
    // one is not known), refuses the source.
    if (evidence.from == EvidenceFrom::cueComment && evidence.problem.failed()) {
        Refusal r = refusal(job.source, Fault::commentUnreadable);
        r.cause = evidence.problem;
        plan.refusals.push_back(r);
        return false;
    }
    Verdict verdict = judge(evidence, settings.emphasis, !job.found);
    if (!verdict.write) {
        const bool unjudgedFound = verdict.unjudged && job.found;
        plan.leftAlone.push_back(
            {job.source, unjudgedFound ? LeftAloneWhy{Unflagged::nothingSays, ""} : verdict.reason});
        if (unjudgedFound)
            ++plan.unjudgedFound;
        else if (job.found)
            ++plan.flatFound;
        else
            plan.notes.push_back(Note{Notice::fileLeftAlone, job.source, "", "", Located::asWritten, verdict.reason});
        return false;
    }
    job.whole = verdict.whole;
    if (evidence.from != EvidenceFrom::cueComment)
        return true;
    job.fromComment = true;
    const CueSheet& sheet = evidence.comment;
    for (const TrackPart& part : sheet.parts) {
        const CueTrack& track = sheet.tracks[std::size_t(part.track - 1)];
        job.parts.push_back({track.number, part.start, part.end, track.preEmphasis,
                             convertsPart(part, sheet, settings.emphasis), track.data});
    }
    return true;
}

// SOURCE DEST: one file, or one sheet and its files.
void planSourceDest(const Settings& s, std::vector<FileJob>& jobs, Plan& plan) {
    if (isSheetName(s.operands[0]) && !isDirectory(s.operands[0])) {
        // The new sheet is DEST (or goes into it); its files beside it.
        std::string destination = s.operands[1];
        if (isDirectory(destination))
            destination = joinPath(destination, lastName(s.operands[0]));
        planSheet(s.operands[0], parentOf(destination), destination, s, jobs, plan);
        return;
    }
    // "-" is standard input as SOURCE and standard output as DEST.
    std::string source = s.operands[0] == "-" ? "/dev/stdin" : s.operands[0];
    std::string destination = s.operands[1] == "-" ? "/dev/stdout" : s.operands[1];
    // Like cp, a directory as DEST receives the file under its own name.
    if (isDirectory(destination) && !isDirectory(source))
        destination = joinPath(destination, lastName(source));
    if (isDirectory(source))
        plan.refusals.push_back(refusal(source, Fault::directoryNoTarget));
    else
        jobs.push_back({source, destination, false, {}, {}});
}

// A directory operand walked for -r, its tree mirrored under DIR.
void planTree(const std::string& source, const Settings& s, std::vector<FileJob>& jobs, Plan& plan) {
    SourceTree tree = walkSourceTree(source, s.targetDirectory);
    const std::string& mirror = tree.mirror;
    const std::vector<std::string>& found = tree.files;
    // The files a sheet names go with the sheet, its flags deciding,
    // and are never converted apart from it.
    std::vector<std::string> named, refusedFolders;
    planTreeSheets(source, mirror, found, s, jobs, plan, named, refusedFolders);
    for (const std::string& relative : found) {
        if (isSheetName(relative))
            continue;
        std::string path = joinPath(source, relative);
        if (std::find(named.begin(), named.end(), key(path)) == named.end() &&
            std::find(refusedFolders.begin(), refusedFolders.end(), key(parentOf(path))) == refusedFolders.end()) {
            jobs.push_back({path, joinPath(mirror, relative), false, {}, {}});
            jobs.back().found = true;
        }
    }
    plan.refusals.insert(plan.refusals.end(), tree.problems.begin(), tree.problems.end());
    plan.notes.insert(plan.notes.end(), tree.notes.begin(), tree.notes.end());
}

// SOURCE... into DIR: files, sheets, and with -r directories.
void planIntoDirectory(const Settings& s, std::vector<FileJob>& jobs, Plan& plan) {
    for (const std::string& source : s.operands) {
        if (source == "-") {
            plan.refusals.push_back(refusal("-", Fault::standardInputUnderDir));
            continue;
        }
        if (!isDirectory(source)) {
            if (isSheetName(source))
                planSheet(source, s.targetDirectory, joinPath(s.targetDirectory, lastName(source)), s, jobs, plan);
            else
                jobs.push_back({source, joinPath(s.targetDirectory, lastName(source)), false, {}, {}});
            continue;
        }
        if (!s.recursive) {
            plan.refusals.push_back(refusal(source, Fault::directoryNoRecursion));
            continue;
        }
        planTree(source, s, jobs, plan);
    }
}

// Two sources bound for one destination refuse the whole run: nothing is
// written (the plan keeps no jobs).
void refuseCollisions(std::vector<FileJob>& jobs, Plan& plan) {
    // Destination to the source written there.
    std::map<std::string, std::string> taken;
    auto take = [&](const std::string& source, const std::string& destination) {
        auto [at, fresh] = taken.emplace(key(destination), source);
        if (!fresh) {
            Refusal r = refusal(at->second, Fault::sameDestination, destination);
            r.other = source;
            plan.refusals.push_back(r);
            plan.collided = true;
        }
    };
    for (const FileJob& job : jobs)
        take(job.source, job.destination);
    for (const SheetJob& sheet : plan.sheets)
        take(sheet.source, sheet.destination);
    if (plan.collided)
        plan.sheets.clear();
    else
        plan.jobs = std::move(jobs);
}

} // namespace

Plan planConversions(const Settings& s) {
    Plan plan;
    std::vector<FileJob> jobs;
    if (s.targetDirectory.empty())
        planSourceDest(s, jobs, plan);
    else
        planIntoDirectory(s, jobs, plan);
    // The loose files' own evidence decides whether they are written.
    std::vector<FileJob> planned;
    std::map<std::string, std::vector<SheetBeside>> beside;
    for (FileJob& job : jobs)
        if (job.fromSheet || planLoose(job, s, plan, beside))
            planned.push_back(std::move(job));
    refuseCollisions(planned, plan);
    return plan;
}

Failure sheetMisfit(const FileJob& job, std::uint32_t rate, std::uint64_t totalFrames) {
    for (const SheetPart& p : job.parts)
        if (p.convert && totalFrames != 0 && (p.start < 0 || std::uint64_t(p.start) * rate / std::uint64_t(CD_FRAMES_PER_SECOND) >= totalFrames))
            return Failure{Fault::damagedSheet, 0, "track " + std::to_string(p.track) + " starts past the end of the file"};
    return {};
}
