#include "sys/memory_stream.h"

#include <cerrno>
#include <cstdlib>

HeldBytes::HeldBytes(bool wanted) {
    if (wanted)
        f = open_memstream(&bytes, &size);
}

HeldBytes::~HeldBytes() {
    if (f != nullptr)
        std::fclose(f);
    std::free(bytes);
}

Failure settleHeld(HeldBytes& held) {
    errno = 0;
    if (held.f == nullptr || std::fflush(held.f) != 0)
        return {Fault::writeDestination, held.f == nullptr ? ENOMEM : errno, {}};
    return {};
}
