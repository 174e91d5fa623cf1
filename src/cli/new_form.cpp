#include "cli/new_form.h"

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "cli/cli_options.h"
#include "plan/conversion_plan.h"
#include "run/convert_file.h"
#include "run/chunk_conversion.h"
#include "plan/cue_sheet.h"
#include "run/passes.h"
#include "run/block_pipeline.h"
#include "plan/album_files.h"
#include "sys/safe_write.h"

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

// Writes a sheet beside its files, once they are all written, into the
// group that puts them into place together.
bool writeSheet(const SheetJob& sheet, const Settings& settings, CommitGroup& group) {
    struct stat sourceStat {};
    stat(sheet.source.c_str(), &sourceStat);
    FileJob job{sheet.source, sheet.destination, true, {}, {}};
    TempFile temp;
    if (!openDestination(job, settings, sourceStat, temp))
        return false;
    RunFiles files{nullptr, temp.stream, 0};
    if (!writeDestination(files, sheet.text.data(), sheet.text.size()) || std::fflush(temp.stream) != 0) {
        int error = files.systemError != 0 ? files.systemError : errno;
        abandonTemp(temp);
        complain(sheet.destination, "can't write" + systemReason(error));
        return false;
    }
    return commitDestination(temp, sheet.destination, settings.force, &group);
}

} // namespace

int runNewForm(int argc, char** argv) {
    Settings settings;
    std::string error;
    switch (parseOptions(argc, argv, settings, error)) {
    case Parsed::help:
        printHelp();
        return 0;
    case Parsed::version:
        std::printf("toralune %s\n", TORALUNE_VERSION);
        return 0;
    case Parsed::usageError:
        std::fprintf(stderr, "toralune: %s\nTry 'toralune --help' for more information.\n", error.c_str());
        return EXIT_USAGE;
    case Parsed::run:
        break;
    }
    // As cp and mkdir -p: the target directory is made when missing, but
    // not by a dry run, which writes nothing.
    std::string created;
    bool targetMissing = false;
    if (!settings.targetDirectory.empty()) {
        struct stat st {};
        const bool exists = stat(settings.targetDirectory.c_str(), &st) == 0;
        const bool missing = !exists && errno == ENOENT;
        targetMissing = missing;
        if (missing && !settings.dryRun) {
            std::error_code ec;
            std::filesystem::create_directories(settings.targetDirectory, ec);
            if (ec) {
                complain(settings.targetDirectory, "can't create the directory" + systemReason(ec.value()));
                return EXIT_SOME_FAILED;
            }
            created = settings.targetDirectory;
        } else if (!missing && !S_ISDIR(st.st_mode)) {
            complain(settings.targetDirectory, "is not a directory");
            return EXIT_SOME_FAILED;
        }
    }
    installInterruptCleanup();
    Plan plan = planConversions(settings);
    for (const std::string& line : plan.refusals)
        std::fprintf(stderr, "%s\n", printable(line).c_str());
    if (!settings.quiet)
        for (const std::string& line : plan.notes)
            std::fprintf(stderr, "%s\n", printable(line).c_str());
    // What -r found and left alone is counted once, not named file by file:
    // those nothing says are emphasised, and those whose evidence flags nothing.
    if (!settings.quiet) {
        countLeftAlone(plan.unjudgedFound, "file", "with no cue sheet, CUESHEET or emphasis tag");
        countLeftAlone(plan.flatFound, "source", "whose cue sheet, CUESHEET or emphasis tag flags no pre-emphasis");
    }
    if (plan.collided)
        return EXIT_SOME_FAILED;
    const std::vector<OtherFile> others = settings.copyOthers ? otherFilesOf(settings) : std::vector<OtherFile>{};
    const std::vector<FileJob>& jobs = plan.jobs;
    unsigned parallel = settings.jobs != 0 ? settings.jobs : DEFAULT_JOBS;
    // Files converted at once share the CPUs, so that their workers do not
    // crowd each other out.
    std::size_t atOnce = std::max<std::size_t>(1, std::min<std::size_t>(parallel, jobs.size()));
    unsigned share = std::max(1u, unsigned(usableCpus() / atOnce));

    // Normalizing, a sheet of several files takes one gain for all of them,
    // as its tracks would in one image: measured first.
    const bool sheetsNormalized =
        settings.gainMode == GainMode::normalize &&
        std::any_of(plan.sheets.begin(), plan.sheets.end(), [&](const SheetJob& s) { return s.jobs.size() > 1; });
    bool measureFirst = settings.dryRun || settings.gainMode == GainMode::album || sheetsNormalized;
    Progress progress;
    progress.files = unsigned(jobs.size());
    // Normalizing and album gain read each source twice; a dry run once.
    const unsigned passes = settings.gainMode != GainMode::fixed && !settings.dryRun ? 2 : 1;
    for (const FileJob& job : jobs)
        progress.totalBytes += progressBytesOf(job.source) * passes;
    progress.enabled = !settings.quiet && isatty(STDERR_FILENO);
    std::thread progressThread;
    if (progress.enabled)
        progressThread = std::thread(runProgress, std::ref(progress));
    auto stopProgress = [&] {
        if (!progressThread.joinable())
            return;
        {
            std::lock_guard<std::mutex> l(progress.lock);
            progress.finished = true;
        }
        progress.wake.notify_all();
        progressThread.join();
    };

    std::vector<char> ok(jobs.size(), 0);
    GainChoice gain{settings.gainMode == GainMode::normalize, decibelsToLinear(settings.gainDb), settings.targetDbfs};
    std::vector<GainChoice> gains(jobs.size(), gain);  // each job's: a sheet's files may share one

    if (measureFirst) {
        std::vector<MeasuredSource> measured(jobs.size());
        runJobs(jobs.size(), parallel, [&](std::size_t i) {
            ok[i] = measureSource(jobs[i], settings, share, measured[i], &progress.bytes);
            if (settings.dryRun)
                progress.filesDone.fetch_add(1);
        });
        if (settings.gainMode == GainMode::album) {
            // The loudest peak among all sources (relative to its full scale)
            // decides, as the louder channel does within one file.
            const MeasuredSource* loudest = nullptr;
            for (std::size_t i = 0; i < jobs.size(); ++i)
                if (ok[i] && measured[i].converts && (loudest == nullptr || relativePeak(measured[i]) > relativePeak(*loudest)))
                    loudest = &measured[i];
            if (loudest != nullptr)
                gain.linear = gainForPeak(loudest->peaks, targetPeakFor(sampleBytes(loudest->data), settings.targetDbfs));
        }
        gains.assign(jobs.size(), gain);
        if (sheetsNormalized)
            for (const SheetJob& sheet : plan.sheets) {
                if (sheet.jobs.size() < 2)
                    continue;
                const MeasuredSource* loudest = nullptr;
                for (std::size_t j : sheet.jobs)
                    if (ok[j] && measured[j].converts && (loudest == nullptr || relativePeak(measured[j]) > relativePeak(*loudest)))
                        loudest = &measured[j];
                if (loudest == nullptr)
                    continue;
                const double g = gainForPeak(loudest->peaks, targetPeakFor(sampleBytes(loudest->data), settings.targetDbfs));
                for (std::size_t j : sheet.jobs)
                    gains[j] = GainChoice{false, g, settings.targetDbfs};
            }
        if (settings.dryRun) {
            stopProgress();
            unsigned failed = 0;
            for (std::size_t i = 0; i < jobs.size(); ++i) {
                if (!ok[i]) {
                    ++failed;
                    continue;
                }
                const MeasuredSource& m = measured[i];
                int bytes = sampleBytes(m.data);
                if (jobs[i].raw) {
                    std::printf("%s: data tracks alone, copied -> %s\n", printable(jobs[i].source).c_str(),
                                printable(jobs[i].destination).c_str());
                    continue;
                }
                if (!m.converts) {
                    std::printf("%s: %d S/sec, %.1f s, nothing to de-emphasise -> %s\n", printable(jobs[i].source).c_str(),
                                m.data.format.sampleRate, seconds(m), jobs[i].fromSheet || settings.emphasis == Emphasis::none
                                    ? printable(jobs[i].destination).c_str() : "(nothing written)");
                    listTracks(m);
                    continue;
                }
                double g = gains[i].perFile ? gainForPeak(m.peaks, targetPeakFor(bytes, settings.targetDbfs)) : gains[i].linear;
                double after = louder(m.peaks) * g;
                std::printf("%s: %d S/sec, %.1f s, filtered peak %.2f dBFS, gain %+.2f dB, peak after %.2f dBFS%s -> %s\n",
                            printable(jobs[i].source).c_str(), m.data.format.sampleRate, seconds(m),
                            levelDbfs(louder(m.peaks), bytes), 20.0 * std::log10(g), levelDbfs(after, bytes),
                            after > double(wordLimit(bytes)) ? " (clips)" : "", printable(jobs[i].destination).c_str());
                listTracks(m, g);
            }
            for (const SheetJob& sheet : plan.sheets)
                std::printf("%s -> %s\n", printable(sheet.source).c_str(), printable(sheet.destination).c_str());
            for (const Plan::LeftAlone& alone : plan.leftAlone)
                std::printf("%s: left alone, %s -> (nothing written)\n", printable(alone.source).c_str(),
                            alone.reason.c_str());
            for (const OtherFile& other : others)
                std::printf("%s: copied as it is -> %s\n", printable(other.source).c_str(),
                            printable(other.destination).c_str());
            if (!settings.quiet && (jobs.size() + plan.refusals.size() + plan.leftAlone.size() > 1 || targetMissing)) {
                std::fprintf(stderr, "%zu measured", jobs.size() - failed);
                if (!plan.leftAlone.empty())
                    std::fprintf(stderr, ", %zu left alone", plan.leftAlone.size());
                std::fprintf(stderr, ", %zu failed", failed + plan.refusals.size());
                if (targetMissing)
                    std::fprintf(stderr, "; directory %s would be created", settings.targetDirectory.c_str());
                std::fprintf(stderr, "\n");
            }
            return failed + plan.refusals.size() == 0 ? 0 : EXIT_SOME_FAILED;
        }
        // Sources that could not be measured are not converted.
    }

    // The report lines go to standard error when a destination is standard
    // output: there they would be written into its audio.
    std::FILE* reports = stdout;
    for (const FileJob& job : jobs)
        if (isStandardOutput(job.destination.c_str()))
            reports = stderr;
    std::vector<Outcome> outcomes(jobs.size(), Outcome::converted);
    // A sheet and its files go into place together (see CommitGroup), as
    // soon as the last of its files is done: its files wait as temporary
    // files until then, not until the end of the run.
    constexpr std::size_t NO_SHEET = SIZE_MAX;
    std::vector<CommitGroup> groups(plan.sheets.size());
    std::vector<std::atomic<std::size_t>> filesLeft(plan.sheets.size());
    std::vector<std::size_t> sheetOf(jobs.size(), NO_SHEET);
    for (std::size_t s = 0; s < plan.sheets.size(); ++s) {
        filesLeft[s].store(plan.sheets[s].jobs.size());
        for (std::size_t j : plan.sheets[s].jobs)
            sheetOf[j] = s;
    }
    std::atomic<std::size_t> sheetsFailed{0};
    // -v's line for a sheet's file waits for its set: it says the file is written.
    std::vector<std::string> reportLines(jobs.size());
    // A sheet goes out only with all of its files: it names them all. Its
    // files go in only with it; where the set cannot go in, none of them is
    // written.
    auto finishSheet = [&](std::size_t s) {
        const SheetJob& sheet = plan.sheets[s];
        CommitGroup& group = groups[s];
        std::size_t missing = std::count_if(sheet.jobs.begin(), sheet.jobs.end(), [&](std::size_t j) { return !ok[j]; });
        bool placed = false;
        std::string failedName;
        if (missing > 0) {
            complain(sheet.source, "not written, nor any of its files, as " + std::to_string(missing) + " of them failed");
        } else if (!writeSheet(sheet, settings, group)) {
        } else if (!commitGroup(group, settings.force, failedName)) {
            int error = errno;
            complain(failedName, error == EEXIST ? std::string("exists (use -f to replace it)")
                                                 : "can't write" + systemReason(error));
        } else {
            placed = true;
            for (std::size_t j : sheet.jobs)
                if (!reportLines[j].empty())
                    std::fprintf(reports, "%s\n", reportLines[j].c_str());
            reportTags(FileJob{sheet.source, sheet.destination, true, {}, {}}, settings, {}, sheet.stale);
        }
        if (!placed) {
            abandonGroup(group);
            sheetsFailed.fetch_add(1);
            for (std::size_t j : sheet.jobs)
                ok[j] = false;
        }
    };
    auto convertOne = [&](std::size_t i) {
        if (measureFirst && !ok[i])
            return;
        ConvertedFile converted;
        converted.group = sheetOf[i] != NO_SHEET ? &groups[sheetOf[i]] : nullptr;
        ok[i] = convertFile(jobs[i], settings, gains[i], share, atOnce == 1, converted, &progress.bytes);
        outcomes[i] = converted.outcome;
        progress.filesDone.fetch_add(1);
        if (ok[i] && converted.outcome == Outcome::copied && settings.verbose) {
            // A sheet's file is reported once its set is in place.
            reportLines[i] = printable(jobs[i].source + " -> " + jobs[i].destination) + ": copied" +
                             trackReport(converted.tracks);
            if (sheetOf[i] == NO_SHEET)
                std::fprintf(reports, "%s\n", reportLines[i].c_str());
        }
        if (!ok[i] || converted.outcome != Outcome::converted)
            return;
        if (converted.maxima.clipped > 0 && !settings.quiet)
            complain(jobs[i].source, std::to_string(converted.maxima.clipped) + " samples clipped");
        if (settings.verbose) {
            // The peak written: clamping stops it at full scale.
            int peak = std::min(std::max(converted.maxima.maxLeft, converted.maxima.maxRight),
                                wordLimit(converted.outBytes) + 1);
            char numbers[128];
            std::snprintf(numbers, sizeof numbers, ": %d S/sec, gain %+.2f dB, peak %.2f dBFS",
                          converted.data.format.sampleRate, 20.0 * std::log10(converted.gain),
                          levelDbfs(peak, converted.outBytes));
            reportLines[i] = printable(jobs[i].source + " -> " + jobs[i].destination) + numbers +
                             trackReport(converted.tracks);
            if (sheetOf[i] == NO_SHEET)
                std::fprintf(reports, "%s\n", reportLines[i].c_str());
        }
    };
    runJobs(jobs.size(), parallel, [&](std::size_t i) {
        convertOne(i);
        // The last of a sheet's files: every other one is done, and what it
        // left in `ok` is seen here.
        if (sheetOf[i] != NO_SHEET && filesLeft[sheetOf[i]].fetch_sub(1, std::memory_order_acq_rel) == 1)
            finishSheet(sheetOf[i]);
    });
    stopProgress();
    for (std::size_t s = 0; s < plan.sheets.size(); ++s)
        if (plan.sheets[s].jobs.empty())
            finishSheet(s);
    std::size_t converted = 0, copied = 0, unchanged = 0, failed = plan.refusals.size() + sheetsFailed.load();
    std::size_t othersCopied = 0;
    for (const OtherFile& other : others) {
        if (!copyOtherFile(other, settings)) {
            ++failed;
            continue;
        }
        ++othersCopied;
        if (settings.verbose)
            std::fprintf(reports, "%s: copied as it is\n", printable(other.source + " -> " + other.destination).c_str());
    }
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        if (!ok[i])
            ++failed;
        else if (outcomes[i] == Outcome::converted)
            ++converted;
        else if (outcomes[i] == Outcome::copied)
            ++copied;
        else
            ++unchanged;
    }
    unchanged += plan.leftAlone.size();
    if (!settings.quiet &&
        (jobs.size() + plan.refusals.size() + plan.leftAlone.size() + others.size() > 1 || !created.empty())) {
        std::fprintf(stderr, "%zu converted", converted);
        if (copied > 0)
            std::fprintf(stderr, ", %zu copied", copied);
        if (othersCopied > 0)
            std::fprintf(stderr, ", %zu other file%s copied", othersCopied, othersCopied == 1 ? "" : "s");
        if (unchanged > 0)
            std::fprintf(stderr, ", %zu left alone", unchanged);
        std::fprintf(stderr, ", %zu failed", failed);
        if (!created.empty())
            std::fprintf(stderr, "; created directory %s", created.c_str());
        std::fprintf(stderr, "\n");
    }
    return failed == 0 ? 0 : EXIT_SOME_FAILED;
}
