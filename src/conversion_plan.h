// Which source goes to which destination: directory sources walked (-r),
// their tree mirrored under the target directory, and collisions refused
// before any work starts.
#pragma once

#include <string>
#include <vector>

#include "cli_options.h"

struct FileJob {
    std::string source;
    std::string destination;
};

struct Plan {
    std::vector<FileJob> jobs;
    std::vector<std::string> refusals;  // "toralune: ..." lines for sources that cannot be planned
    bool collided = false;              // two sources would land on one destination: do nothing
};

Plan planConversions(const Settings& settings);
