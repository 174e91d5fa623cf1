// Bytes held in memory on their way to a destination.
#pragma once

#include <cstddef>
#include <cstdio>

#include "fault.h"

// A stream into memory (open_memstream), for bytes held back on their way
// to a destination: the header a first look at a pipe source read (the look
// goes on as the input), a header mended before it goes into a pipe.
struct HeldBytes {
    char* bytes = nullptr;
    std::size_t size = 0;
    std::FILE* f = nullptr;
    explicit HeldBytes(bool wanted);
    HeldBytes(const HeldBytes&) = delete;
    HeldBytes& operator=(const HeldBytes&) = delete;
    ~HeldBytes();
};
// What the stream holds so far, in `bytes` and `size`. Its failure is the
// destination's (the bytes are on their way there): Fault::writeDestination.
Failure settleHeld(HeldBytes& held);
