#include "format/tag_names.h"

#include <strings.h>

bool claimsEmphasis(const std::string& name) {
    for (const char* claim : {"PRE-EMPHASIS", "PRE_EMPHASIS", "PREEMPHASIS", "PRE EMPHASIS", "EMPHASIS"})
        if (strcasecmp(name.c_str(), claim) == 0)
            return true;
    return false;
}

bool staleAfterConversion(const std::string& name) {
    return strncasecmp(name.c_str(), "REPLAYGAIN_", 11) == 0 || strcasecmp(name.c_str(), "R128_TRACK_GAIN") == 0 ||
           strcasecmp(name.c_str(), "R128_ALBUM_GAIN") == 0;
}
