// Two command-line forms: the classic one that scripts rely on, unchanged,
// and the new one, chosen by any option.
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <malloc.h>

#include "sys/standard_streams.h"
#include "cli/classic_form.h"
#include "cli/cli_options.h"
#include "cli/new_form.h"

// Freed memory up to this much stays with the process.
constexpr std::size_t KEPT_BLOCK_MEMORY = 64u << 20;

namespace {

// What went to standard output (reports, the help, a dry run) must have
// reached it: full (/dev/full) or closed, the run failed, as it fails
// coreutils ("write error"), whatever else it did.
int closeStandardOutput(int status) {
    const bool failedBefore = std::ferror(stdout) != 0;
    errno = 0;
    const bool failedAtClose = std::fclose(stdout) != 0;
    if (!failedBefore && !failedAtClose)
        return status;
    // A failure the stream met earlier has lost its reason.
    const int error = failedAtClose ? errno : 0;
    if (error != 0)
        std::fprintf(stderr, "toralune: write error: %s\n", std::strerror(error));
    else
        std::fputs("toralune: write error\n", stderr);
    return status != 0 ? status : 1;
}

} // namespace

int main(int argc, char** argv) {
    // Before anything is opened: a closed standard stream's descriptor would
    // go to the first file opened, and text meant for it into that file.
    occupyClosedStandardStreams();
    // Each pass takes a few MiB of blocks and frees them: kept for the next
    // pass or file, from the heap, instead of being unmapped (a TLB
    // shootdown on every CPU the workers ran on) and faulted in afresh.
    mallopt(M_MMAP_THRESHOLD, int(KEPT_BLOCK_MEMORY));
    mallopt(M_TRIM_THRESHOLD, int(KEPT_BLOCK_MEMORY));
    const int status = usesNewForm(argc, argv) ? runNewForm(argc, argv) : runClassic(argc, argv);
    return closeStandardOutput(status);
}
