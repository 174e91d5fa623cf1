// libFuzzer target: the cue sheet's text as the tool rewrites it. Checks what
// holds for every text: taking PRE off no track changes nothing; taking it
// off tracks never lengthens the text, and doing so twice changes nothing
// more; a text without the word PRE comes through unchanged.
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
    return 0;
}
