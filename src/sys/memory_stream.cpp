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

bool settleHeld(HeldBytes& held, int& systemError) {
    errno = 0;
    if (held.f == nullptr || std::fflush(held.f) != 0) {
        systemError = held.f == nullptr ? ENOMEM : errno;
        return false;
    }
    return true;
}
