// libFuzzer target: the cue sheet's text as the tool reads and rewrites it
// (a sheet comes from a file, or from a FLAC file's CUESHEET comment). Checks
// what holds for every text: a sheet that is read has files and tracks, and
// its parts name them and run forward; taking PRE off no track changes
// nothing; taking it off tracks never lengthens the text, and doing so twice
// changes nothing more; a text without the word PRE comes through unchanged.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <strings.h>
#include <vector>

#include "cue_sheet.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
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
    bool hasPre = false;
    for (std::size_t i = 0; i + 3 <= text.size() && !hasPre; ++i)
        hasPre = strncasecmp(text.data() + i, "PRE", 3) == 0;
    if (!hasPre && once != text)
        std::abort();
    staleRemarks(text);
    CueSheet sheet;
    sheet.text = text;
    std::string problem;
    if (!cueSheetOfText(sheet, problem)) {
        if (problem.empty())
            std::abort();
        return 0;
    }
    if (sheet.files.empty() || sheet.tracks.empty())
        std::abort();
    for (const TrackPart& part : sheet.parts)
        if (part.track < 1 || std::size_t(part.track) > sheet.tracks.size() || part.file >= sheet.files.size() ||
            part.start < 0 || (part.end != -1 && part.end <= part.start))
            std::abort();
    return 0;
}
