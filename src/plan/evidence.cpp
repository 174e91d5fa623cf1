#include "plan/evidence.h"

#include <algorithm>
#include <cctype>
#include <strings.h>
#include <sys/stat.h>

#include <FLAC/metadata.h>

#include "run/audio_source.h"
#include "format/flac_file.h"
#include "format/tag_names.h"
#include "format/wave_tags.h"

namespace {

bool anyFlagged(const CueSheet& sheet) {
    return std::any_of(sheet.tracks.begin(), sheet.tracks.end(), [](const CueTrack& t) { return t.preEmphasis; });
}

// The stream's CUESHEET block, when it has audio tracks.
bool blockEvidence(const std::string& path, Evidence& e) {
    FLAC__StreamMetadata* block = nullptr;
    if (!FLAC__metadata_get_cuesheet(path.c_str(), &block))
        return false;
    FlacMetadata held;
    held.blocks.push_back(block);
    std::vector<FlacTrack> tracks;
    Failure damage;
    if (!flacCueTracks(held, 0, tracks, damage) ||
        std::none_of(tracks.begin(), tracks.end(), [](const FlacTrack& t) { return !t.data; }))
        return false;
    e.from = EvidenceFrom::cueBlock;
    e.flagged = std::any_of(tracks.begin(), tracks.end(), [](const FlacTrack& t) { return t.preEmphasis; });
    return true;
}

bool commentEvidence(const std::string& path, Evidence& e) {
    std::string text;
    if (!flacSheetComment(path, text))
        return false;
    e.from = EvidenceFrom::cueComment;
    e.comment.text = text;
    e.problem = cueSheetOfText(e.comment);
    if (!e.problem.failed() && e.comment.files.size() != 1)
        e.problem = Failure{Fault::sheetNamesSeveral, 0, ""};
    if (e.problem.failed())
        return true;
    e.flagged = anyFlagged(e.comment);
    return true;
}

// A FLAC comment claiming emphasis that says yes or no.
bool flacTagEvidence(const std::string& path, Evidence& e) {
    std::vector<std::pair<std::string, std::string>> comments;
    if (!flacComments(path, comments))
        return false;
    for (const auto& [name, value] : comments) {
        int said = claimsEmphasis(name) ? emphasisTagValue(value) : -1;
        if (said < 0)
            continue;
        e.from = EvidenceFrom::tag;
        e.flagged = said == 1;
        e.tag = name;
        return true;
    }
    return false;
}

bool waveTagEvidence(const std::string& path, Evidence& e) {
    std::string name, value;
    if (!waveEmphasisTag(path, name, value))
        return false;
    int said = emphasisTagValue(value);
    if (said < 0)
        return false;
    e.from = EvidenceFrom::tag;
    e.flagged = said == 1;
    e.tag = name;
    return true;
}

std::string trimmedLower(const std::string& s) {
    std::size_t first = s.find_first_not_of(" \t\r\n"), last = s.find_last_not_of(" \t\r\n");
    std::string t = first == std::string::npos ? "" : s.substr(first, last - first + 1);
    for (char& c : t)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return t;
}

} // namespace

int emphasisTagValue(const std::string& value) {
    const std::string v = trimmedLower(value);
    for (const char* yes : {"1", "yes", "y", "true", "on", "50/15", "50/15 us", "50/15us", "50/15 \xc2\xb5s"})
        if (v == yes)
            return 1;
    for (const char* no : {"0", "no", "n", "false", "off", "none"})
        if (v == no)
            return 0;
    return -1;
}

Evidence sheetEvidence(const CueSheet& sheet) {
    Evidence e;
    e.from = EvidenceFrom::sheet;
    e.flagged = anyFlagged(sheet);
    return e;
}

Evidence fileEvidence(const std::string& path, AudioFormat format) {
    Evidence e;
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return e;
    if (format == AudioFormat::flac) {
        if (blockEvidence(path, e) || commentEvidence(path, e) || flacTagEvidence(path, e))
            return e;
        return Evidence{};
    }
    if (!waveTagEvidence(path, e))
        return Evidence{};
    return e;
}

Verdict judge(const Evidence& e, Emphasis emphasis, bool named) {
    Verdict v;
    // Every frame or none: no sheet, block or tag has a say.
    if (emphasis == Emphasis::all || emphasis == Emphasis::none) {
        v.write = true;
        v.whole = emphasis == Emphasis::all;
        return v;
    }
    if (e.from == EvidenceFrom::nothing) {
        // The default converts a file the user named; --emphasis=flagged
        // only what some evidence flags.
        v.write = named && emphasis == Emphasis::automatic;
        v.whole = v.write;
        v.unjudged = !v.write;
        if (!v.write)
            v.reason = {Unflagged::noEvidence, ""};
        return v;
    }
    v.write = e.flagged;
    v.whole = e.flagged && e.from == EvidenceFrom::tag;
    if (!v.write)
        v.reason = e.from == EvidenceFrom::tag ? LeftAloneWhy{Unflagged::tagDenies, e.tag}
                                               : LeftAloneWhy{Unflagged::noTrackFlagged, ""};
    return v;
}
