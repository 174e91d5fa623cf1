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
#include "sys/standard_streams.h"
#include "run/chunk_conversion.h"
#include "format/wave_header.h"
#include "format/wave_tags.h"

// Whether a sheet fits its file converted whole (sheetMisfit); where it
// does not, that is said for the file.
bool sheetFits(const FileJob& job, const SampleData& data, JobSaid& said) {
    if (!job.fromSheet)
        return true;
    const Failure misfit = sheetMisfit(job, std::uint32_t(data.format.sampleRate), declaredFrames(data));
    return ::said(said, misfit, data, job.source, job.destination);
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
                  ConvertedFile& converted, bool rewrite, const TagEdit* tagsOnTheWay, int& systemError) {
    if (rewrite) {
        Failure written = finishWaveHeader(fileno(temp.stream), temp.origin, header, converted.data,
                                           converted.outBytes, (long long)converted.maxima.frameBytes);
        if (written.failed()) {
            systemError = written.error;
            return Fault::writeDestination;
        }
    }
    if (tagsOnTheWay != nullptr)
        noteTags(job, settings, tagsOnTheWay->removed, tagsOnTheWay->stale, converted.said);
    else if (!settleWaveTags(temp, job, settings, systemError, converted.said))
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
    if (holdHeader && fault == Fault::none) {
        files.destination = temp.stream;
        if (writeHeldHeader(header, files, converted.data, word.outBytes, mendFirst).failed())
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
        return said(converted.said, {fault, files.systemError, ""}, converted.data, job.source, job.destination);
    }
    warnCutShort(job.source, settings, converted.maxima.frameBytes / std::uint64_t(2 * inBytes),
                 declaredFrames(converted.data), converted.said);
    converted.outcome = Outcome::converted;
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
