// Two command-line forms: the classic one that scripts rely on, unchanged,
// and the new one, chosen by any option.
#include <cstddef>
#include <malloc.h>

#include "classic_driver.h"
#include "cli_options.h"
#include "new_driver.h"

// Freed memory up to this much stays with the process.
constexpr std::size_t KEPT_BLOCK_MEMORY = 64u << 20;

int main(int argc, char** argv) {
    // Each pass takes a few MiB of blocks and frees them: kept for the next
    // pass or file, from the heap, instead of being unmapped (a TLB
    // shootdown on every CPU the workers ran on) and faulted in afresh.
    mallopt(M_MMAP_THRESHOLD, int(KEPT_BLOCK_MEMORY));
    mallopt(M_TRIM_THRESHOLD, int(KEPT_BLOCK_MEMORY));
    return usesNewForm(argc, argv) ? runNewForm(argc, argv) : runClassic(argc, argv);
}
