// How many conversions run side by side at most (-j): the interrupt cleanup
// list keeps a fixed slot for each one's temporary file.
#pragma once

inline constexpr unsigned MOST_JOBS = 64;
