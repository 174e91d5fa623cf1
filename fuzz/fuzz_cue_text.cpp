// libFuzzer target: the cue sheet's text as the tool reads and rewrites it
// (a sheet comes from a file, or from a FLAC file's CUESHEET comment). Checks
// what holds for every text: a sheet that is read has files and tracks, and
// its parts name them and run forward; taking PRE off no track changes
// nothing; taking it off tracks never lengthens the text, and doing so twice
// changes nothing more; a text without the word PRE (in UTF-8 or UTF-16)
// comes through unchanged.
// Where libcue alone reads the text without a complaint and the tool reads
// it too, their tracks, flags and indexes agree; track numbers rise, and no
// data track is taken as flagged.
// A known sheet read after it reads as it does in a fresh process, or is
// refused (libcue's state between sheets).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <strings.h>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "plan/cue_sheet.h"

extern "C" {
#include <libcue.h>
}

namespace {

// libcue on the text itself: null where it refuses it or complains.
Cd* libcueAlone(const std::string& text) {
    std::fflush(stderr);
    int saved = dup(STDERR_FILENO), capture = memfd_create("libcue", MFD_CLOEXEC);
    dup2(capture, STDERR_FILENO);
    Cd* cd = cue_parse_string(text.c_str());
    std::fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    bool complained = lseek(capture, 0, SEEK_END) > 0;
    close(capture);
    if (cd != nullptr && complained) {
        cd_delete(cd);
        return nullptr;
    }
    return cd;
}


// What a sheet read says, to compare two readings.
std::string reading(const std::string& text) {
    CueSheet sheet;
    sheet.text = text;
    if (cueSheetOfText(sheet).failed())
        return {};
    std::string r;
    for (const std::string& f : sheet.files)
        r += "F" + f + "\n";
    for (const CueTrack& t : sheet.tracks)
        r += "T" + std::to_string(t.number) + (t.preEmphasis ? "P\n" : "\n");
    for (const TrackPart& p : sheet.parts)
        r += "P" + std::to_string(p.track) + " " + std::to_string(p.file) + " " + std::to_string(p.start) + " " +
             std::to_string(p.end) + "\n";
    return r;
}

const std::string KNOWN = "FILE \"a.wav\" WAVE\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n  TRACK 02 AUDIO\n"
                          "    FLAGS PRE\n    INDEX 00 00:01:00\n    INDEX 01 00:02:00\nFILE \"b.wav\" WAVE\n"
                          "  TRACK 03 AUDIO\n    FLAGS DCP\n    INDEX 01 00:00:10\n";

// libcue keeps state from a damaged sheet into the next one read, which it
// may then refuse (fuzz/findings-to-triage/libcue-state-between-sheets): a
// known sheet read after each text is refused, or read as a fresh process
// reads it, never read otherwise.
void checkKnownSheet() {
    static const std::string fresh = reading(KNOWN);
    if (fresh.empty())
        std::abort();
    for (int i = 0; i < 4; ++i) {
        const std::string again = reading(KNOWN);
        if (again == fresh)
            return;
        if (!again.empty())
            std::abort();
    }
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    checkKnownSheet();
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (withoutPreEmphasis(text, {}) != text)
        std::abort();
    // The first byte picks tracks: all of 0..99, or every other one.
    std::vector<int> tracks;
    for (int t = 0; t < 100; ++t)
        if (size == 0 || (data[0] & 1) == 0 || t % 2 == 1)
            tracks.push_back(t);
    const std::string once = withoutPreEmphasis(text, tracks);
    if (once.size() > text.size() || withoutPreEmphasis(once, tracks) != once)
        std::abort();
    // The word may be spelt in UTF-16, with a NUL byte beside each letter.
    std::string letters;
    for (char c : text)
        if (c != '\0')
            letters += c;
    bool hasPre = false;
    for (std::size_t i = 0; i + 3 <= letters.size() && !hasPre; ++i)
        hasPre = strncasecmp(letters.data() + i, "PRE", 3) == 0;
    if (!hasPre && once != text)
        std::abort();
    staleRemarks(text);
    CueSheet sheet;
    sheet.text = text;
    if (cueSheetOfText(sheet).failed()) {
        checkKnownSheet();
        return 0;
    }
    if (sheet.files.empty() || sheet.tracks.empty())
        std::abort();
    for (const TrackPart& part : sheet.parts)
        if (part.track < 1 || std::size_t(part.track) > sheet.tracks.size() || part.file >= sheet.files.size() ||
            part.start < 0 || (part.end != -1 && part.end <= part.start))
            std::abort();
    for (std::size_t t = 0; t < sheet.tracks.size(); ++t)
        if ((t > 0 && sheet.tracks[t].number <= sheet.tracks[t - 1].number) ||
            (sheet.tracks[t].data && sheet.tracks[t].preEmphasis) || sheet.tracks[t].index1 < 0)
            std::abort();
    if (text.find('\0') != std::string::npos)
        return 0;
    Cd* cd = libcueAlone(text);
    if (cd == nullptr)
        return 0;
    bool agree = std::size_t(cd_get_ntrack(cd)) == sheet.tracks.size();
    for (std::size_t t = 0; agree && t < sheet.tracks.size(); ++t) {
        Track* track = cd_get_track(cd, int(t) + 1);
        bool data = track_get_mode(track) != MODE_AUDIO;
        agree = sheet.tracks[t].data == data &&
                sheet.tracks[t].preEmphasis == (!data && track_is_set_flag(track, FLAG_PRE_EMPHASIS) != 0) &&
                sheet.tracks[t].index0 == track_get_index(track, 0) && sheet.tracks[t].index1 == track_get_index(track, 1);
    }
    cd_delete(cd);
    if (!agree)
        std::abort();
    checkKnownSheet();
    return 0;
}
