#include "sys/mapped_pages.h"

#include <atomic>
#include <csignal>
#include <mutex>
#include <sys/mman.h>
#include <unistd.h>

namespace {

struct WatchedRange {
    std::atomic<std::uintptr_t> begin{0};
    std::atomic<std::uintptr_t> end{0};
    std::atomic<bool> faulted{false};
};
// The handler reads them without a lock.
WatchedRange watched[MOST_WATCHED_MAPPINGS];
bool inUse[MOST_WATCHED_MAPPINGS];
std::mutex watchLock;
struct sigaction otherBusAction;

void onBusError(int signal, siginfo_t* info, void* context) {
    const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(info->si_addr);
    for (WatchedRange& r : watched) {
        const std::uintptr_t begin = r.begin.load(std::memory_order_acquire);
        const std::uintptr_t end = r.end.load(std::memory_order_acquire);
        if (begin == 0 || at < begin || at >= end)
            continue;
        r.faulted.store(true, std::memory_order_release);
        const std::uintptr_t from = pageDown(at);
        if (mmap(reinterpret_cast<void*>(from), end - from, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1,
                 0) != MAP_FAILED)
            return;
        break;
    }
    // Not a watched mapping's (or no memory for the pages): whatever was
    // there before the tool's handler, a crash by default.
    if ((otherBusAction.sa_flags & SA_SIGINFO) != 0 && otherBusAction.sa_sigaction != nullptr) {
        otherBusAction.sa_sigaction(signal, info, context);
        return;
    }
    if (otherBusAction.sa_handler != SIG_DFL && otherBusAction.sa_handler != SIG_IGN) {
        otherBusAction.sa_handler(signal);
        return;
    }
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    sigaction(SIGBUS, &byDefault, nullptr);
}

void installBusHandler() {
    static std::once_flag installed;
    std::call_once(installed, [] {
        pageSize();  // its static is set here: the handler must not be its first caller
        struct sigaction action {};
        action.sa_sigaction = onBusError;
        action.sa_flags = SA_SIGINFO;
        sigemptyset(&action.sa_mask);
        sigaction(SIGBUS, &action, &otherBusAction);
    });
}

} // namespace

int watchMapping(const void* begin, std::size_t length) {
    installBusHandler();
    std::lock_guard<std::mutex> l(watchLock);
    int entry = 0;
    while (entry < MOST_WATCHED_MAPPINGS && inUse[entry])
        ++entry;
    if (entry == MOST_WATCHED_MAPPINGS)
        return -1;
    inUse[entry] = true;
    WatchedRange& r = watched[entry];
    const std::uintptr_t from = reinterpret_cast<std::uintptr_t>(begin);
    r.faulted.store(false, std::memory_order_relaxed);
    r.end.store(from + length, std::memory_order_release);
    r.begin.store(from, std::memory_order_release);
    return entry;
}

void unwatchMapping(int entry) {
    if (entry < 0)
        return;
    std::lock_guard<std::mutex> l(watchLock);
    watched[entry].begin.store(0, std::memory_order_release);
    watched[entry].end.store(0, std::memory_order_release);
    inUse[entry] = false;
}

bool mappingFaulted(int entry) {
    return entry >= 0 && watched[entry].faulted.load(std::memory_order_acquire);
}

std::uintptr_t pageSize() {
    static const std::uintptr_t size = std::uintptr_t(sysconf(_SC_PAGESIZE));
    return size;
}

std::uintptr_t pageDown(std::uintptr_t address) {
    return address & ~(pageSize() - 1);
}

namespace {

constexpr std::uintptr_t RELEASE_BYTES = 4u << 20;

} // namespace

std::uintptr_t releasePages(std::uintptr_t released, std::uintptr_t through) {
    const std::uintptr_t to = pageDown(through);
    if (to < released + RELEASE_BYTES)
        return released;
    madvise(reinterpret_cast<void*>(released), to - released, MADV_DONTNEED);
    return to;
}
