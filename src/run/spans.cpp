#include "run/spans.h"

#include "plan/cue_sheet.h"

namespace {

std::uint64_t framesOfCd(long cdFrames, std::uint32_t rate) {
    return cdFrames < 0 ? TO_THE_END : std::uint64_t(cdFrames) * rate / std::uint64_t(CD_FRAMES_PER_SECOND);
}

void addSpan(FrameSpans& spans, std::uint64_t first, std::uint64_t end) {
    if (first >= end)
        return;
    if (!spans.empty() && spans.back().end == first)
        spans.back().end = end;
    else
        spans.push_back({first, end});
}

void sheetSpans(const FileJob& job, std::uint32_t rate, JobSpans& s) {
    for (const SheetPart& p : job.parts) {
        std::uint64_t first = framesOfCd(p.start, rate), end = framesOfCd(p.end, rate);
        s.tracks.push_back({p.track, first, end, p.preEmphasis, p.convert, p.data});
        if (p.data)
            addSpan(s.kept, first, end);
        if (p.convert) {
            addSpan(s.spans, first, end);
            s.convertedTracks.push_back(p.track);
        }
    }
}

void cueBlockSpans(const std::vector<FlacTrack>& tracks, const Settings& settings, JobSpans& s) {
    for (const FlacTrack& t : tracks) {
        if (t.data) {
            s.tracks.push_back({t.number, t.start, t.end, false, false, true});
            addSpan(s.kept, t.start, &t == &tracks.back() ? TO_THE_END : t.end);
            continue;
        }
        bool convert = settings.emphasis == Emphasis::all || (t.preEmphasis && settings.emphasis != Emphasis::none);
        s.tracks.push_back({t.number, t.start, t.end, t.preEmphasis, convert});
        if (convert) {
            // The first track runs from the stream's start (its pre-gap).
            addSpan(s.spans, &t == &tracks.front() ? 0 : t.start, &t == &tracks.back() ? TO_THE_END : t.end);
            s.convertedTracks.push_back(t.number);
        }
    }
}

JobSpans spansOf(const FileJob& job, const Settings& settings, std::uint32_t rate, std::uint64_t totalFrames,
                 const FlacMetadata* flac) {
    JobSpans s;
    if (job.fromSheet || job.fromComment) {
        s.fromTracks = true;
        s.problem = sheetMisfit(job, rate, totalFrames);
        if (!s.problem.failed())
            sheetSpans(job, rate, s);
        return s;
    }
    std::vector<FlacTrack> tracks;
    Failure damage;
    if (flac != nullptr && flacCueTracks(*flac, totalFrames, tracks, damage) && !tracks.empty()) {
        s.fromTracks = true;
        // Converting every track or none does not depend on where they lie.
        if (damage.failed() && flagsDecide(settings.emphasis))
            s.problem = damage;
        else
            cueBlockSpans(tracks, settings, s);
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

} // namespace

JobSpans spansFor(const FileJob& job, const Settings& settings, std::uint32_t rate, std::uint64_t totalFrames,
                  const FlacMetadata* flac) {
    JobSpans s = spansOf(job, settings, rate, totalFrames, flac);
    s.scaleFlat = !s.spans.empty() || job.sheetConverts;
    return s;
}

