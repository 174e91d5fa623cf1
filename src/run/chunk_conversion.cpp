#include "run/chunk_conversion.h"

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

#include "run/audio_sink.h"
#include "run/audio_source.h"
#include "run/block_pipeline.h"
#include "run/spans.h"
#include "plan/cue_sheet.h"
#include "format/flac_file.h"
#include "run/passes.h"
#include "format/riff.h"
#include "run/span_filter.h"
#include "format/wave_header.h"
#include "format/wave_tags.h"
#include "run/loudness.h"

namespace {

// Frames per read (WAVE into WAVE; FLAC goes through the block pipeline):
// as long as the block pipeline's blocks, for each is handed to the writing
// thread, and a hand-off per 64 KiB costs more than the cache saves.
constexpr std::size_t CHUNK_FRAMES = 1 << 17;
// Where one worker feeds the finishing thread (several files at once), the
// blocks in flight, each short enough for the decoder's, the filter's and
// the encoder's frames to stay in the cache between them.
constexpr std::size_t OVERLAPPED_SLOTS = 4;
constexpr std::size_t OVERLAPPED_BLOCK_FRAMES = 1 << 15;
// Workers at most with FLAC on either side.
constexpr unsigned CODED_WORKERS = 4;
} // namespace

bool goesInChunks(const FileJob& job, const Settings& settings, AudioFormat from) {
    if (from == AudioFormat::flac || destinationFormat(job.destination, from) != from)
        return true;
    if (job.fromSheet) {
        // Some track converted: through the block pipeline, over the
        // spans (spansOnBlocks); none, the file is copied or scaled alone.
        for (const SheetPart& p : job.parts)
            if (p.convert)
                return false;
        return !job.parts.empty();
    }
    // Copied as it is, or left alone; what a tag flags is the whole file.
    return settings.emphasis == Emphasis::none || (settings.emphasis == Emphasis::flagged && !job.whole);
}

namespace {

// The selection, or false (said) when a CUESHEET block that decides cannot
// be followed.
bool selectFor(const FileJob& job, const Settings& settings, const AudioSource& in, JobSpans& sel, JobSaid& said) {
    sel = spansFor(job, settings, in.rate, in.totalFrames, in.format == AudioFormat::flac ? &in.flac->metadata : nullptr);
    return ::said(said, sel.problem, in.data, job.source, job.destination);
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

void runWriter(WriteStage& stage, AudioSink& out) {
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
        bool ok = stage.failed || writeAudioFrames(out, stage.buffers[b].data(), stage.frames[b]);
        l.lock();
        stage.failed = stage.failed || !ok;
        stage.empty.push_back(b);
        stage.changed.notify_all();
    }
}

// The writer started on a pool thread, with its buffers of `bufferBytes`.
void startWriter(WriteStage& stage, AudioSink& out, std::size_t bufferBytes) {
    for (std::size_t b = 0; b < WriteStage::BUFFERS; ++b) {
        stage.buffers.emplace_back(bufferBytes);
        stage.empty.push_back(b);
    }
    stage.writing = true;
    runOnPoolThread([&stage, &out] { runWriter(stage, out); });
}

// An empty buffer for the next chunk; false once a write failed.
bool takeBuffer(WriteStage& stage, std::size_t& b) {
    std::unique_lock<std::mutex> l(stage.lock);
    stage.changed.wait(l, [&] { return !stage.empty.empty(); });
    if (stage.failed)
        return false;
    b = stage.empty.front();
    stage.empty.pop_front();
    return true;
}

void handOver(WriteStage& stage, std::size_t b, std::size_t frames) {
    std::unique_lock<std::mutex> l(stage.lock);
    stage.frames[b] = frames;
    stage.full.push_back(b);
    stage.changed.notify_all();
}

// Waits for the writer's end; true where every write succeeded.
bool stopWriter(WriteStage& stage) {
    std::unique_lock<std::mutex> l(stage.lock);
    stage.finished = true;
    stage.changed.notify_all();
    stage.changed.wait(l, [&] { return !stage.writing; });
    return !stage.failed;
}

// The filter's state where the frames start being read: from the job's
// history, the frames before the file's first (a sheet's previous FILE),
// which the filter runs through first; else, where the frames before the first span
// only carry the state to it, from a file read at its offsets, the block
// pipeline finds that state on the cores, as the measuring pass of a whole
// file does, and the frames to `known` are then passed through rather than
// filtered on one thread. `scaled`: every frame is written anew.
template <class Design>
Fault stateAtStart(AudioSource& in, const Design& design, const JobSpans& sel, bool scaled, int inBytes,
                   const FileJob& job, unsigned cpus, bool alone, FilterState<Design>& state,
                   std::uint64_t& known) {
    const std::size_t inFrame = 2 * std::size_t(inBytes);
    const bool waveFile = in.format == AudioFormat::wave && sourceRereadable(in.files);
    if (job.history.empty() && !sel.spans.empty() && sel.spans.front().first > 0 && waveFile && !scaled) {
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
    if (!job.history.empty()) {
        std::vector<std::uint8_t> before =
            historyFrom(job.history, job.historyFormat, in.rate, inBytes, historyFrames(design, in.rate));
        Peaks unused{};
        measureFrames(design, state, before.data(), before.size() / inFrame, unused, inBytes);
    }
    return Fault::none;
}

// The source's frames through the spans' filter, chunk by chunk, into `out`
// (on the writer's thread), or, without `out`, measured into `peaks`.
// `cpus`, `alone`: the file's share of the machine (passShape).
template <class Design>
Fault runFrames(AudioSource& in, AudioSink* out, const Design& design, const JobSpans& sel, double gain,
                const SampleWord& word, OutputMaxima& maxima, Peaks& peaks, ProgressCounter* progress,
                const FileJob& job, unsigned cpus, bool alone) {
    // At a gain other than 1, or into a shorter word, every frame is written
    // anew, and the zero runs that blank silence are carried from the first
    // (filterSpans).
    const bool scaled = out != nullptr && ((gain != 1.0 && sel.scaleFlat) || word.outBytes < word.inBytes);
    FilterState<Design> state{};
    std::uint64_t known = 0;
    Fault fault = stateAtStart(in, design, sel, scaled, word.inBytes, job, cpus, alone, state, known);
    if (fault != Fault::none)
        return fault;
    const std::size_t chunkFrames = CHUNK_FRAMES;
    std::vector<std::uint8_t> source(chunkFrames * 2 * std::size_t(word.inBytes));
    BlockWork<Design> work = runWork(design, chunkFrames);
    WriteStage stage;
    if (out != nullptr)
        startWriter(stage, *out, chunkFrames * 2 * std::size_t(word.outBytes));
    for (;;) {
        const std::uint64_t first = in.framesRead;
        std::size_t b = 0;
        if (out != nullptr && !takeBuffer(stage, b))
            break;
        // A chunk that needs neither the filter nor a new word is read
        // straight into the buffer it is written from.
        const bool passed = out != nullptr && word.inBytes == word.outBytes && !scaled &&
                            passesThrough(sel.spans, known, first, chunkFrames);
        const long long got = readAudioFrames(in, passed ? stage.buffers[b].data() : source.data(), chunkFrames);
        if (got < 0)
            fault = Fault::readSource;
        if (got <= 0)
            break;
        const std::size_t frames = std::size_t(got);
        if (out == nullptr) {
            measureSpans(work, state, sel.spans, known, source.data(), frames, first, word.inBytes, peaks, sel.kept);
        } else {
            if (!passed)
                filterSpans(work, state, sel.spans, known, source.data(), frames, first, gain, word,
                            stage.buffers[b].data(), maxima, sel.kept, sel.scaleFlat);
            handOver(stage, b, frames);
        }
        if (progress != nullptr)
            progress->fetch_add(std::uint64_t(frames) * 2 * std::uint64_t(word.inBytes), std::memory_order_relaxed);
    }
    if (out != nullptr && !stopWriter(stage) && fault == Fault::none)
        fault = Fault::writeDestination;
    maxima.frameBytes = in.framesRead * 2 * std::uint64_t(word.inBytes);
    return fault;
}

// A source's frames measured as they are, per track.
bool measureAsItIs(const std::string& path, AudioFormat format, const std::vector<TrackLine>& tracks,
                   LoudnessMeter& meter) {
    NullSink sink;
    AudioSource in;
    struct stat st {};
    if (sink.f == nullptr || openAudioSource(path, format, sink.f, in, st).failed())
        return false;
    std::vector<std::uint64_t> starts;
    for (const TrackLine& t : tracks)
        starts.push_back(t.start);
    if (!std::is_sorted(starts.begin(), starts.end()) || !startLoudness(meter, in.rate, in.bytes, starts))
        return false;
    constexpr std::size_t MEASURED_FRAMES = 1 << 16;
    std::vector<std::uint8_t> frames(MEASURED_FRAMES * 2 * std::size_t(in.bytes));
    for (;;) {
        const long long got = readAudioFrames(in, frames.data(), MEASURED_FRAMES);
        if (got < 0) {
            finishLoudness(&meter);
            return false;
        }
        if (got == 0) {
            finishLoudness(&meter);
            return true;
        }
        measureLoudness(&meter, frames.data(), std::size_t(got));
    }
}

// Whether a gain is asked for: a fixed one other than 0 dB, or a measured one.
bool gainApplies(const Settings& settings) {
    return settings.gainMode != GainMode::fixed || settings.gainDb != 0.0;
}

// Nothing flagged in a source that stands alone: nothing is written.
void sayNothingFlagged(const std::string& path, const JobSpans& sel, JobSaid& said) {
    JobNote n{JobNotice::leftAlone, path, "", {}, 0, 0,
              {sel.fromTracks ? Unflagged::noTrackFlagged : Unflagged::noEvidence, ""}};
    ::said(said, n);
}

} // namespace

namespace {

// A job on the track path, as its first look at the source found it.
struct TrackJob {
    const FileJob& job;
    const Settings& settings;
    AudioFormat from, to;
    bool once;  // the source reads once (a pipe): the first look goes on as the input
    SampleWord word;
    unsigned cpus;  // the file's share: its FLAC is encoded in sections on them
    JobSaid& said;
};

// The loudness tags of a job on the track path: edited where the audio
// changes, measured on the frames as the sink takes them.
struct TrackLoudnessWork {
    std::shared_ptr<LoudnessMeter> meter = std::make_shared<LoudnessMeter>();
    LoudnessEdit edit;
    bool measures = false;    // a FLAC header's comments to recompute
    bool imageAlbum = false;  // a CUESHEET image is its album
    // Per track, for its sheet's REM lines or a CUESHEET comment's.
    std::vector<std::uint64_t> trackStarts;
    std::string sheetComment;
};

// The source opened for a first look (its header copied to `header`), and
// what the run converts in it; false where either fails (said).
bool lookAtSource(const FileJob& job, AudioFormat from, const Settings& settings, std::FILE* header,
                  AudioSource& probe, struct stat& st, JobSpans& sel, JobSaid& said) {
    if (header == nullptr)
        return false;
    if (Failure opened = openAudioSource(job.source, from, header, probe, st); opened.failed())
        return ::said(said, opened, probe.data, job.source, "");
    return selectFor(job, settings, probe, sel, said);
}

// Said, and the destination abandoned: false.
bool failInto(AudioSink& out, const Failure& failure, const SampleData& data, const FileJob& job, JobSaid& said) {
    abandonTemp(out.temp);
    ::said(said, failure, data, job.source, job.destination);
    return false;
}

// Nothing converted and no new word: the source's bytes as they are.
// `kept`: a source read once, whose header its first look kept.
Failure copyWhole(const FileJob& job, AudioSource& probe, HeldBytes* kept, struct stat& sourceStat, AudioSink& out) {
    Failure failure;
    std::FILE* f = kept != nullptr ? probe.files.source : openSourceFile(job.source, sourceStat, failure);
    if (f == nullptr)
        return failure;
    RunFiles files{f, out.temp.stream, 0};
    Fault fault = Fault::none;
    long long copied = 0;
    if (kept != nullptr && writeHeldHeader(*kept, files, probe.data, out.bytes, false).failed()) {
        fault = Fault::writeDestination;
    } else if ((copied = copyToTheEnd(files, fault)) >= 0 && std::fflush(out.temp.stream) != 0) {
        fault = Fault::writeDestination;
        files.systemError = errno;
    } else if (fault == Fault::none && kept == nullptr && S_ISREG(sourceStat.st_mode) &&
               copied < (long long)sourceStat.st_size) {
        fault = Fault::readSource;  // cut short while it was copied
        files.systemError = EIO;
    }
    if (kept == nullptr)
        std::fclose(f);
    return {fault, files.systemError, ""};
}

// Into FLAC: a FLAC source's metadata and ID3v2 tag go along, their emphasis
// claims taken out where tracks are converted (named in `removed`, or
// `stale` where left).
Failure startFlacInto(const TrackJob& t, AudioSource& in, const JobSpans& sel, const struct stat& sourceStat,
                      AudioSink& out, std::vector<std::string>& removed, std::vector<std::string>& stale,
                      TrackLoudnessWork& loud) {
    FlacCarried carried;
    // Where the header cannot be written again, it claims only a length
    // the source is sure to give: a FLAC stream's is checked at its end,
    // a WAVE file's only where the file holds it.
    std::uint64_t claimed = in.totalFrames;
    if (t.from == AudioFormat::flac) {
        if (!sel.spans.empty())
            removed = clearEmphasis(in.flac->metadata, sel.convertedTracks, stale);
        carried.blocks = in.flac->metadata.blocks;
        const FlacStream& s = in.flac->stream;
        if (s.minBlockSize == s.maxBlockSize)
            carried.blockSize = s.maxBlockSize;
        if (loud.edit.mode != LoudnessTags::keep) {
            // The header's first writing holds the old values, the second
            // (after the frames) the new.
            loud.measures = prepareFlacLoudness(in.flac->metadata, loud.edit, loud.imageAlbum);
            std::string comment;
            if (loud.edit.mode == LoudnessTags::remove && t.job.fromComment && sheetCommentOf(in.flac->metadata, comment))
                setSheetComment(in.flac->metadata, withLoudnessRemarks(comment, loud.edit, {}, stale));
            std::erase_if(stale, [](const std::string& n) { return loudnessTagOf(n) != LoudnessTag::none; });
            removed.insert(removed.end(), loud.edit.removed.begin(), loud.edit.removed.end());
        }
        carried.id3 = in.flac->id3;
        if (!carried.id3.empty()) {
            // Kept as libFLAC's own metadata editing keeps it.
            if (!sel.spans.empty()) {
                TagEdit edit;
                clearEmphasisInTag(reinterpret_cast<std::uint8_t*>(carried.id3.data()), carried.id3.size(), edit);
                removed.insert(removed.end(), edit.removed.begin(), edit.removed.end());
                stale.insert(stale.end(), edit.stale.begin(), edit.stale.end());
            }
            if (!t.settings.quiet)
                said(t.said, JobNote{JobNotice::id3Kept, t.job.source, "", {}, 0, 0, {}});
        }
    } else if (!S_ISREG(sourceStat.st_mode) ||
               sourceStat.st_size - in.data.dataStart < (long long)(in.totalFrames * 2 * std::uint64_t(in.bytes))) {
        claimed = 0;
    }
    // The encoding on the file's CPUs, in sections (format/flac_sections.h).
    out.flac.encoders = t.cpus;
    out.flac.spawn = runOnPoolThread;
    return startFlacSink(out, in.rate, claimed, carried);
}

// Whether the frames go through the block pipeline rather than a chunk at
// a time: FLAC on either side; the FLAC decoder read in order as a stream
// is, the encoder fed in order on the pipeline's finishing thread.
bool onBlocks(const TrackJob& t) {
    return t.from == AudioFormat::flac || t.to == AudioFormat::flac;
}

// The source's frames through the block pipeline's output pass over the
// job's spans, from the state its history leaves, into the sink.
template <class Design>
Fault blocksThrough(AudioSource& in, AudioSink& out, const Design& design, const JobSpans& sel, double gain,
                    const SampleWord& word, OutputMaxima& maxima, ProgressCounter* progress, const FileJob& job,
                    unsigned cpus, bool alone) {
    PassSpans pass = passSpansOf(sel);
    if (!job.history.empty())
        pass.history = historyFrom(job.history, job.historyFormat, in.rate, word.inBytes, historyFrames(design, in.rate));
    const bool decoded = in.format == AudioFormat::flac;
    RunFiles files = decoded ? out.files : in.files;
    files.loudness = out.files.loudness;
    files.tags = nullptr;
    const FramesInto into = [&out](const std::uint8_t* frames, std::size_t count) {
        return writeFlacFrames(out.flac, frames, count);
    };
    const FramesFrom from = [&in](std::uint8_t* frames, std::size_t count) {
        return readAudioFrames(in, frames, count);
    };
    const std::uint64_t frameBytes = 2 * std::uint64_t(word.inBytes);
    // The pipeline's shape from the length the stream claims.
    SampleData shaped = in.data;
    if (decoded)
        shaped.frameLimit = in.totalFrames != 0 ? (long long)(in.totalFrames * frameBytes) : FRAMES_TO_THE_END;
    PipelineShape shape = passShape(design, shaped, cpus, alone);
    // The decoder (read by one worker at a time) or the encoder sets the
    // pace: workers past a few only take CPUs from the encoder's sections.
    if (shape.workers > CODED_WORKERS) {
        shape.workers = CODED_WORKERS;
        shape.slots = CODED_WORKERS + OVERLAPPED_SLOTS - 1;
    }
    // On a share of one CPU too, the encoding or writing overlaps the
    // decoding and filtering: one worker, and the finishing thread.
    if (shape.workers == 0) {
        shape.workers = 1;
        shape.slots = OVERLAPPED_SLOTS;
        if (shape.blockFrames == FRAME_BLOCK_FRAMES && OVERLAPPED_BLOCK_FRAMES >= 4 * warmUpFrames(design))
            shape.blockFrames = OVERLAPPED_BLOCK_FRAMES;
    }
    Fault fault = outputPass(files, in.data, design, gain, word, shape, maxima,
                             progress, static_cast<const TrueStarts<Design>*>(nullptr), &pass,
                             out.format == AudioFormat::flac ? &into : nullptr, decoded ? &from : nullptr);
    (fault == Fault::readSource ? in.files : out.files).systemError = files.systemError;
    in.framesRead = maxima.frameBytes / frameBytes;
    maxima.frameBytes = in.framesRead * frameBytes;
    // A WAVE file ending before the size it had when opened was cut short
    // while it was read: a failed read, as a chunk's.
    if (fault == Fault::none && !decoded && in.sizeAtOpen >= 0 &&
        (in.totalFrames == 0 || in.framesRead < in.totalFrames) &&
        in.data.dataStart + (long long)(in.framesRead * frameBytes + frameBytes) <= in.sizeAtOpen &&
        (in.data.frameLimit == FRAMES_TO_THE_END || (long long)(in.framesRead * frameBytes) < in.data.frameLimit)) {
        in.files.systemError = EIO;
        fault = Fault::readSource;
    }
    return fault;
}

// The source's frames measured through the block pipeline's measuring
// pass over the job's spans, from the state its history leaves.
template <class Design>
Fault measureBlocks(AudioSource& in, const Design& design, const JobSpans& sel, Peaks& peaks,
                    ProgressCounter* progress, const FileJob& job, unsigned cpus) {
    PassSpans pass = passSpansOf(sel);
    if (!job.history.empty())
        pass.history = historyFrom(job.history, job.historyFormat, in.rate, in.bytes, historyFrames(design, in.rate));
    const bool decoded = in.format == AudioFormat::flac;
    const FramesFrom from = [&in](std::uint8_t* frames, std::size_t count) {
        return readAudioFrames(in, frames, count);
    };
    const std::uint64_t frameBytes = 2 * std::uint64_t(in.bytes);
    SampleData shaped = in.data;
    if (decoded)
        shaped.frameLimit = in.totalFrames != 0 ? (long long)(in.totalFrames * frameBytes) : FRAMES_TO_THE_END;
    long long consumed = 0;
    Fault fault = measurePass(in.files, in.data, design, passShape(design, shaped, cpus), peaks, progress,
                              static_cast<TrueStarts<Design>*>(nullptr), static_cast<FilterState<Design>*>(nullptr),
                              &consumed, &pass, decoded ? &from : nullptr);
    in.framesRead = std::uint64_t(consumed) / frameBytes;
    return fault;
}

// The source opened as the input and the sink started. A WAVE source's
// header is copied into a WAVE destination; into FLAC nothing of it goes.
// Read once, the source goes on from its first look, and the header that
// look kept goes first. A new word's header is held until the word is
// known: it goes mended into a destination that cannot seek back to it (a
// pipe), and is written again at its place in one that can once the frames
// are (`rewrite`). A FLAC stream's first look read only its metadata: it
// goes on as the input, its metadata read once.
struct Input {
    AudioSource fresh;
    AudioSource* in = nullptr;
    HeldBytes held;
    HeldBytes* header = nullptr;  // to be written again after the frames
    NullSink nowhere;             // where the input's header goes into FLAC
    explicit Input(bool holds) : held(holds) {}
};

bool startConversion(const TrackJob& t, AudioSource& probe, HeldBytes& kept, struct stat& sourceStat,
                     const JobSpans& sel, AudioSink& out, Input& input, std::vector<std::string>& removed,
                     std::vector<std::string>& stale, TrackLoudnessWork& loud) {
    const bool newWord = t.to == AudioFormat::wave && t.word.outBytes != t.word.inBytes;
    const bool mendFirst = newWord && !seeksBack(out.temp.stream);
    if (newWord && !t.once && input.held.f == nullptr)
        return failInto(out, {Fault::writeDestination, ENOMEM, ""}, probe.data, t.job, t.said);
    HeldBytes& header = t.once ? kept : input.held;
    const bool goesOn = t.once || t.from == AudioFormat::flac;
    input.in = goesOn ? &probe : &input.fresh;
    AudioSource& in = *input.in;
    if (!goesOn) {
        std::FILE* copyTo = t.to != AudioFormat::wave ? input.nowhere.f : newWord ? input.held.f : out.temp.stream;
        if (copyTo == nullptr)
            return failInto(out, {Fault::writeDestination, 0, ""}, in.data, t.job, t.said);
        Failure opened = openAudioSource(t.job.source, t.from, copyTo, in, sourceStat);
        if (opened.failed())
            return failInto(out, opened, in.data, t.job, t.said);
        // Cut short between the first look and now, it was longer then.
        if (probe.sizeAtOpen > in.sizeAtOpen)
            in.sizeAtOpen = probe.sizeAtOpen;
    }
    if (t.once || t.to == AudioFormat::wave)
        in.files.destination = out.temp.stream;
    if (t.to == AudioFormat::wave && (t.once || newWord) &&
        writeHeldHeader(header, in.files, in.data, t.word.outBytes, mendFirst).failed())
        return failInto(out, {Fault::writeDestination, in.files.systemError, ""}, in.data, t.job, t.said);
    input.header = newWord && !mendFirst ? &header : nullptr;
    Failure started = t.to == AudioFormat::flac ? startFlacInto(t, in, sel, sourceStat, out, removed, stale, loud)
                      : t.from == AudioFormat::flac ? startPlainWave(out, in.rate, in.totalFrames)
                                                    : Failure{};
    return started.failed() ? failInto(out, started, in.data, t.job, t.said) : true;
}

// Before a FLAC source's frames: the loudness tags' mode, and what is
// measured per track.
bool startTrackLoudness(const TrackJob& t, AudioSource& probe, const ConvertedFile& converted, const AudioSink& out,
                        TrackLoudnessWork& loud) {
    const bool audioChanges = converted.outcome == Outcome::converted;
    loud.edit.mode = audioChanges ? t.settings.loudnessTags : LoudnessTags::keep;
    loud.edit.albumLater = t.job.albumMember;
    // Into a stream that cannot seek back, the tags go by before the values
    // are known: they stay as they were, named (a FLAC header's can still be
    // taken out).
    if (!(loud.edit.mode == LoudnessTags::remove && t.to == AudioFormat::flac) && !seeksBack(out.temp.stream))
        loud.edit.mode = LoudnessTags::keep;
    loud.imageAlbum = t.from == AudioFormat::flac && hasCueSheetBlock(probe.flac->metadata);
    return audioChanges;
}

// After the sink started: the tracks measured apart where a sheet's REM
// lines (or a CUESHEET comment's) take them, and the meter started; false
// out of memory.
bool startTrackMeter(const TrackJob& t, AudioSource& in, const JobSpans& sel, bool audioChanges, AudioSink& out,
                     TrackLoudnessWork& loud) {
    const Settings& settings = t.settings;
    if (t.job.loudnessRemarks && audioChanges && settings.loudnessTags != LoudnessTags::keep &&
        settings.loudnessTags != LoudnessTags::remove) {
        for (const TrackLine& line : sel.tracks)
            loud.trackStarts.push_back(line.start);
    }
    if (t.from == AudioFormat::flac && t.to == AudioFormat::flac && t.job.fromComment && loud.trackStarts.empty() &&
        (loud.edit.mode == LoudnessTags::update || loud.edit.mode == LoudnessTags::add) &&
        sheetCommentOf(in.flac->metadata, loud.sheetComment) && !staleRemarks(loud.sheetComment).empty()) {
        for (const TrackLine& line : sel.tracks)
            loud.trackStarts.push_back(line.start);
    }
    if (!std::is_sorted(loud.trackStarts.begin(), loud.trackStarts.end()))
        loud.trackStarts.clear();
    if (!loud.trackStarts.empty() && t.from == AudioFormat::wave && t.to == AudioFormat::wave) {
        bool tagChunk = false;
        waveLoudnessTags(t.job.source, tagChunk, loud.edit.referenceLufs);
    }
    loud.measures = loud.measures || !loud.trackStarts.empty() || (t.job.albumMember && audioChanges);
    LoudnessMeter& meter = *loud.meter;
    if (loud.measures ? !startLoudness(meter, in.rate, t.word.outBytes, loud.trackStarts)
                      : t.from == AudioFormat::wave && t.to == AudioFormat::wave &&
                            !startMeterFor(t.job, std::int32_t(in.rate), t.word.outBytes, loud.edit, meter))
        return false;
    out.files.loudness = meter.state != nullptr ? &meter : nullptr;
    return true;
}

// A FLAC stream's loudness comments set from the frames written, and the
// REM lines of a sheet in its CUESHEET comment: each converted track over
// its span, the album over its tracks together, as a sheet's album is.
void setFlacLoudnessFrom(const TrackJob& t, AudioSource& in, const JobSpans& sel, const ConvertedFile& converted,
                         TrackLoudnessWork& loud, std::vector<std::string>& stale) {
    LoudnessMeter& meter = *loud.meter;
    LoudnessEdit& loudness = loud.edit;
    const Loudness measured = loudnessOf(meter);
    loudness.values = {measured.measured, measured.lufs, measured.peak, measured.measured && loud.imageAlbum,
                       measured.lufs, measured.peak};
    setFlacLoudness(in.flac->metadata, loudness, stale);
    if (!t.job.fromComment || loud.trackStarts.empty() || !sheetCommentOf(in.flac->metadata, loud.sheetComment))
        return;
    LoudnessEdit edit = loudness;
    std::vector<std::pair<const LoudnessMeter*, std::size_t>> album;
    for (std::size_t i = 0; i < sel.tracks.size(); ++i)
        if (!sel.tracks[i].data)
            album.emplace_back(&meter, i);
    const Loudness a = loudnessOver(album);
    edit.values.album = a.measured;
    edit.values.albumLufs = a.lufs;
    edit.values.albumPeak = a.peak;
    std::vector<std::string> remarks;
    const std::string text = withLoudnessRemarks(loud.sheetComment, edit, [&](int number, LoudnessValues& v) {
        for (std::size_t i = 0; i < sel.tracks.size(); ++i) {
            const TrackLine& line = sel.tracks[i];
            if (line.number != number || line.data)
                continue;
            if (!line.converted && converted.gain == 1.0)
                return TrackLoudness::unchanged;
            const Loudness l = spanLoudness(meter, i);
            v.track = l.measured;
            v.trackLufs = l.lufs;
            v.trackPeak = l.peak;
            return l.measured ? TrackLoudness::measured : TrackLoudness::unknown;
        }
        return TrackLoudness::unknown;
    }, remarks);
    setSheetComment(in.flac->metadata, text);
    loudness.updated.insert(loudness.updated.end(), edit.updated.begin() + std::ptrdiff_t(loudness.updated.size()),
                            edit.updated.end());
    stale.insert(stale.end(), remarks.begin(), remarks.end());
}

// After the frames: the source's end checked, and the sink finished.
Failure finishConversion(const TrackJob& t, AudioSource& in, const Input& input, const JobSpans& sel,
                         const ConvertedFile& converted, AudioSink& out, TrackLoudnessWork& loud,
                         std::vector<std::string>& stale) {
    if (Failure end = finishAudioSource(in); end.failed())
        return end;
    if (t.to == AudioFormat::flac) {
        if (t.from == AudioFormat::flac && loud.edit.mode != LoudnessTags::keep &&
            loud.edit.mode != LoudnessTags::remove)
            setFlacLoudnessFrom(t, in, sel, converted, loud, stale);
        return finishFlacSink(out);
    }
    if (t.from == AudioFormat::flac)
        return finishPlainWave(out, in.rate, in.totalFrames, in.framesRead);
    Failure finished = finishCopiedWave(out, in, input.header, (long long)converted.maxima.frameBytes);
    if (!finished.failed() && out.files.loudness != nullptr)
        takeLoudness(*loud.meter, loud.edit);
    if (!finished.failed() && !sel.spans.empty() &&
        !settleWaveTags(out.temp, t.job, t.settings, out.files.systemError, t.said,
                        loud.edit.mode == LoudnessTags::keep ? nullptr : &loud.edit))
        return {Fault::writeDestination, out.files.systemError, ""};
    return finished;
}

// The source's frames through the filter into the sink.
bool convertInto(const TrackJob& t, AudioSource& probe, HeldBytes& kept, struct stat& sourceStat,
                 const JobSpans& sel, AudioSink& out, ConvertedFile& converted, unsigned cpus, bool alone,
                 ProgressCounter* progress) {
    Input input(t.to == AudioFormat::wave && t.word.outBytes != t.word.inBytes && !t.once);
    std::vector<std::string> removed, stale;
    TrackLoudnessWork loud;
    const bool audioChanges = startTrackLoudness(t, probe, converted, out, loud);
    if (!startConversion(t, probe, kept, sourceStat, sel, out, input, removed, stale, loud))
        return false;
    AudioSource& in = *input.in;
    if (!startTrackMeter(t, in, sel, audioChanges, out, loud))
        return failInto(out, {Fault::writeDestination, ENOMEM, ""}, in.data, t.job, t.said);
    Peaks unusedPeaks{};
    Fault fault = withFilter(t.settings.filter, std::int32_t(in.rate), [&](const auto& filter) {
        if (onBlocks(t))
            return blocksThrough(in, out, filter, sel, converted.gain, t.word, converted.maxima, progress, t.job,
                                  cpus, alone);
        return runFrames(in, &out, filter, sel, converted.gain, t.word, converted.maxima, unusedPeaks, progress,
                         t.job, cpus, alone);
    });
    finishLoudness(out.files.loudness);
    if (fault != Fault::none)
        return failInto(out, fault == Fault::readSource ? readFailure(in) : writeFailure(out), in.data, t.job, t.said);
    if (Failure finished = finishConversion(t, in, input, sel, converted, out, loud, stale); finished.failed())
        return failInto(out, finished, in.data, t.job, t.said);
    noteTags(t.job, t.settings, removed, stale, t.said);
    // A WAVE file's tags settled in it said their loudness already.
    if (!(t.from == AudioFormat::wave && t.to == AudioFormat::wave && !sel.spans.empty()))
        noteLoudness(t.job, t.settings, loud.edit, t.said);
    converted.loudness = loud.edit;
    if (!loud.trackStarts.empty() || (t.job.albumMember && loud.meter->state != nullptr))
        converted.meter = loud.meter;
    if (t.from == AudioFormat::wave)
        warnCutShort(t.job.source, t.settings, in.framesRead, in.totalFrames, t.said);
    return commitDestination(out.temp, t.job.destination, t.settings.force, converted.group, t.said);
}

} // namespace

bool measureInChunks(const FileJob& job, AudioFormat from, const Settings& settings, unsigned cpus,
                     MeasuredSource& measured, ProgressCounter* progress) {
    NullSink sink;
    AudioSource in;
    struct stat st {};
    JobSpans sel;
    if (!lookAtSource(job, from, settings, sink.f, in, st, sel, measured.said))
        return false;
    measured.data = in.data;
    measured.tracks = sel.tracks;
    // A file of a sheet that converts some track takes the gain too, and its
    // peak counts.
    measured.converts = !sel.spans.empty() || (job.sheetConverts && gainApplies(settings));
    const SampleWord word = sampleWord(in.bytes, in.bytes, settings.rounding);
    OutputMaxima unused{};
    const bool blocks = from == AudioFormat::flac || destinationFormat(job.destination, from) == AudioFormat::flac;
    Fault fault = withFilter(settings.filter, std::int32_t(in.rate), [&](const auto& filter) {
        if (blocks)
            return measureBlocks(in, filter, sel, measured.peaks, progress, job, cpus);
        return runFrames(in, nullptr, filter, sel, 1.0, word, unused, measured.peaks, progress, job, cpus,
                         true);
    });
    if (fault != Fault::none) {
        return said(measured.said, fault == Fault::readSource ? readFailure(in) : Failure{fault, in.files.systemError, ""},
                    in.data, job.source, "/dev/null");
    }
    // A WAVE file's length as its header says, as the block pipeline's
    // measuring gives it: the spans' measuring may stop at the last.
    measured.frames = in.format == AudioFormat::wave && in.totalFrames != 0 ? in.totalFrames : in.framesRead;
    if (Failure end = finishAudioSource(in); end.failed())
        return said(measured.said, end, in.data, job.source, "");
    // The measuring may stop at the last span: a file's frames are counted
    // from its size.
    if (settings.dryRun && in.format == AudioFormat::wave) {
        const std::uint64_t frameBytes = 2 * std::uint64_t(in.bytes);
        const long long after = (long long)st.st_size - in.data.dataStart;
        const std::uint64_t held = S_ISREG(st.st_mode) ? std::uint64_t(after > 0 ? after : 0) / frameBytes : in.framesRead;
        warnCutShort(job.source, settings, held, in.totalFrames, measured.said);
    }
    return true;
}

bool convertInChunks(const FileJob& job, AudioFormat from, const Settings& settings, const GainChoice& gain,
                     unsigned cpus, bool alone, ConvertedFile& converted, ProgressCounter* progress) {
    const AudioFormat to = destinationFormat(job.destination, from);
    const bool once = readsOnce(job.source);
    // A look at the source first: what it selects, and whether anything is
    // to be written at all. Read once, a source's header is kept from it.
    NullSink sink;
    HeldBytes kept(once);
    AudioSource probe;
    struct stat sourceStat {};
    JobSpans sel;
    JobSaid& words = converted.said;
    if (!lookAtSource(job, from, settings, once ? kept.f : sink.f, probe, sourceStat, sel, words))
        return false;
    const TrackJob t{job, settings, from, to, once,
                     sampleWord(probe.bytes, settings.bits != 0 ? settings.bits / 8 : probe.bytes, settings.rounding),
                     cpus, words};
    if (from == AudioFormat::wave && to == AudioFormat::wave && !headerHoldsWord(job.source, probe.data, t.word.outBytes, words))
        return false;
    converted.outBytes = t.word.outBytes;
    converted.data = probe.data;
    converted.gain = gain.linear;
    converted.tracks = sel.tracks;
    const bool keepsTheFile = job.fromSheet || settings.emphasis == Emphasis::none;
    if (sel.spans.empty() && !keepsTheFile) {
        sayNothingFlagged(job.source, sel, words);
        converted.outcome = Outcome::unchanged;
        return true;
    }
    // Under its sheet's gain a file with no flagged track is written anew.
    const bool scaledOnly = sel.spans.empty() && sel.scaleFlat && converted.gain != 1.0;
    converted.outcome = sel.spans.empty() && !scaledOnly ? Outcome::copied : Outcome::converted;
    const bool byteCopy = sel.spans.empty() && !scaledOnly && from == to && t.word.outBytes == t.word.inBytes;
    // Normalizing measures the spans in a pass of their own, before any
    // destination is made.
    if (once && gain.perFile && !sel.spans.empty()) {
        return said(words, {Fault::notRereadable, 0, ""}, probe.data, job.source, "");
    }
    AudioSink out;
    out.format = to;
    out.bytes = t.word.outBytes;
    if (!openDestination(job, settings, sourceStat, out.temp, words))
        return false;
    out.files = {nullptr, out.temp.stream, 0};
    if (byteCopy) {
        Failure copied = copyWhole(job, probe, once ? &kept : nullptr, sourceStat, out);
        if (copied.failed())
            return failInto(out, copied, probe.data, job, words);
        // Its frames still count in its sheet's album: read, never written.
        if (job.loudnessRemarks && !once && settings.loudnessTags != LoudnessTags::keep &&
            settings.loudnessTags != LoudnessTags::remove) {
            auto measured = std::make_shared<LoudnessMeter>();
            if (measureAsItIs(job.source, from, sel.tracks, *measured))
                converted.meter = measured;
        }
        return commitDestination(out.temp, job.destination, settings.force, converted.group, words);
    }
    // Normalizing: the spans' peak first, from a pass of its own.
    if (gain.perFile && !sel.spans.empty()) {
        MeasuredSource m;
        m.said.tell = words.tell;
        const bool measuredOk = measureInChunks(job, from, settings, cpus, m, progress);
        words.lines.insert(words.lines.end(), m.said.lines.begin(), m.said.lines.end());
        if (!measuredOk) {
            abandonTemp(out.temp);
            return false;
        }
        converted.gain = gainForPeak(m.peaks, targetPeakFor(probe.bytes, gain.targetDbfs));
    }
    return convertInto(t, probe, kept, sourceStat, sel, out, converted, cpus, alone, progress);
}

bool measureSourceAsItIs(const std::string& path, AudioFormat format, LoudnessMeter& meter) {
    return measureAsItIs(path, format, {}, meter);
}
