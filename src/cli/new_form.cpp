#include "cli/new_form.h"

#include "run/loudness.h"

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "cli/cli_options.h"
#include "cli/report.h"
#include "plan/conversion_plan.h"
#include "run/convert_file.h"
#include "run/chunk_conversion.h"
#include "plan/cue_sheet.h"
#include "run/passes.h"
#include "run/block_pipeline.h"
#include "plan/album_files.h"
#include "plan/albums.h"
#include "format/flac_file.h"
#include "format/wave_tags.h"
#include "run/audio_source.h"
#include "sys/safe_write.h"
#include "sys/standard_streams.h"

namespace {

constexpr int EXIT_SOME_FAILED = 1;
constexpr int EXIT_USAGE = 2;
// Files converted at once unless -j says otherwise: each conversion already
// runs its blocks on several cores (see bench/collection.sh for the figures).
constexpr unsigned DEFAULT_JOBS = 8;

// One updating line on a terminal, once the run has taken a second.
struct Progress {
    ProgressCounter bytes{0};
    std::atomic<unsigned> filesDone{0};
    std::uint64_t totalBytes = 0;
    unsigned files = 0;
    bool enabled = false;

    std::mutex lock;
    std::condition_variable wake;
    bool finished = false;
    bool shown = false;  // the line has been written
};

void showProgress(Progress& p, std::chrono::steady_clock::time_point start) {
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    double done = double(p.bytes.load());
    double speed = seconds > 0 ? done / seconds : 0;
    double left = speed > 0 && double(p.totalBytes) > done ? (double(p.totalBytes) - done) / speed : 0;
    // A pipe's bytes are not known ahead: without a total there is no
    // share of it, and what pipes add past it is not shown as over 100 %.
    char share[64] = "";
    if (p.totalBytes > 0)
        std::snprintf(share, sizeof share, "%d%%, %.1f of %.1f MB", int(std::min(100.0, 100.0 * done / double(p.totalBytes))),
                      done / 1e6, double(p.totalBytes) / 1e6);
    else
        std::snprintf(share, sizeof share, "%.1f MB", done / 1e6);
    std::fprintf(stderr, "\r\033[K%u/%u files, %s, %.1f MB/s, %d:%02d left", p.filesDone.load(), p.files, share,
                 speed / 1e6, int(left) / 60, int(left) % 60);
}

void runProgress(Progress& p) {
    auto start = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> l(p.lock);
    if (p.wake.wait_for(l, std::chrono::seconds(1), [&] { return p.finished; }))
        return;
    p.shown = true;
    while (!p.finished) {
        showProgress(p, start);
        p.wake.wait_for(l, std::chrono::milliseconds(250), [&] { return p.finished; });
    }
    std::fprintf(stderr, "\r\033[K");
}

// Runs work(i) for i in [0, count) on `jobs` threads, in order of i.
template <class Work>
void runJobs(std::size_t count, unsigned jobs, Work work) {
    std::atomic<std::size_t> next{0};
    auto worker = [&] {
        for (std::size_t i; (i = next.fetch_add(1)) < count;)
            work(i);
    };
    std::vector<std::thread> threads;
    for (unsigned t = 1; t < jobs && t < count; ++t)
        threads.emplace_back(worker);
    worker();
    for (std::thread& t : threads)
        t.join();
}


double louder(const Peaks& p) {
    return p.peakLeft > p.peakRight ? p.peakLeft : p.peakRight;
}

double relativePeak(const MeasuredSource& m) {
    return louder(m.peaks) / double(wordLimit(sampleBytes(m.data)));
}

double seconds(const MeasuredSource& m) {
    return double(m.frames) / double(m.data.format.sampleRate);
}

std::string trackTime(std::uint64_t frame, std::int32_t rate) {
    if (frame == UINT64_MAX)
        return "end";
    std::uint64_t cd = frame * std::uint64_t(CD_FRAMES_PER_SECOND) / std::uint64_t(rate);
    return cueTime(long(cd));
}

// "toralune: 3 files with ... left alone (--emphasis=all converts them)".
void countLeftAlone(std::size_t count, const char* noun, const char* why) {
    if (count > 0)
        std::fprintf(stderr, "toralune: %zu %s%s %s left alone (--emphasis=all converts %s)\n", count, noun,
                     count == 1 ? "" : "s", why, count == 1 ? "it" : "them");
}

// The dry run's lines for a source's tracks.
// `gain`: what the file's frames are scaled by, which touches every track.
void listTracks(const MeasuredSource& m, double gain = 1.0) {
    char scaled[32] = "";
    if (gain != 1.0)
        std::snprintf(scaled, sizeof scaled, "gain %+.2f dB", 20.0 * std::log10(gain));
    // A data track's bytes are copied under any gain.
    for (const TrackLine& t : m.tracks)
        std::printf("  track %02d  %s-%s  %s  %s%s%s\n", t.number, trackTime(t.start, m.data.format.sampleRate).c_str(),
                    trackTime(t.end, m.data.format.sampleRate).c_str(), t.data ? "data" : t.preEmphasis ? "PRE " : "flat",
                    t.converted ? "de-emphasised" : gain != 1.0 && !t.data ? "" : "copied",
                    t.converted && gain != 1.0 ? ", " : "", t.data ? "" : scaled);
}

// -v's account of a sheet's or CUESHEET's tracks: "; tracks 02 03
// de-emphasised, 01 copied". Empty for a file without tracks.
std::string trackReport(const std::vector<TrackLine>& tracks) {
    if (tracks.empty())
        return "";
    std::string converted, copied;
    for (const TrackLine& t : tracks) {
        char number[16];
        std::snprintf(number, sizeof number, " %02d", t.number);
        (t.converted ? converted : copied) += number;
    }
    std::string text = "; tracks";
    if (!converted.empty())
        text += converted + " de-emphasised";
    if (!converted.empty() && !copied.empty())
        text += ",";
    if (!copied.empty())
        text += copied + " copied";
    return text;
}

// The sheet's text, its REM REPLAYGAIN lines recomputed from its files'
// tracks as written, its album's from `album` (measureAlbum: not where the
// album is not seen whole). `stale` gets the remarks left as they were;
// with remove, the remarks go (named in `removed`).
std::string sheetWithLoudness(const SheetJob& sheet, const Settings& settings,
                              const std::vector<std::shared_ptr<LoudnessMeter>>& meters,
                              const std::vector<std::vector<TrackLine>>& tracks, const LoudnessValues& album,
                              std::vector<std::string>& stale, std::vector<std::string>& removed,
                              std::vector<std::string>& updated) {
    if (sheet.stale.empty() || settings.loudnessTags == LoudnessTags::keep)
        return sheet.text;
    LoudnessEdit edit;
    edit.mode = settings.loudnessTags;
    edit.values = album;
    stale.clear();
    std::string text = withLoudnessRemarks(sheet.text, edit, [&](int number, LoudnessValues& v) {
        for (std::size_t j : sheet.jobs)
            for (std::size_t t = 0; t < tracks[j].size(); ++t) {
                const TrackLine& line = tracks[j][t];
                if (line.number != number || line.data)
                    continue;
                if (!line.converted)
                    return TrackLoudness::unchanged;
                const Loudness l = meters[j] != nullptr ? spanLoudness(*meters[j], t) : Loudness{};
                v.track = l.measured;
                v.trackLufs = l.lufs;
                v.trackPeak = l.peak;
                return l.measured ? TrackLoudness::measured : TrackLoudness::unknown;
            }
        return TrackLoudness::unknown;
    }, stale);
    removed = edit.removed;
    updated = edit.updated;
    return text;
}

// Writes a sheet beside its files, once they are all written, into the
// group that puts them into place together.
bool writeSheet(const SheetJob& sheet, const std::string& text, const Settings& settings, CommitGroup& group) {
    struct stat sourceStat {};
    stat(sheet.source.c_str(), &sourceStat);
    FileJob job{sheet.source, sheet.destination, true, {}, {}};
    TempFile temp;
    JobSaid said;
    said.tell = reportSaidLine;
    if (!openDestination(job, settings, sourceStat, temp, said))
        return false;
    RunFiles files{nullptr, temp.stream, 0};
    if (!writeDestination(files, text.data(), text.size()) || std::fflush(temp.stream) != 0) {
        int error = files.systemError != 0 ? files.systemError : errno;
        abandonTemp(temp);
        complain(sheet.destination, "can't write" + systemReason(error));
        return false;
    }
    return commitDestination(temp, sheet.destination, settings.force, &group, said);
}

// Where the new form stands before its work: whether the command line asks
// for a run at all, and the target directory it needs.
enum class Answered { run, done };

// -h, --version and usage errors are answered here; `status` is the exit
// status when they are.
Answered answerCommandLine(int argc, char** argv, Settings& settings, int& status) {
    std::string error;
    switch (parseOptions(argc, argv, settings, error)) {
    case Parsed::help:
        printHelp();
        status = 0;
        return Answered::done;
    case Parsed::version:
        std::printf("toralune %s\n", TORALUNE_VERSION);
        status = 0;
        return Answered::done;
    case Parsed::usageError:
        std::fprintf(stderr, "toralune: %s\nTry 'toralune --help' for more information.\n", error.c_str());
        status = EXIT_USAGE;
        return Answered::done;
    case Parsed::run:
        break;
    }
    return Answered::run;
}

struct Target {
    std::string created;  // the directory this run made, for the summary
    bool missing = false; // it was missing (a dry run says it would be made)
};

// As cp and mkdir -p: the target directory is made when missing, but
// not by a dry run, which writes nothing.
bool prepareTarget(const Settings& settings, Target& target) {
    if (settings.targetDirectory.empty())
        return true;
    struct stat st {};
    const bool exists = stat(settings.targetDirectory.c_str(), &st) == 0;
    const bool missing = !exists && errno == ENOENT;
    target.missing = missing;
    if (missing && !settings.dryRun) {
        std::error_code ec;
        std::filesystem::create_directories(settings.targetDirectory, ec);
        if (ec) {
            complain(settings.targetDirectory, "can't create the directory" + systemReason(ec.value()));
            return false;
        }
        target.created = settings.targetDirectory;
    } else if (!missing && !S_ISDIR(st.st_mode)) {
        complain(settings.targetDirectory, "is not a directory");
        return false;
    }
    return true;
}

// The plan's refusals and notes, before any work starts.
void reportPlan(const Plan& plan, const Settings& settings) {
    reportSaid(plan.probed);
    for (const Refusal& r : plan.causes)
        reportRefusal(r);
    for (const Refusal& r : plan.refusals)
        reportRefusal(r);
    if (settings.quiet)
        return;
    for (const Note& note : plan.notes)
        reportNote(note);
    // What -r found and left alone is counted once, not named file by file:
    // those nothing says are emphasised, and those whose evidence flags nothing.
    countLeftAlone(plan.unjudgedFound, "file", "with no cue sheet, CUESHEET or emphasis tag");
    countLeftAlone(plan.flatFound, "source", "whose cue sheet, CUESHEET or emphasis tag flags no pre-emphasis");
}

// The progress line's thread, running while this lives (or until stop()).
// It holds the progress too: one stopped before its line was shown is left
// to end on its own.
struct ProgressLine {
    std::shared_ptr<Progress> held;
    Progress& progress;
    std::thread thread;

    explicit ProgressLine(std::shared_ptr<Progress> p) : held(std::move(p)), progress(*held) {
        if (progress.enabled)
            thread = std::thread([held = held] { runProgress(*held); });
    }
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;
    ~ProgressLine() { stop(); }

    void stop() {
        if (!thread.joinable())
            return;
        bool shown = false;
        {
            std::lock_guard<std::mutex> l(progress.lock);
            progress.finished = true;
            shown = progress.shown;
        }
        progress.wake.notify_all();
        // A line not shown yet never is: the thread ends on its own, since
        // waiting for it to wake weighs on a short file. A line shown is
        // cleared before the run goes on.
        if (shown)
            thread.join();
        else
            thread.detach();
    }
};

// How the run shares the machine: files at once, and each one's CPUs.
struct Sharing {
    unsigned parallel;   // files converted at once, at most
    std::size_t atOnce;  // files converted at once, in this run
    unsigned cpus;       // each file's share of the CPUs
};

Sharing shareMachine(const Settings& settings, std::size_t jobs) {
    Sharing s;
    s.parallel = settings.jobs != 0 ? settings.jobs : DEFAULT_JOBS;
    // Files converted at once share the CPUs, so that their workers do not
    // crowd each other out.
    s.atOnce = std::max<std::size_t>(1, std::min<std::size_t>(s.parallel, jobs));
    s.cpus = std::max(1u, unsigned(usableCpus() / s.atOnce));
    return s;
}

void sizeProgress(Progress& progress, const std::vector<FileJob>& jobs, const Settings& settings) {
    progress.files = unsigned(jobs.size());
    // Normalizing and album gain read each source twice; a dry run once.
    const unsigned passes = settings.gainMode != GainMode::fixed && !settings.dryRun ? 2 : 1;
    for (const FileJob& job : jobs)
        progress.totalBytes += progressBytesOf(job.source, job.format) * passes;
    progress.enabled = !settings.quiet && isatty(STDERR_FILENO);
}

// Normalizing, a sheet of several files takes one gain for all of them,
// as its tracks would in one image: measured first.
bool normalizesSheets(const Plan& plan, const Settings& settings) {
    return settings.gainMode == GainMode::normalize &&
           std::any_of(plan.sheets.begin(), plan.sheets.end(), [&](const SheetJob& s) { return s.jobs.size() > 1; });
}

// The measured source among `which` with the loudest peak relative to its
// full scale, or none.
template <class Indices>
const MeasuredSource* loudestOf(const Indices& which, const std::vector<char>& ok,
                                const std::vector<MeasuredSource>& measured) {
    const MeasuredSource* loudest = nullptr;
    for (std::size_t i : which)
        if (ok[i] && measured[i].converts && (loudest == nullptr || relativePeak(measured[i]) > relativePeak(*loudest)))
            loudest = &measured[i];
    return loudest;
}

// Each job's gain once every source is measured: album gain takes one for
// all, and a normalized sheet's files share one.
std::vector<GainChoice> gainsFromMeasures(const Plan& plan, const Settings& settings, GainChoice gain,
                                          const std::vector<char>& ok, const std::vector<MeasuredSource>& measured) {
    const std::size_t count = plan.jobs.size();
    if (settings.gainMode == GainMode::album) {
        // The loudest peak among all sources (relative to its full scale)
        // decides, as the louder channel does within one file.
        std::vector<std::size_t> all(count);
        for (std::size_t i = 0; i < count; ++i)
            all[i] = i;
        if (const MeasuredSource* loudest = loudestOf(all, ok, measured))
            gain.linear = gainForPeak(loudest->peaks, targetPeakFor(sampleBytes(loudest->data), settings.targetDbfs));
    }
    std::vector<GainChoice> gains(count, gain);
    if (normalizesSheets(plan, settings))
        for (const SheetJob& sheet : plan.sheets) {
            if (sheet.jobs.size() < 2)
                continue;
            const MeasuredSource* loudest = loudestOf(sheet.jobs, ok, measured);
            if (loudest == nullptr)
                continue;
            const double g = gainForPeak(loudest->peaks, targetPeakFor(sampleBytes(loudest->data), settings.targetDbfs));
            for (std::size_t j : sheet.jobs)
                gains[j] = GainChoice{false, g, settings.targetDbfs};
        }
    return gains;
}

// What an album's measure takes of its files, in the run or a dry run:
// whether each went well, was written anew (its meter measured the frames
// written) or not (read as it is), its meter and its tracks.
struct AlbumFiles {
    const Plan& plan;
    const std::vector<char>& ok;
    std::function<bool(std::size_t)> converted;
    const std::vector<std::shared_ptr<LoudnessMeter>>& meters;
    std::function<const std::vector<TrackLine>&(std::size_t)> tracks;
};

// An album as it will stand: its converted files as written, its others
// read as they are (never written). Not seen whole where a file of it was
// not given, failed or could not be measured: `unseen` names them.
LoudnessValues measureAlbum(const AlbumFiles& f, const std::vector<std::size_t>& jobs,
                            const std::vector<AlbumOther>& others, std::vector<std::string>& unseen) {
    std::vector<std::pair<const LoudnessMeter*, std::size_t>> spans;
    std::vector<std::unique_ptr<LoudnessMeter>> read;
    auto readAsItIs = [&](const std::string& source, AudioFormat format) {
        read.push_back(std::make_unique<LoudnessMeter>());
        if (measureSourceAsItIs(source, format, *read.back()))
            spans.emplace_back(read.back().get(), WHOLE_STREAM);
        else
            unseen.push_back(source);
    };
    for (std::size_t j : jobs) {
        const FileJob& job = f.plan.jobs[j];
        const LoudnessMeter* meter = f.meters[j].get();
        if (job.raw)
            continue;  // data tracks alone: no audio of the album
        if (!f.ok[j] || (f.converted(j) && meter == nullptr)) {
            unseen.push_back(job.source);
        } else if (meter == nullptr) {
            readAsItIs(job.source, job.format);
        } else if (!meter->spans.empty()) {
            // Tracks measured apart, as for a sheet's REM lines: the
            // album's blocks are its audio tracks' together.
            const std::vector<TrackLine>& tracks = f.tracks(j);
            for (std::size_t t = 0; t < tracks.size() && t < meter->spans.size(); ++t)
                if (!tracks[t].data)
                    spans.emplace_back(meter, t);
        } else {
            spans.emplace_back(meter, WHOLE_STREAM);
        }
    }
    for (const AlbumOther& other : others)
        readAsItIs(other.source, other.format);
    LoudnessValues values;
    const Loudness l = loudnessOver(spans);
    values.album = unseen.empty() && l.measured;
    values.albumLufs = l.lufs;
    values.albumPeak = l.peak;
    return values;
}

// A dry run's line for one measured source, and its tracks'.
void listMeasured(const FileJob& job, const MeasuredSource& m, const GainChoice& gain, const Settings& settings,
                  const LoudnessPreview& preview, const LoudnessValues* album) {
    int bytes = sampleBytes(m.data);
    if (job.raw) {
        std::printf("%s: data tracks alone, copied -> %s\n", printable(job.source).c_str(),
                    printable(job.destination).c_str());
        return;
    }
    if (!m.converts) {
        std::printf("%s: %d S/sec, %.1f s, nothing to de-emphasise -> %s\n", printable(job.source).c_str(),
                    m.data.format.sampleRate, seconds(m), job.fromSheet || settings.emphasis == Emphasis::none
                        ? printable(job.destination).c_str() : "(nothing written)");
        listTracks(m);
        return;
    }
    double g = gain.perFile ? gainForPeak(m.peaks, targetPeakFor(bytes, settings.targetDbfs)) : gain.linear;
    double after = louder(m.peaks) * g;
    std::printf("%s: %d S/sec, %.1f s, filtered peak %.2f dBFS, gain %+.2f dB, peak after %.2f dBFS%s -> %s\n",
                printable(job.source).c_str(), m.data.format.sampleRate, seconds(m),
                levelDbfs(louder(m.peaks), bytes), 20.0 * std::log10(g), levelDbfs(after, bytes),
                after > double(wordLimit(bytes)) ? " (clips)" : "", printable(job.destination).c_str());
    listTracks(m, g);
    for (const std::string& line : loudnessPreviewLines(preview, settings, album))
        std::printf("  %s\n", printable(line).c_str());
}

// What a dry run prints once every source is measured, and its exit status.
int reportDryRun(const Plan& plan, const Settings& settings, const Target& target, const std::vector<OtherFile>& others,
                 const std::vector<char>& ok, const std::vector<MeasuredSource>& measured,
                 const std::vector<GainChoice>& gains, const std::vector<Album>& albums) {
    const std::vector<FileJob>& jobs = plan.jobs;
    unsigned failed = 0;
    // Each converted file's loudness tags as a conversion would leave them,
    // an album's over the album as it would stand.
    std::vector<LoudnessPreview> previews(jobs.size());
    std::vector<std::shared_ptr<LoudnessMeter>> meters(jobs.size());
    // One at a time: each conversion into /dev/null takes all the CPUs.
    for (std::size_t i = 0; i < jobs.size(); ++i)
        if (ok[i] && measured[i].converts) {
            previews[i] = previewLoudness(jobs[i], settings, gains[i]);
            meters[i] = previews[i].meter;
        }
    const AlbumFiles files{plan, ok, [&](std::size_t j) { return measured[j].converts; }, meters,
                           [&](std::size_t j) -> const std::vector<TrackLine>& { return previews[j].tracks; }};
    std::vector<LoudnessValues> albumOf(jobs.size());
    std::vector<char> inAlbum(jobs.size(), 0);
    for (const Album& album : albums) {
        const std::vector<std::size_t>& members = album.sheet != Album::NO_SHEET ? plan.sheets[album.sheet].jobs : album.jobs;
        std::vector<std::string> unseen = album.missing;
        const LoudnessValues values = measureAlbum(files, members, album.others, unseen);
        for (std::size_t j : members) {
            albumOf[j] = values;
            inAlbum[j] = 1;
        }
    }
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        if (!ok[i])
            ++failed;
        else
            listMeasured(jobs[i], measured[i], gains[i], settings, previews[i], inAlbum[i] ? &albumOf[i] : nullptr);
    }
    std::vector<std::vector<TrackLine>> trackLists(jobs.size());
    for (std::size_t j = 0; j < jobs.size(); ++j)
        trackLists[j] = previews[j].tracks;
    for (std::size_t s = 0; s < plan.sheets.size(); ++s) {
        const SheetJob& sheet = plan.sheets[s];
        std::printf("%s -> %s\n", printable(sheet.source).c_str(), printable(sheet.destination).c_str());
        // Its REM lines as the conversion would leave them.
        if (sheet.stale.empty() || settings.loudnessTags == LoudnessTags::keep ||
            std::any_of(sheet.jobs.begin(), sheet.jobs.end(), [&](std::size_t j) { return !ok[j]; }))
            continue;
        LoudnessValues album;
        if (!sheet.jobs.empty() && inAlbum[sheet.jobs[0]]) {
            album = albumOf[sheet.jobs[0]];
        } else if (settings.loudnessTags != LoudnessTags::remove) {
            std::vector<std::string> unseen;
            album = measureAlbum(files, sheet.jobs, {}, unseen);
        }
        std::vector<std::string> stale, removed, updated;
        sheetWithLoudness(sheet, settings, meters, trackLists, album, stale, removed, updated);
        for (const std::string& line : updated)
            std::printf("  %s\n", printable(line).c_str());
        for (const std::string& name : removed)
            std::printf("  %s -> (removed)\n", printable(name).c_str());
        for (const std::string& name : stale)
            std::printf("  %s (left alone)\n", printable(name).c_str());
    }
    for (const Plan::LeftAlone& alone : plan.leftAlone)
        std::printf("%s: left alone, %s -> (nothing written)\n", printable(alone.source).c_str(),
                    leftAloneWords(alone.reason).c_str());
    for (const OtherFile& other : others)
        std::printf("%s: copied as it is -> %s\n", printable(other.source).c_str(),
                    printable(other.destination).c_str());
    if (!settings.quiet && (jobs.size() + plan.refusals.size() + plan.leftAlone.size() > 1 || target.missing)) {
        std::fprintf(stderr, "%zu measured", jobs.size() - failed);
        if (!plan.leftAlone.empty())
            std::fprintf(stderr, ", %zu left alone", plan.leftAlone.size());
        std::fprintf(stderr, ", %zu failed", failed + plan.refusals.size());
        if (target.missing)
            std::fprintf(stderr, "; directory %s would be created", settings.targetDirectory.c_str());
        std::fprintf(stderr, "\n");
    }
    return failed + plan.refusals.size() == 0 ? 0 : EXIT_SOME_FAILED;
}

constexpr std::size_t NO_SHEET = SIZE_MAX;
constexpr std::size_t NO_ALBUM = SIZE_MAX;

// The conversion of the plan's jobs, shared by the threads that run them.
struct Conversion {
    const Plan& plan;
    const Settings& settings;
    const std::vector<GainChoice>& gains;
    const Sharing& sharing;
    Progress& progress;
    bool measured;          // the sources were measured first: those that failed are not converted
    std::vector<char>& ok;  // each job's: it went well so far
    std::FILE* reports;
    std::vector<Outcome> outcomes;
    // A sheet and its files go into place together (see CommitGroup), as
    // soon as the last of its files is done: its files wait as temporary
    // files until then, not until the end of the run.
    std::vector<CommitGroup> groups;
    std::vector<std::atomic<std::size_t>> filesLeft;
    std::vector<std::size_t> sheetOf;
    std::atomic<std::size_t> sheetsFailed{0};
    // -v's line for a sheet's file waits for its set: it says the file is written.
    std::vector<std::string> reportLines;
    // An album's files' loudness (a sheet's tracks, for its REM lines), and
    // what their tags' edits did.
    std::vector<std::shared_ptr<LoudnessMeter>> meters;
    std::vector<std::vector<TrackLine>> trackLists;
    std::vector<LoudnessEdit> edits;
    // The albums (plan/albums.h): a sheet's, and a folder's, whose converted
    // files wait as temporary files in its group until its last one is
    // done, their album tags then set.
    std::vector<Album> albums;
    std::vector<std::size_t> albumOfSheet;  // each sheet's album, or NO_ALBUM
    std::vector<std::size_t> folderAlbumOf; // each job's folder album, or NO_ALBUM
    std::vector<CommitGroup> albumGroups;
    std::vector<std::atomic<std::size_t>> albumFilesLeft;

    Conversion(const Plan& p, const Settings& s, const std::vector<GainChoice>& g, const Sharing& sh, Progress& pr,
               bool measuredFirst, std::vector<char>& okay, std::vector<Album> found)
        : plan(p), settings(s), gains(g), sharing(sh), progress(pr), measured(measuredFirst), ok(okay),
          reports(stdout), outcomes(p.jobs.size(), Outcome::converted), groups(p.sheets.size()),
          filesLeft(p.sheets.size()), sheetOf(p.jobs.size(), NO_SHEET), reportLines(p.jobs.size()),
          meters(p.jobs.size()), trackLists(p.jobs.size()), edits(p.jobs.size()), albums(std::move(found)),
          albumOfSheet(p.sheets.size(), NO_ALBUM), folderAlbumOf(p.jobs.size(), NO_ALBUM), albumGroups(albums.size()),
          albumFilesLeft(albums.size()) {
        for (std::size_t a = 0; a < albums.size(); ++a) {
            if (albums[a].sheet != Album::NO_SHEET)
                albumOfSheet[albums[a].sheet] = a;
            else
                for (std::size_t j : albums[a].jobs)
                    folderAlbumOf[j] = a;
            albumFilesLeft[a].store(albums[a].jobs.size());
        }
        // The report lines go to standard error when a destination is standard
        // output: there they would be written into its audio.
        for (const FileJob& job : plan.jobs)
            if (isStandardOutput(job.destination.c_str()))
                reports = stderr;
        for (std::size_t s = 0; s < plan.sheets.size(); ++s) {
            filesLeft[s].store(plan.sheets[s].jobs.size());
            for (std::size_t j : plan.sheets[s].jobs)
                sheetOf[j] = s;
        }
    }
};


AlbumFiles albumFilesOf(const Conversion& c) {
    return {c.plan, c.ok, [&c](std::size_t j) { return c.outcomes[j] == Outcome::converted; }, c.meters,
            [&c](std::size_t j) -> const std::vector<TrackLine>& { return c.trackLists[j]; }};
}

// The album loudness tags a source carries.
std::vector<std::string> albumTagNames(const std::string& source, AudioFormat format) {
    std::vector<std::pair<std::string, std::string>> tags;
    if (format == AudioFormat::flac) {
        flacComments(source, tags);
    } else {
        bool tagChunk = false;
        double reference = 0.0;
        waveLoudnessTags(source, tagChunk, reference, &tags);
    }
    std::vector<std::string> names;
    for (const auto& tag : tags)
        if (isAlbumTag(loudnessTagOf(tag.first)))
            names.push_back(tag.first);
    return names;
}

bool namesAlbumTag(const std::string& line) {
    return isAlbumTag(loudnessTagOf(line.substr(0, line.find(':'))));
}

// A converted file of the album, waiting in `group`: its album tags set
// from `album` where it is seen whole, else named, left as they were.
bool settleAlbumTags(Conversion& c, std::size_t j, CommitGroup& group, const LoudnessValues& album,
                     const std::vector<std::string>& unseen, JobSaid& said) {
    const FileJob& job = c.plan.jobs[j];
    const LoudnessEdit& was = c.edits[j];
    if (!c.ok[j] || c.outcomes[j] != Outcome::converted || was.mode == LoudnessTags::keep ||
        was.mode == LoudnessTags::remove || destinationFormat(job.destination, job.format) != job.format)
        return true;
    if (!album.album) {
        std::vector<std::string> names = albumTagNames(job.source, job.format);
        if (!names.empty() && !c.settings.quiet) {
            JobNote note{JobNotice::albumNotWhole, job.source, "", names, 0, 0, {}};
            note.files = unseen;
            ::said(said, note);
        }
        return true;
    }
    const TempFile* temp = nullptr;
    for (std::size_t k = 0; k < group.members.size(); ++k)
        if (group.names[k] == job.destination)
            temp = &group.members[k];
    if (temp == nullptr)
        return true;
    LoudnessEdit edit;
    edit.mode = was.mode;
    edit.referenceLufs = was.referenceLufs;
    edit.values = was.values;
    edit.values.album = true;
    edit.values.albumLufs = album.albumLufs;
    edit.values.albumPeak = album.albumPeak;
    const Failure f = job.format == AudioFormat::flac ? setFlacAlbumLoudness(temp->path, edit)
                                                      : setWaveAlbumLoudness(temp->path, temp->origin, edit);
    if (f.failed())
        return ::said(said, f, SampleData{}, job.source, job.destination);
    // The track's tags went by already: only the album's are said here.
    std::erase_if(edit.updated, [](const std::string& line) { return !namesAlbumTag(line); });
    std::erase_if(edit.unwritten, [](const std::string& name) { return !isAlbumTag(loudnessTagOf(name)); });
    noteLoudness(job, c.settings, edit, said);
    return true;
}

// The album's files that are not written (copied as they are, left alone):
// where their own album gain is now off, a warning says by how much.
void warnUnwritten(Conversion& c, const std::vector<std::size_t>& jobs, const std::vector<AlbumOther>& others,
                   const LoudnessValues& album, JobSaid& said) {
    for (std::size_t j : jobs)
        if (c.ok[j] && c.outcomes[j] != Outcome::converted && !c.plan.jobs[j].raw)
            warnAlbumGainOff(c.plan.jobs[j], c.settings, album, said);
    for (const AlbumOther& other : others) {
        FileJob job;
        job.source = other.source;
        job.format = other.format;
        warnAlbumGainOff(job, c.settings, album, said);
    }
}

// The last of a folder album's files is done: each converted one's album
// tags set, and each goes into place on its own (a file of it that cannot
// does not hold back the others).
void finishFolderAlbum(Conversion& c, std::size_t a) {
    const Album& album = c.albums[a];
    CommitGroup& group = c.albumGroups[a];
    std::vector<std::string> unseen;
    for (const std::string& m : album.missing)
        unseen.push_back(m);
    const LoudnessValues values = measureAlbum(albumFilesOf(c), album.jobs, album.others, unseen);
    JobSaid said;
    said.tell = reportSaidLine;
    std::vector<char> settled(c.plan.jobs.size(), 1);
    for (std::size_t j : album.jobs)
        settled[j] = settleAlbumTags(c, j, group, values, unseen, said);
    if (values.album)
        warnUnwritten(c, album.jobs, album.others, values, said);
    std::lock_guard<std::mutex> l(group.lock);
    for (std::size_t k = 0; k < group.members.size(); ++k) {
        std::size_t j = NO_ALBUM;
        for (std::size_t i : album.jobs)
            if (c.plan.jobs[i].destination == group.names[k])
                j = i;
        CommitGroup one;
        one.members.push_back(std::move(group.members[k]));
        one.names.push_back(group.names[k]);
        if (j != NO_ALBUM && !settled[j]) {
            abandonGroup(one);
            c.ok[j] = false;
            continue;
        }
        if (Failure committed = commitGroup(one, c.settings.force); committed.failed()) {
            reportFailure(committed, SampleData{}, j != NO_ALBUM ? c.plan.jobs[j].source : "", committed.detail);
            abandonGroup(one);
            if (j != NO_ALBUM)
                c.ok[j] = false;
            continue;
        }
        if (j != NO_ALBUM && !c.reportLines[j].empty())
            std::fprintf(c.reports, "%s\n", c.reportLines[j].c_str());
    }
    group.members.clear();
    group.names.clear();
    for (std::size_t j : album.jobs)
        c.meters[j].reset();
}

// A sheet goes out only with all of its files: it names them all. Its
// files go in only with it; where the set cannot go in, none of them is
// written.
void finishSheet(Conversion& c, std::size_t s) {
    const SheetJob& sheet = c.plan.sheets[s];
    CommitGroup& group = c.groups[s];
    std::size_t missing = std::count_if(sheet.jobs.begin(), sheet.jobs.end(), [&](std::size_t j) { return !c.ok[j]; });
    bool placed = false;
    std::vector<std::string> stale = sheet.stale, removed, updated;
    JobSaid said;
    said.tell = reportSaidLine;
    // Its album, for its REM lines and its files' own album tags.
    LoudnessValues album;
    std::vector<std::string> unseen;
    const std::size_t a = c.albumOfSheet[s];
    const bool remarks = !sheet.stale.empty() && (c.settings.loudnessTags == LoudnessTags::update ||
                                                  c.settings.loudnessTags == LoudnessTags::add);
    if (missing == 0 && (remarks || a != NO_ALBUM))
        album = measureAlbum(albumFilesOf(c), sheet.jobs, {}, unseen);
    bool settled = true;
    if (missing == 0 && a != NO_ALBUM) {
        std::lock_guard<std::mutex> l(group.lock);
        for (std::size_t j : sheet.jobs)
            settled = settleAlbumTags(c, j, group, album, unseen, said) && settled;
    }
    if (missing > 0) {
        complain(sheet.source, "not written, nor any of its files, as " + std::to_string(missing) + " of them failed");
    } else if (!settled) {
    } else if (!writeSheet(sheet, sheetWithLoudness(sheet, c.settings, c.meters, c.trackLists, album, stale, removed,
                                                    updated),
                           c.settings, group)) {
    } else if (Failure committed = commitGroup(group, c.settings.force); committed.failed()) {
        reportFailure(committed, SampleData{}, sheet.source, committed.detail);
    } else {
        placed = true;
        if (c.settings.verbose)
            for (const std::string& line : updated)
                std::fprintf(c.reports, "%s\n", printable(sheet.source + ": " + line).c_str());
        for (std::size_t j : sheet.jobs)
            if (!c.reportLines[j].empty())
                std::fprintf(c.reports, "%s\n", c.reportLines[j].c_str());
        // Its files copied as they are keep their own album tags.
        if (album.album)
            warnUnwritten(c, sheet.jobs, {}, album, said);
        noteTags(FileJob{sheet.source, sheet.destination, true, {}, {}}, c.settings, removed, stale, said);
    }
    if (!placed) {
        abandonGroup(group);
        c.sheetsFailed.fetch_add(1);
        for (std::size_t j : sheet.jobs)
            c.ok[j] = false;
    }
    for (std::size_t j : sheet.jobs)
        c.meters[j].reset();
}

// -v's line for a converted file: its rate, gain and the peak written.
std::string convertedLine(const FileJob& job, const ConvertedFile& converted) {
    // The peak written: clamping stops it at full scale.
    int peak = std::min(std::max(converted.maxima.maxLeft, converted.maxima.maxRight), wordLimit(converted.outBytes) + 1);
    char numbers[128];
    std::snprintf(numbers, sizeof numbers, ": %d S/sec, gain %+.2f dB, peak %.2f dBFS", converted.data.format.sampleRate,
                  20.0 * std::log10(converted.gain), levelDbfs(peak, converted.outBytes));
    return printable(job.source + " -> " + job.destination) + numbers + trackReport(converted.tracks);
}

void convertOne(Conversion& c, std::size_t i) {
    if (c.measured && !c.ok[i])
        return;
    const FileJob& job = c.plan.jobs[i];
    const Settings& settings = c.settings;
    ConvertedFile converted;
    converted.said.tell = reportSaidLine;
    converted.group = c.sheetOf[i] != NO_SHEET          ? &c.groups[c.sheetOf[i]]
                      : c.folderAlbumOf[i] != NO_ALBUM ? &c.albumGroups[c.folderAlbumOf[i]]
                                                       : nullptr;
    // A file of a set is reported once its set is in place.
    const bool waits = converted.group != nullptr;
    c.ok[i] = convertFile(job, settings, c.gains[i], c.sharing.cpus, c.sharing.atOnce == 1, converted,
                          &c.progress.bytes);
    c.outcomes[i] = converted.outcome;
    c.meters[i] = converted.meter;
    c.trackLists[i] = converted.tracks;
    c.edits[i] = converted.loudness;
    // Under a gain every track's audio changed.
    if (converted.outcome == Outcome::converted && converted.gain != 1.0)
        for (TrackLine& t : c.trackLists[i])
            t.converted = !t.data;
    c.progress.filesDone.fetch_add(1);
    if (c.ok[i] && converted.outcome == Outcome::copied && settings.verbose) {
        // A sheet's file is reported once its set is in place.
        c.reportLines[i] = printable(job.source + " -> " + job.destination) + ": copied" + trackReport(converted.tracks);
        if (!waits)
            std::fprintf(c.reports, "%s\n", c.reportLines[i].c_str());
    }
    if (!c.ok[i] || converted.outcome != Outcome::converted)
        return;
    if (converted.maxima.clipped > 0 && !settings.quiet)
        complain(job.source, std::to_string(converted.maxima.clipped) + " samples clipped");
    if (settings.verbose) {
        c.reportLines[i] = convertedLine(job, converted);
        if (!waits)
            std::fprintf(c.reports, "%s\n", c.reportLines[i].c_str());
    }
}

void convertAll(Conversion& c, ProgressLine& progressLine) {
    runJobs(c.plan.jobs.size(), c.sharing.parallel, [&](std::size_t i) {
        convertOne(c, i);
        // The last of a sheet's files: every other one is done, and what it
        // left in `ok` is seen here.
        if (c.sheetOf[i] != NO_SHEET && c.filesLeft[c.sheetOf[i]].fetch_sub(1, std::memory_order_acq_rel) == 1)
            finishSheet(c, c.sheetOf[i]);
        const std::size_t a = c.folderAlbumOf[i];
        if (a != NO_ALBUM && c.albumFilesLeft[a].fetch_sub(1, std::memory_order_acq_rel) == 1)
            finishFolderAlbum(c, a);
    });
    progressLine.stop();
    for (std::size_t s = 0; s < c.plan.sheets.size(); ++s)
        if (c.plan.sheets[s].jobs.empty())
            finishSheet(c, s);
}

// The other files -r copies, after the audio; how many went.
std::size_t copyOthers(const std::vector<OtherFile>& others, const Settings& settings, std::FILE* reports,
                       std::size_t& failed) {
    std::size_t copied = 0;
    for (const OtherFile& other : others) {
        JobSaid said;
        said.tell = reportSaidLine;
        if (!copyOtherFile(other, settings, said)) {
            ++failed;
            continue;
        }
        ++copied;
        if (settings.verbose)
            std::fprintf(reports, "%s: copied as it is\n", printable(other.source + " -> " + other.destination).c_str());
    }
    return copied;
}

// The closing counts, and the run's exit status.
int summarize(const Conversion& c, const std::vector<OtherFile>& others, const Target& target) {
    const Plan& plan = c.plan;
    const Settings& settings = c.settings;
    std::size_t converted = 0, copied = 0, unchanged = 0, failed = plan.refusals.size() + c.sheetsFailed.load();
    std::size_t othersCopied = copyOthers(others, settings, c.reports, failed);
    for (std::size_t i = 0; i < plan.jobs.size(); ++i) {
        if (!c.ok[i])
            ++failed;
        else if (c.outcomes[i] == Outcome::converted)
            ++converted;
        else if (c.outcomes[i] == Outcome::copied)
            ++copied;
        else
            ++unchanged;
    }
    unchanged += plan.leftAlone.size();
    if (!settings.quiet &&
        (plan.jobs.size() + plan.refusals.size() + plan.leftAlone.size() + others.size() > 1 || !target.created.empty())) {
        std::fprintf(stderr, "%zu converted", converted);
        if (copied > 0)
            std::fprintf(stderr, ", %zu copied", copied);
        if (othersCopied > 0)
            std::fprintf(stderr, ", %zu other file%s copied", othersCopied, othersCopied == 1 ? "" : "s");
        if (unchanged > 0)
            std::fprintf(stderr, ", %zu left alone", unchanged);
        std::fprintf(stderr, ", %zu failed", failed);
        if (!target.created.empty())
            std::fprintf(stderr, "; created directory %s", target.created.c_str());
        std::fprintf(stderr, "\n");
    }
    return failed == 0 ? 0 : EXIT_SOME_FAILED;
}

} // namespace

int runNewForm(int argc, char** argv) {
    Settings settings;
    int status = 0;
    if (answerCommandLine(argc, argv, settings, status) == Answered::done)
        return status;
    Target target;
    if (!prepareTarget(settings, target))
        return EXIT_SOME_FAILED;
    installInterruptCleanup();
    Plan plan = planConversions(settings);
    std::vector<Album> albums = albumsOf(plan, settings);
    reportPlan(plan, settings);
    if (plan.collided)
        return EXIT_SOME_FAILED;
    const std::vector<OtherFile> others = settings.copyOthers ? otherFilesOf(settings) : std::vector<OtherFile>{};
    const std::vector<FileJob>& jobs = plan.jobs;
    const Sharing sharing = shareMachine(settings, jobs.size());
    const bool measureFirst = settings.dryRun || settings.gainMode == GainMode::album || normalizesSheets(plan, settings);
    std::shared_ptr<Progress> held = std::make_shared<Progress>();
    Progress& progress = *held;
    sizeProgress(progress, jobs, settings);
    ProgressLine progressLine(held);

    std::vector<char> ok(jobs.size(), 0);
    const GainChoice gain{settings.gainMode == GainMode::normalize, decibelsToLinear(settings.gainDb), settings.targetDbfs};
    std::vector<GainChoice> gains(jobs.size(), gain);  // each job's: a sheet's files may share one
    if (measureFirst) {
        // Sources that could not be measured are not converted.
        std::vector<MeasuredSource> measured(jobs.size());
        runJobs(jobs.size(), sharing.parallel, [&](std::size_t i) {
            measured[i].said.tell = reportSaidLine;
            ok[i] = measureSource(jobs[i], settings, sharing.cpus, measured[i], &progress.bytes);
            if (settings.dryRun)
                progress.filesDone.fetch_add(1);
        });
        gains = gainsFromMeasures(plan, settings, gain, ok, measured);
        if (settings.dryRun) {
            progressLine.stop();
            return reportDryRun(plan, settings, target, others, ok, measured, gains, albums);
        }
    }
    Conversion conversion(plan, settings, gains, sharing, progress, measureFirst, ok, std::move(albums));
    convertAll(conversion, progressLine);
    return summarize(conversion, others, target);
}
