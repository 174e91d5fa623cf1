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
#include <strings.h>
#include <unistd.h>

#include "dsp/filter_design.h"
#include "dsp/precise_design.h"
#include "run/passes.h"
#include "sys/safe_write.h"
#include "sys/standard_streams.h"
#include "run/chunk_conversion.h"
#include "format/wave_header.h"
#include "format/wave_tags.h"
#include "format/flac_file.h"
#include "run/loudness.h"

// Whether a sheet fits its file converted whole (sheetMisfit); where it
// does not, that is said for the file.
bool sheetFits(const FileJob& job, const SampleData& data, JobSaid& said) {
    if (!job.fromSheet)
        return true;
    const Failure misfit = sheetMisfit(job, std::uint32_t(data.format.sampleRate), declaredFrames(data));
    return ::said(said, misfit, data, job.source, job.destination);
}

namespace {

// A sheet's file through the block pipeline whose tracks are not all
// converted, that has history (its previous FILE) or whose tracks' loudness
// is measured apart: its spans, found as
// the chunks find them (spansFor), go to the passes; `spans` is left null
// for a file converted whole.
// Whether a sheet's REM lines take its tracks' loudness, measured apart.
bool tracksMeasured(const FileJob& job, const Settings& settings) {
    return job.loudnessRemarks &&
           (settings.loudnessTags == LoudnessTags::update || settings.loudnessTags == LoudnessTags::add);
}

// Where they do, the tracks' first frames, for the meter (none where they
// are out of order).
std::vector<std::uint64_t> trackStartsFor(const FileJob& job, const Settings& settings, const JobSpans& sel) {
    std::vector<std::uint64_t> starts;
    if (!tracksMeasured(job, settings))
        return starts;
    for (const TrackLine& line : sel.tracks)
        starts.push_back(line.start);
    if (!std::is_sorted(starts.begin(), starts.end()))
        starts.clear();
    return starts;
}

void spansOnBlocks(const FileJob& job, const Settings& settings, const SampleData& data, JobSpans& sel,
                   PassSpans& pass, const PassSpans*& spans) {
    spans = nullptr;
    if (!job.fromSheet)
        return;
    bool all = job.history.empty() && !tracksMeasured(job, settings);
    for (const SheetPart& p : job.parts)
        all = all && p.convert;
    if (all)
        return;
    sel = spansFor(job, settings, std::uint32_t(data.format.sampleRate), declaredFrames(data), nullptr);
    pass = passSpansOf(sel);
    spans = &pass;
}

// The history's frames the filter runs through first (historyFrames).
template <class Design>
void historyFor(const FileJob& job, const Design& design, const SampleData& data, PassSpans& pass) {
    if (job.history.empty())
        return;
    const std::uint32_t rate = std::uint32_t(data.format.sampleRate);
    pass.history = historyFrom(job.history, job.historyFormat, rate, sampleBytes(data), historyFrames(design, rate));
}

} // namespace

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
        return said(measured.said, {Fault::notRereadable, 0, ""}, measured.data, job.source, "");
    }
    const AudioFormat from = job.format;
    if (goesInChunks(job, settings, from))
        return measureInChunks(job, from, settings, cpus, measured, progress);
    const std::string& source = job.source;
    const FilterKind kind = settings.filter;
    struct stat st {};
    std::FILE* in = openSource(source, st, measured.said);
    if (in == nullptr)
        return false;
    std::FILE* sink = std::fopen("/dev/null", "wb");
    RunFiles files{in, sink, 0};
    Fault fault = sink == nullptr ? Fault::writeDestination : readContainer(files, measured.data, NEW_FORM_RULES).fault;
    if (fault == Fault::none && !sheetFits(job, measured.data, measured.said)) {
        std::fclose(sink);
        std::fclose(in);
        return false;
    }
    long long consumed = 0;
    JobSpans sel;
    PassSpans pass;
    const PassSpans* spans = nullptr;
    if (fault == Fault::none) {
        spansOnBlocks(job, settings, measured.data, sel, pass, spans);
        measured.tracks = sel.tracks;
        fault = withFilter(kind, measured.data.format.sampleRate, [&](const auto& filter) {
            using Design = std::decay_t<decltype(filter)>;
            if (spans != nullptr)
                historyFor(job, filter, measured.data, pass);
            return measurePass(files, measured.data, filter, passShape(filter, measured.data, cpus), measured.peaks,
                               progress, static_cast<TrueStarts<Design>*>(nullptr),
                               static_cast<FilterState<Design>*>(nullptr), &consumed, spans);
        });
    }
    if (sink != nullptr)
        std::fclose(sink);
    std::fclose(in);
    if (!said(measured.said, {fault, files.systemError, ""}, measured.data, source, "/dev/null"))
        return false;
    // The length the header declares; a streamed one is the frames there.
    const std::uint64_t frameBytes = std::uint64_t(measured.data.format.blockAlign);
    const std::uint64_t read = std::uint64_t(consumed) / frameBytes;
    const std::uint64_t declared = declaredFrames(measured.data);
    measured.frames = declared != 0 ? declared : read;
    if (settings.dryRun)
        warnCutShort(source, settings, read, declared, measured.said);
    return true;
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
                  ConvertedFile& converted, bool rewrite, const TagEdit* tagsOnTheWay, int& systemError,
                  const LoudnessMeter* meter, LoudnessEdit& loudness) {
    if (rewrite) {
        Failure written = finishWaveHeader(fileno(temp.stream), temp.origin, header, converted.data,
                                           converted.outBytes, (long long)converted.maxima.frameBytes);
        if (written.failed()) {
            systemError = written.error;
            return Fault::writeDestination;
        }
    }
    if (meter != nullptr)
        takeLoudness(*meter, loudness);
    if (tagsOnTheWay != nullptr)
        noteTags(job, settings, tagsOnTheWay->removed, tagsOnTheWay->stale, converted.said);
    else if (!settleWaveTags(temp, job, settings, systemError, converted.said,
                             loudness.mode == LoudnessTags::keep ? nullptr : &loudness))
        return Fault::writeDestination;
    return Fault::none;
}

// A WAVE file converted whole, through the block pipeline.
bool convertWhole(const FileJob& job, const Settings& settings, const GainChoice& gain, unsigned cpus, bool alone,
                  ConvertedFile& converted, ProgressCounter* progress) {
    struct stat sourceStat {};
    TempFile temp;
    std::FILE* in = openEnds(job, settings, sourceStat, temp, converted.said);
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
                                               : readContainer(files, converted.data, NEW_FORM_RULES).fault;
    converted.gain = gain.linear;
    const int inBytes = fault == Fault::none ? sampleBytes(converted.data) : 2;
    const SampleWord word = sampleWord(inBytes, settings.bits != 0 ? settings.bits / 8 : inBytes, settings.rounding);
    converted.outBytes = word.outBytes;
    const bool mendFirst = holdHeader && !seeks && word.outBytes != word.inBytes;
    if (fault == Fault::none && (!sheetFits(job, converted.data, converted.said) ||
                                !headerHoldsWord(job.source, converted.data, word.outBytes, converted.said))) {
        std::fclose(in);
        abandonTemp(temp);
        return false;
    }
    JobSpans sel;
    PassSpans pass;
    const PassSpans* spans = nullptr;
    if (fault == Fault::none) {
        spansOnBlocks(job, settings, converted.data, sel, pass, spans);
        converted.tracks = sel.tracks;
    }
    // The loudness tags, edited in the file once it is written (into a pipe
    // they go by before the values are known, and stay as they were).
    const auto held = std::make_shared<LoudnessMeter>();
    LoudnessMeter& meter = *held;
    LoudnessEdit loudness;
    loudness.mode = seeks ? settings.loudnessTags : LoudnessTags::keep;
    loudness.albumLater = job.albumMember;
    // Its sheet's REM lines take each track's loudness, measured apart.
    const std::vector<std::uint64_t> trackStarts = spans != nullptr ? trackStartsFor(job, settings, sel)
                                                                    : std::vector<std::uint64_t>{};
    if (!trackStarts.empty()) {
        bool tagChunk = false;
        waveLoudnessTags(job.source, tagChunk, loudness.referenceLufs);
    }
    if (fault == Fault::none &&
        !(trackStarts.empty()
              ? startMeterFor(job, converted.data.format.sampleRate, word.outBytes, loudness, meter)
              : startLoudness(meter, unsigned(converted.data.format.sampleRate), word.outBytes, trackStarts))) {
        fault = Fault::writeDestination;
        files.systemError = ENOMEM;
    }
    files.loudness = meter.state != nullptr ? &meter : nullptr;
    if (holdHeader && fault == Fault::none) {
        files.destination = temp.stream;
        if (writeHeldHeader(header, files, converted.data, word.outBytes, mendFirst).failed())
            fault = Fault::writeDestination;
    }
    if (fault == Fault::none) {
        fault = withFilter(settings.filter, converted.data.format.sampleRate, [&](const auto& filter) {
            if (spans != nullptr)
                historyFor(job, filter, converted.data, pass);
            std::function<double(const Peaks&)> gainFor;
            if (gain.perFile)
                gainFor = [&](const Peaks& peaks) { return gainForPeak(peaks, targetPeakFor(inBytes, gain.targetDbfs)); };
            const PassShapes shapes{passShape(filter, converted.data, cpus), passShape(filter, converted.data, cpus, alone)};
            return convertFrames(files, converted.data, filter, shapes, gainFor, converted.gain, word,
                                 converted.maxima, progress, spans);
        });
    }
    if (fault == Fault::none && cutWhileRead(converted.data, converted.maxima.frameBytes, sourceStat)) {
        files.systemError = EIO;
        fault = Fault::readSource;
    }
    if (fault == Fault::none)
        fault = finishWhole(temp, job, settings, header, converted, word.outBytes != word.inBytes && !mendFirst,
                            seeks ? nullptr : &tagsOnTheWay, files.systemError,
                            files.loudness != nullptr ? &meter : nullptr, loudness);
    std::fclose(in);
    if (fault != Fault::none) {
        abandonTemp(temp);
        return said(converted.said, {fault, files.systemError, ""}, converted.data, job.source, job.destination);
    }
    warnCutShort(job.source, settings, converted.maxima.frameBytes / std::uint64_t(2 * inBytes),
                 declaredFrames(converted.data), converted.said);
    converted.outcome = Outcome::converted;
    converted.loudness = loudness;
    if (!trackStarts.empty() || (job.albumMember && meter.state != nullptr))
        converted.meter = held;
    return commitDestination(temp, job.destination, settings.force, converted.group, converted.said);
}

} // namespace

bool convertFile(const FileJob& job, const Settings& settings, const GainChoice& gain, unsigned cpus, bool alone,
                 ConvertedFile& converted, ProgressCounter* progress) {
    // A sheet's file of data tracks alone goes into place with the sheet's
    // other files.
    if (job.raw) {
        converted.outcome = Outcome::copied;
        return copyAsItIs(job, settings, converted.group, converted.said);
    }
    const AudioFormat from = job.format;
    if (goesInChunks(job, settings, from))
        return convertInChunks(job, from, settings, gain, cpus, alone, converted, progress);
    return convertWhole(job, settings, gain, cpus, alone, converted, progress);
}

namespace {

// A source's loudness tags, names and values, in their order.
std::vector<std::pair<std::string, std::string>> loudnessTagsOf(const std::string& source, AudioFormat format) {
    std::vector<std::pair<std::string, std::string>> tags;
    if (format == AudioFormat::flac) {
        std::vector<std::pair<std::string, std::string>> comments;
        flacComments(source, comments);
        for (const auto& c : comments)
            if (loudnessTagOf(c.first) != LoudnessTag::none)
                tags.push_back(c);
    } else {
        bool tagChunk = false;
        double reference = 0.0;
        waveLoudnessTags(source, tagChunk, reference, &tags);
    }
    return tags;
}

} // namespace

void warnAlbumGainOff(const FileJob& job, const Settings& settings, const LoudnessValues& album, JobSaid& said) {
    const std::string& source = job.source;
    if (settings.quiet || !album.album || readsOnce(source))
        return;
    const std::vector<std::pair<std::string, std::string>> tags = loudnessTagsOf(source, job.format);
    LoudnessEdit edit;
    edit.values = album;
    for (const auto& [name, value] : tags)
        if (loudnessTagOf(name) == LoudnessTag::reference)
            edit.referenceLufs = referenceLufsOf(value);
    for (const auto& [name, old] : tags) {
        const LoudnessTag kind = loudnessTagOf(name);
        std::string now;
        if ((kind != LoudnessTag::albumGain && kind != LoudnessTag::r128Album) || !recomputedValue(kind, old, edit, now))
            continue;
        const double scale = kind == LoudnessTag::r128Album ? 1.0 / 256.0 : 1.0;
        const double off = (std::atof(now.c_str()) - std::atof(old.c_str())) * scale;
        if (std::fabs(off) >= 0.1) {
            JobNote note{JobNotice::albumGainOff, source, "", {name, old}, 0, 0, {}};
            note.decibels = off;
            ::said(said, note);
        }
    }
}

LoudnessPreview previewLoudness(const FileJob& job, const Settings& settings, const GainChoice& gain) {
    LoudnessPreview preview;
    if (settings.loudnessTags == LoudnessTags::keep || job.raw || readsOnce(job.source))
        return preview;
    preview.tags = loudnessTagsOf(job.source, job.format);
    if (preview.tags.empty() && settings.loudnessTags != LoudnessTags::add && !job.albumMember && !job.loudnessRemarks)
        return preview;
    preview.shown = true;
    if (settings.loudnessTags == LoudnessTags::remove)
        return preview;
    ConvertedFile converted;
    Settings quiet = settings;
    quiet.dryRun = quiet.verbose = quiet.recursive = false;
    quiet.quiet = quiet.force = true;
    FileJob sink = job;
    sink.destination = "/dev/null";
    if (!convertFile(sink, quiet, gain, 0, true, converted, nullptr) || converted.outcome != Outcome::converted) {
        preview.shown = false;
        return preview;
    }
    preview.edit = converted.loudness;
    preview.meter = converted.meter;
    preview.tracks = converted.tracks;
    // Under a gain every track's audio changed.
    if (converted.gain != 1.0)
        for (TrackLine& t : preview.tracks)
            t.converted = !t.data;
    return preview;
}

std::vector<std::string> loudnessPreviewLines(const LoudnessPreview& preview, const Settings& settings,
                                              const LoudnessValues* album) {
    std::vector<std::string> lines;
    if (!preview.shown)
        return lines;
    LoudnessEdit edit = preview.edit;
    if (album != nullptr) {
        edit.values.album = album->album;
        edit.values.albumLufs = album->albumLufs;
        edit.values.albumPeak = album->albumPeak;
    }
    std::vector<std::string> seen;
    for (const auto& [name, old] : preview.tags) {
        const LoudnessTag kind = loudnessTagOf(name);
        std::string value;
        seen.push_back(name);
        if (settings.loudnessTags == LoudnessTags::remove)
            lines.push_back(name + ": " + old + " -> (removed)");
        else if (kind != LoudnessTag::reference && recomputedValue(kind, old, edit, value))
            lines.push_back(name + ": " + old + " -> " + value);
        else if (kind != LoudnessTag::reference)
            lines.push_back(name + ": " + old + " (left alone)");
    }
    if (settings.loudnessTags == LoudnessTags::add)
        for (const std::string& name : addedLoudnessNames(edit.values.album)) {
            std::string value;
            bool there = false;
            for (const std::string& s : seen)
                there = there || strcasecmp(s.c_str(), name.c_str()) == 0;
            if (!there && recomputedValue(loudnessTagOf(name), "", edit, value))
                lines.push_back(name + ": (none) -> " + value);
        }
    return lines;
}
