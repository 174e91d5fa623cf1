#include "run/convert_tracks.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <fcntl.h>
#include <memory>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "run/audio_source.h"
#include "run/block_pipeline.h"
#include "plan/cue_sheet.h"
#include "format/flac_file.h"
#include "run/passes.h"
#include "format/riff.h"
#include "run/span_filter.h"
#include "format/wave_header.h"
#include "format/wave_tags.h"

namespace {

// Frames per read: small enough to stay in the cache between the decoder,
// the filter and the encoder. Without FLAC on either side, chunks as long as
// the block pipeline's blocks: each is handed to the writing thread, and a
// hand-off per 64 KiB costs more than the cache saves.
constexpr std::size_t CHUNK_FRAMES = 1 << 14;
constexpr std::size_t WAVE_CHUNK_FRAMES = 1 << 17;
constexpr std::uint64_t TO_THE_END = UINT64_MAX;

std::uint64_t framesOfCd(long cdFrames, std::uint32_t rate) {
    return cdFrames < 0 ? TO_THE_END : std::uint64_t(cdFrames) * rate / std::uint64_t(CD_FRAMES_PER_SECOND);
}

} // namespace

std::string sheetMisfit(const FileJob& job, std::uint32_t rate, std::uint64_t totalFrames) {
    for (const SheetPart& p : job.parts)
        if (p.convert && totalFrames != 0 && framesOfCd(p.start, rate) >= totalFrames)
            return "damaged cue sheet (track " + std::to_string(p.track) + " starts past the end of the file)";
    return "";
}

bool takesTrackPath(const FileJob& job, const Settings& settings, AudioFormat from) {
    if (from == AudioFormat::flac || destinationFormat(job.destination, from) != from)
        return true;
    if (job.fromSheet) {
        if (!job.history.empty())
            return true;
        for (const SheetPart& p : job.parts)
            if (!p.convert)
                return true;
        return false;
    }
    return settings.emphasis == Emphasis::flagged || settings.emphasis == Emphasis::none;
}

namespace {

// What this run de-emphasises in a source, and its tracks for the listing.
struct Selection {
    FrameSpans spans;
    FrameSpans kept;                   // data tracks: their bytes as they are, under any gain
    bool scaleFlat = false;            // a gain reaches the frames outside the spans
    std::vector<TrackLine> tracks;
    std::vector<int> convertedTracks;  // TRACK numbers
    bool fromTracks = false;           // a sheet, a CUESHEET block or a CUESHEET comment decided
    std::string problem;               // why a CUESHEET block that decides cannot be followed
};

void addSpan(FrameSpans& spans, std::uint64_t first, std::uint64_t end) {
    if (first >= end)
        return;
    if (!spans.empty() && spans.back().end == first)
        spans.back().end = end;
    else
        spans.push_back({first, end});
}

Selection selectionFor(const FileJob& job, const Settings& settings, const AudioSource& in) {
    Selection s;
    if (job.fromSheet || job.fromComment) {
        s.fromTracks = true;
        s.problem = sheetMisfit(job, in.rate, in.totalFrames);
        if (!s.problem.empty())
            return s;
        for (const SheetPart& p : job.parts) {
            std::uint64_t first = framesOfCd(p.start, in.rate), end = framesOfCd(p.end, in.rate);
            s.tracks.push_back({p.track, first, end, p.preEmphasis, p.convert, p.data});
            if (p.data)
                addSpan(s.kept, first, end);
            if (p.convert) {
                addSpan(s.spans, first, end);
                s.convertedTracks.push_back(p.track);
            }
        }
        return s;
    }
    std::vector<FlacTrack> tracks;
    std::string problem;
    if (in.format == AudioFormat::flac && flacCueTracks(in.flac->metadata, in.totalFrames, tracks, problem) &&
        !tracks.empty()) {
        s.fromTracks = true;
        // Converting every track or none does not depend on where they lie.
        if (!problem.empty() && flagsDecide(settings.emphasis)) {
            s.problem = problem;
            return s;
        }
        for (const FlacTrack& t : tracks) {
            if (t.data) {
                s.tracks.push_back({t.number, t.start, t.end, false, false, true});
                addSpan(s.kept, t.start, &t == &tracks.back() ? TO_THE_END : t.end);
                continue;
            }
            bool convert = settings.emphasis == Emphasis::all ||
                           (t.preEmphasis && settings.emphasis != Emphasis::none);
            s.tracks.push_back({t.number, t.start, t.end, t.preEmphasis, convert});
            if (convert) {
                // The first track runs from the stream's start (its pre-gap).
                addSpan(s.spans, &t == &tracks.front() ? 0 : t.start,
                        &t == &tracks.back() ? TO_THE_END : t.end);
                s.convertedTracks.push_back(t.number);
            }
        }
        return s;
    }
    // The plan's verdict: every frame (a tag, or no evidence on a file the
    // user named), or, left alone, the job would not be here.
    if (job.whole || settings.emphasis == Emphasis::all)
        s.spans.push_back({0, TO_THE_END});
    // Converted whole, every track a sheet in a CUESHEET comment may list
    // (1 to 99) is converted: its flags come off.
    if (settings.emphasis == Emphasis::all)
        for (int track = 1; track <= 99; ++track)
            s.convertedTracks.push_back(track);
    return s;
}

// The selection, or false (said) when a CUESHEET block that decides cannot
// be followed.
bool selectFor(const FileJob& job, const Settings& settings, const AudioSource& in, Selection& sel) {
    sel = selectionFor(job, settings, in);
    sel.scaleFlat = !sel.spans.empty() || job.sheetConverts;
    if (sel.problem.empty())
        return true;
    complain(job.source, sel.problem);
    return false;
}

// A destination's audio, written a chunk of frames at a time.
struct AudioOutput {
    AudioFormat format = AudioFormat::wave;
    TempFile temp;
    FlacWriter flac;
    RunFiles files{nullptr, nullptr, 0};
    int bytes = 2;
    long long headerEnd = 0;  // WAVE from FLAC: where the frames start
};

bool writeFrames(AudioOutput& out, const std::uint8_t* frames, std::size_t count) {
    if (out.format == AudioFormat::flac)
        return writeFlacFrames(out.flac, frames, count);
    return writeDestination(out.files, frames, count * 2 * std::size_t(out.bytes));
}

// The output's writing (FLAC encoding, the dearest stage) runs on a thread
// of its own, a few chunks behind the reading and filtering, so that the two
// overlap.
struct WriteStage {
    static constexpr std::size_t BUFFERS = 4;
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::vector<std::uint8_t>> buffers;
    std::size_t frames[BUFFERS] = {};
    std::deque<std::size_t> full, empty;
    bool finished = false;
    bool failed = false;
    bool writing = false;  // the writer still runs (on a pool thread)
};

void runWriter(WriteStage& stage, AudioOutput& out) {
    std::unique_lock<std::mutex> l(stage.lock);
    for (;;) {
        stage.changed.wait(l, [&] { return !stage.full.empty() || stage.finished; });
        if (stage.full.empty()) {
            // Its last touch of the stage, under the lock its owner waits on.
            stage.writing = false;
            stage.changed.notify_all();
            return;
        }
        std::size_t b = stage.full.front();
        stage.full.pop_front();
        l.unlock();
        bool ok = stage.failed || writeFrames(out, stage.buffers[b].data(), stage.frames[b]);
        l.lock();
        stage.failed = stage.failed || !ok;
        stage.empty.push_back(b);
        stage.changed.notify_all();
    }
}

// `history`: the frames before the file's first (a sheet's previous FILE),
// which the filter runs through first. `cpus`, `alone`: the file's share of
// the machine (passShape).
template <class Design>
Fault runFrames(AudioSource& in, AudioOutput* out, const Design& design, const Selection& sel, double gain,
                const SampleWord& word, OutputMaxima& maxima, Peaks& peaks, ProgressCounter* progress,
                const std::string& history, unsigned cpus, bool alone) {
    FilterState<Design> state{};
    // The frames before the first span only carry the filter's state to it.
    // From a file read at its offsets, the block pipeline finds that state
    // on the cores, as the measuring pass of a whole file does; the loop
    // below then passes those frames through rather than filtering them
    // here on one thread.
    const std::size_t inFrame = 2 * std::size_t(word.inBytes);
    const bool waveFile = in.format == AudioFormat::wave && sourceRereadable(in.files);
    std::uint64_t known = 0;
    // At a gain other than 1, or into a shorter word, every frame is written
    // anew, and the zero runs that blank silence are carried from the first
    // (filterSpans).
    const bool scaled =
        out != nullptr && ((gain != 1.0 && sel.scaleFlat) || word.outBytes < word.inBytes);
    if (history.empty() && !sel.spans.empty() && sel.spans.front().first > 0 && waveFile && !scaled) {
        SampleData before = in.data;
        const long long bytes = (long long)sel.spans.front().first * (long long)inFrame;
        before.frameLimit = before.frameLimit < bytes ? before.frameLimit : bytes;
        Peaks unused{};
        Fault fault = measurePass<Design>(in.files, before, design, passShape(design, before, cpus, alone), unused,
                                          nullptr, nullptr, &state);
        if (fault != Fault::none)
            return fault;
        known = sel.spans.front().first;
    }
    // Measuring reads every frame: a gain applies to the whole file, so the
    // frames outside the spans count with their own peaks (measureSpans).
    if (!history.empty()) {
        // A second, or the warm-up the design needs to forget its start.
        std::size_t frames = std::max<std::size_t>(warmUpFrames(design), in.rate);
        std::vector<std::uint8_t> before = historyFrom(history, in.rate, word.inBytes, frames);
        Peaks unused{};
        measureFrames(design, state, before.data(), before.size() / inFrame, unused, word.inBytes);
    }
    const bool waveOnly = in.format == AudioFormat::wave && (out == nullptr || out->format == AudioFormat::wave);
    const std::size_t chunkFrames = waveOnly ? WAVE_CHUNK_FRAMES : CHUNK_FRAMES;
    std::vector<std::uint8_t> source(chunkFrames * inFrame);
    BlockWork<Design> work = runWork(design, chunkFrames);
    WriteStage stage;
    if (out != nullptr) {
        for (std::size_t b = 0; b < WriteStage::BUFFERS; ++b) {
            stage.buffers.emplace_back(chunkFrames * 2 * std::size_t(word.outBytes));
            stage.empty.push_back(b);
        }
        stage.writing = true;
        runOnPoolThread([&stage, out] { runWriter(stage, *out); });
    }
    Fault fault = Fault::none;
    for (;;) {
        std::uint64_t first = in.framesRead;
        std::size_t b = 0;
        if (out != nullptr) {
            std::unique_lock<std::mutex> l(stage.lock);
            stage.changed.wait(l, [&] { return !stage.empty.empty(); });
            if (stage.failed)
                break;
            b = stage.empty.front();
            stage.empty.pop_front();
        }
        // A chunk that needs neither the filter nor a new word is read
        // straight into the buffer it is written from.
        const bool passed = out != nullptr && word.inBytes == word.outBytes && !scaled &&
                            passesThrough(sel.spans, known, first, chunkFrames);
        long long got = readAudioFrames(in, passed ? stage.buffers[b].data() : source.data(), chunkFrames);
        if (got < 0) {
            fault = Fault::readSource;
            break;
        }
        if (got == 0)
            break;
        std::size_t frames = std::size_t(got);
        if (out != nullptr) {
            if (!passed)
                filterSpans(work, state, sel.spans, known, source.data(), frames, first, gain, word,
                            stage.buffers[b].data(), maxima, sel.kept, sel.scaleFlat);
            std::unique_lock<std::mutex> l(stage.lock);
            stage.frames[b] = frames;
            stage.full.push_back(b);
            stage.changed.notify_all();
        } else {
            measureSpans(work, state, sel.spans, known, source.data(), frames, first, word.inBytes, peaks, sel.kept);
        }
        if (progress != nullptr)
            progress->fetch_add(std::uint64_t(frames) * 2 * std::uint64_t(word.inBytes), std::memory_order_relaxed);
    }
    if (out != nullptr) {
        std::unique_lock<std::mutex> l(stage.lock);
        stage.finished = true;
        stage.changed.notify_all();
        stage.changed.wait(l, [&] { return !stage.writing; });
        if (stage.failed && fault == Fault::none)
            fault = Fault::writeDestination;
    }
    maxima.frameBytes = in.framesRead * 2 * std::uint64_t(word.inBytes);
    return fault;
}

// Whether a gain is asked for: a fixed one other than 0 dB, or a measured one.
bool gainApplies(const Settings& settings) {
    return settings.gainMode != GainMode::fixed || settings.gainDb != 0.0;
}

// Nothing flagged in a source that stands alone: nothing is written.
void sayNothingFlagged(const std::string& path, const Selection& sel) {
    complain(path, std::string(sel.fromTracks ? "no track is flagged for pre-emphasis"
                                              : "no cue sheet flags pre-emphasis here") +
                       "; nothing written (--emphasis=all converts it all)");
}

} // namespace

bool measureTracks(const FileJob& job, AudioFormat from, const Settings& settings, unsigned cpus,
                   MeasuredSource& measured, ProgressCounter* progress) {
    NullSink sink;
    AudioSource in;
    struct stat st {};
    if (sink.f == nullptr)
        return false;
    if (Failure opened = openAudioSource(job.source, from, sink.f, in, st); opened.failed()) {
        reportFailure(opened, in.data, job.source, "");
        return false;
    }
    Selection sel;
    if (!selectFor(job, settings, in, sel))
        return false;
    measured.data = in.data;
    measured.tracks = sel.tracks;
    // A file of a sheet that converts some track takes the gain too, and its
    // peak counts.
    measured.converts = !sel.spans.empty() || (job.sheetConverts && gainApplies(settings));
    const SampleWord word = sampleWord(in.bytes, in.bytes, settings.rounding);
    OutputMaxima unused{};
    Fault fault = withFilter(settings.filter, std::int32_t(in.rate), [&](const auto& filter) {
        return runFrames(in, nullptr, filter, sel, 1.0, word, unused, measured.peaks, progress, job.history, cpus,
                         true);
    });
    if (fault != Fault::none) {
        reportFailure(fault == Fault::readSource ? readFailure(in) : Failure{fault, in.files.systemError, ""},
                      in.data, job.source, "/dev/null");
        return false;
    }
    // A WAVE file's length as its header says, as the block pipeline's
    // measuring gives it: the spans' measuring may stop at the last.
    measured.frames = in.format == AudioFormat::wave && in.totalFrames != 0 ? in.totalFrames : in.framesRead;
    if (Failure end = finishAudioSource(in); end.failed()) {
        reportFailure(end, in.data, job.source, "");
        return false;
    }
    // The measuring may stop at the last span: a file's frames are counted
    // from its size.
    if (settings.dryRun && in.format == AudioFormat::wave) {
        const std::uint64_t frameBytes = 2 * std::uint64_t(in.bytes);
        const long long after = (long long)st.st_size - in.data.dataStart;
        const std::uint64_t held = S_ISREG(st.st_mode) ? std::uint64_t(after > 0 ? after : 0) / frameBytes : in.framesRead;
        warnCutShort(job.source, settings, held, in.totalFrames);
    }
    return true;
}

bool convertTracks(const FileJob& job, AudioFormat from, const Settings& settings, const GainChoice& gain,
                   unsigned cpus, bool alone, ConvertedFile& converted, ProgressCounter* progress) {
    const AudioFormat to = destinationFormat(job.destination, from);
    // A look at the source first: what it selects, and whether anything is
    // to be written at all.
    Selection sel;
    AudioSource probe;
    struct stat sourceStat {};
    NullSink sink;
    const bool once = readsOnce(job.source);
    // Read once, a source's header is kept from the first look, which then
    // goes on as the input.
    HeldBytes kept(once);
    std::FILE* lookHeader = once ? kept.f : sink.f;
    if (lookHeader == nullptr)
        return false;
    if (Failure opened = openAudioSource(job.source, from, lookHeader, probe, sourceStat); opened.failed()) {
        reportFailure(opened, probe.data, job.source, "");
        return false;
    }
    if (!selectFor(job, settings, probe, sel))
        return false;
    const int inBytes = probe.bytes;
    const SampleWord word = sampleWord(inBytes, settings.bits != 0 ? settings.bits / 8 : inBytes, settings.rounding);
    if (from == AudioFormat::wave && to == AudioFormat::wave && !headerHoldsWord(job.source, probe.data, word.outBytes))
        return false;
    converted.outBytes = word.outBytes;
    converted.data = probe.data;
    converted.gain = gain.linear;
    converted.tracks = sel.tracks;
    const bool keepsTheFile = job.fromSheet || settings.emphasis == Emphasis::none;
    if (sel.spans.empty() && !keepsTheFile) {
        sayNothingFlagged(job.source, sel);
        converted.outcome = Outcome::unchanged;
        return true;
    }
    // Under its sheet's gain a file with no flagged track is written anew.
    const bool scaledOnly = sel.spans.empty() && sel.scaleFlat && converted.gain != 1.0;
    converted.outcome = sel.spans.empty() && !scaledOnly ? Outcome::copied : Outcome::converted;
    const bool byteCopy = sel.spans.empty() && !scaledOnly && from == to && word.outBytes == word.inBytes;
    // Normalizing measures the spans in a pass of their own, before any
    // destination is made.
    if (once && gain.perFile && !sel.spans.empty()) {
        reportFault(Fault::notRereadable, probe.data, 0, job.source, "");
        return false;
    }

    AudioOutput out;
    out.format = to;
    out.bytes = word.outBytes;
    if (!openDestination(job, settings, sourceStat, out.temp))
        return false;
    out.files = {nullptr, out.temp.stream, 0};
    auto fail = [&](const std::string& message) {
        abandonTemp(out.temp);
        if (!message.empty())
            complain(job.destination, message);
        return false;
    };

    if (byteCopy) {
        std::FILE* f = once ? probe.files.source : openSource(job.source, sourceStat);
        if (f == nullptr)
            return fail("");
        RunFiles files{f, out.temp.stream, 0};
        Fault fault = Fault::none;
        long long copied = 0;
        if (once && !writeHeldHeader(kept, files, probe.data, word.outBytes, false)) {
            fault = Fault::writeDestination;
        } else if ((copied = copyToTheEnd(files, fault)) >= 0 && std::fflush(out.temp.stream) != 0) {
            fault = Fault::writeDestination;
            files.systemError = errno;
        } else if (fault == Fault::none && !once && S_ISREG(sourceStat.st_mode) && copied < (long long)sourceStat.st_size) {
            fault = Fault::readSource;  // cut short while it was copied
            files.systemError = EIO;
        }
        if (!once)
            std::fclose(f);
        if (fault != Fault::none) {
            abandonTemp(out.temp);
            reportFault(fault, probe.data, files.systemError, job.source, job.destination);
            return false;
        }
        return commitDestination(out.temp, job.destination, settings.force, converted.group);
    }

    // Normalizing: the spans' peak first, from a pass of its own.
    if (gain.perFile && !sel.spans.empty()) {
        MeasuredSource m;
        if (!measureTracks(job, from, settings, cpus, m, progress))
            return fail("");
        converted.gain = gainForPeak(m.peaks, targetPeakFor(inBytes, gain.targetDbfs));
    }

    // A WAVE source's header is copied into a WAVE destination; into FLAC
    // nothing of it goes. Read once, the source goes on from its first look,
    // and the header that look kept goes first. A new word's header is
    // held until the word is known: it goes mended into a destination that
    // cannot seek back to it (a pipe), and is written again at its place in
    // one that can once the frames are.
    const bool newWord = to == AudioFormat::wave && word.outBytes != word.inBytes;
    const bool mendFirst = newWord && !seeksBack(out.temp.stream);
    HeldBytes held(newWord && !once);
    if (newWord && !once && held.f == nullptr)
        return fail("can't write" + systemReason(ENOMEM));
    HeldBytes& header = once ? kept : held;
    // A FLAC stream's first look read only its metadata: it goes on as the
    // input, its metadata read once.
    const bool goesOn = once || from == AudioFormat::flac;
    AudioSource fresh;
    AudioSource& in = goesOn ? probe : fresh;
    if (!goesOn) {
        Failure opened = openAudioSource(job.source, from,
                                         to != AudioFormat::wave ? sink.f : newWord ? held.f : out.temp.stream, in,
                                         sourceStat);
        if (opened.failed()) {
            reportFailure(opened, in.data, job.source, "");
            return fail("");
        }
    }
    // Cut short between the first look and now, it was longer then.
    if (!goesOn && probe.sizeAtOpen > in.sizeAtOpen)
        in.sizeAtOpen = probe.sizeAtOpen;
    if (once || to == AudioFormat::wave)
        in.files.destination = out.temp.stream;
    if (to == AudioFormat::wave && (once || newWord)) {
        if (!writeHeldHeader(header, in.files, in.data, word.outBytes, mendFirst))
            return fail("can't write" + systemReason(in.files.systemError));
    }
    std::vector<std::string> removed, stale;
    if (to == AudioFormat::flac) {
        std::vector<FLAC__StreamMetadata*> blocks;
        unsigned blockSize = 0;
        std::string id3;
        // Where the header cannot be written again, it claims only a length
        // the source is sure to give: a FLAC stream's is checked at its end,
        // a WAVE file's only where the file holds it.
        std::uint64_t claimed = in.totalFrames;
        if (from == AudioFormat::flac) {
            if (!sel.spans.empty())
                removed = clearEmphasis(in.flac->metadata, sel.convertedTracks, stale);
            blocks = in.flac->metadata.blocks;
            const FlacStream& s = in.flac->stream;
            if (s.minBlockSize == s.maxBlockSize)
                blockSize = s.maxBlockSize;
            id3 = in.flac->id3;
            if (!id3.empty()) {
                // Kept as libFLAC's own metadata editing keeps it.
                if (!sel.spans.empty()) {
                    TagEdit edit;
                    clearEmphasisInTag(reinterpret_cast<std::uint8_t*>(id3.data()), id3.size(), edit);
                    removed.insert(removed.end(), edit.removed.begin(), edit.removed.end());
                    stale.insert(stale.end(), edit.stale.begin(), edit.stale.end());
                }
                if (!settings.quiet)
                    complain(job.source, "warning: the ID3v2 tag ahead of its FLAC stream is kept ahead of the new one");
            }
        } else if (!S_ISREG(sourceStat.st_mode) ||
                   sourceStat.st_size - in.data.dataStart < (long long)(in.totalFrames * 2 * std::uint64_t(in.bytes))) {
            claimed = 0;
        }
        std::string problem;
        if (!openFlacWriter(out.flac, out.temp.stream, in.rate, word.outBytes, claimed, blockSize, blocks, id3,
                            problem))
            return fail(problem.empty() ? "can't write" + systemReason(out.flac.systemError) : problem);
    } else if (from == AudioFormat::flac) {
        if (in.totalFrames * 2 * std::uint64_t(word.outBytes) > MOST_WAVE_DATA)
            return fail("too long for a WAVE file");
        std::string header = plainWaveHeader(in.rate, word.outBytes, in.totalFrames);
        if (!writeDestination(out.files, header.data(), header.size()))
            return fail("can't write" + systemReason(out.files.systemError));
    }

    Peaks unusedPeaks{};
    Fault fault = withFilter(settings.filter, std::int32_t(in.rate), [&](const auto& filter) {
        return runFrames(in, &out, filter, sel, converted.gain, word, converted.maxima, unusedPeaks, progress,
                         job.history, cpus, alone);
    });
    if (fault == Fault::readSource) {
        abandonTemp(out.temp);
        reportFailure(readFailure(in), in.data, job.source, job.destination);
        return false;
    }
    if (fault == Fault::writeDestination)
        return fail("can't write" + systemReason(to == AudioFormat::flac ? out.flac.systemError : out.files.systemError));
    if (Failure end = finishAudioSource(in); end.failed()) {
        reportFailure(end, in.data, job.source, "");
        return fail("");
    }

    if (to == AudioFormat::flac) {
        std::string problem;
        if (!finishFlacWriter(out.flac, problem))
            return fail("can't write" + (out.flac.systemError != 0 ? systemReason(out.flac.systemError) : ": " + problem));
    } else if (from == AudioFormat::wave) {
        // What follows the frames (tags, other chunks) is carried over; a
        // new word length changes the header's sizes.
        if (!in.partial.empty() && !writeDestination(out.files, in.partial.data(), in.partial.size()))
            return fail("can't write" + systemReason(out.files.systemError));
        in.files.destination = out.temp.stream;
        Fault copied = copyAfterFrames(in.files, in.data, in.frameBytesLeft);
        if (copied != Fault::none) {
            abandonTemp(out.temp);
            reportFault(copied, in.data, in.files.systemError, job.source, job.destination);
            return false;
        }
        if (std::fflush(out.temp.stream) != 0)
            return fail("can't write" + systemReason(errno));
        if (word.outBytes != word.inBytes && !mendFirst &&
            !finishWaveHeader(fileno(out.temp.stream), out.temp.origin, header, in.data, word.outBytes,
                              (long long)converted.maxima.frameBytes, out.files.systemError))
            return fail("can't write" + systemReason(out.files.systemError));
        if (!sel.spans.empty() && !settleWaveTags(out.temp, job, settings, out.files.systemError))
            return fail("can't write" + systemReason(out.files.systemError));
    } else {
        // From FLAC: the header's sizes are the frames' real count.
        if (in.framesRead != in.totalFrames) {
            if (in.framesRead * 2 * std::uint64_t(word.outBytes) > MOST_WAVE_DATA)
                return fail("too long for a WAVE file");
            std::string header = plainWaveHeader(in.rate, word.outBytes, in.framesRead);
            if (std::fflush(out.temp.stream) != 0)
                return fail("can't write" + systemReason(errno));
            if (!writeAt(fileno(out.temp.stream), header.data(), header.size(), out.temp.origin,
                         out.files.systemError))
                return fail("can't write" + systemReason(out.files.systemError));
        }
        if (std::fflush(out.temp.stream) != 0)
            return fail("can't write" + systemReason(errno));
    }
    reportTags(job, settings, removed, stale);
    if (from == AudioFormat::wave)
        warnCutShort(job.source, settings, in.framesRead, in.totalFrames);
    return commitDestination(out.temp, job.destination, settings.force, converted.group);
}

bool probeSource(const std::string& path, std::uint32_t& rate, std::uint64_t& frames, bool report) {
    rate = 0;
    frames = 0;
    // A pipe's bytes are its conversion's: looked at here, they would be
    // gone there.
    if (readsOnce(path))
        return true;
    NullSink sink;
    AudioSource in;
    struct stat st {};
    if (sink.f == nullptr)
        return false;
    if (Failure opened = openAudioSource(path, sourceFormat(path), sink.f, in, st, report); opened.failed()) {
        if (report)
            reportFailure(opened, in.data, path, "");
        return false;
    }
    rate = in.rate;
    frames = in.totalFrames;
    if (in.format == AudioFormat::wave && fstat(fileno(in.files.source), &st) == 0 && S_ISREG(st.st_mode)) {
        const long long after = (long long)st.st_size - in.data.dataStart;
        const std::uint64_t held = std::uint64_t(after > 0 ? after : 0) / (2 * std::uint64_t(in.bytes));
        frames = frames == 0 ? held : std::min(frames, held);
    }
    return true;
}
