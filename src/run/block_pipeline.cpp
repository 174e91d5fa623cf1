#include "run/block_pipeline.h"

#include <climits>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <sched.h>
#include <thread>
#include <vector>

namespace {

// Threads for the pipelines, kept for the life of the process. A thread that
// ends gives its stack back, a TLB shootdown on every CPU the process runs
// on, and its successor faults in a stack and an allocator arena afresh: on
// a short file that costs more than the filtering does. Never destroyed, as
// its threads wait on it until the process exits.
struct ThreadPool {
    std::mutex lock;
    std::condition_variable queued;
    std::deque<std::function<void()>> tasks;
    std::size_t idle = 0;  // threads waiting for a task
};

ThreadPool& threadPool() {
    static ThreadPool* pool = new ThreadPool;
    return *pool;
}

void serveTasks(ThreadPool& pool) {
    std::unique_lock<std::mutex> l(pool.lock);
    for (;;) {
        ++pool.idle;
        pool.queued.wait(l, [&] { return !pool.tasks.empty(); });
        --pool.idle;
        std::function<void()> task = std::move(pool.tasks.front());
        pool.tasks.pop_front();
        l.unlock();
        task();
        task = nullptr;
        l.lock();
    }
}

} // namespace

void runOnPoolThread(std::function<void()> task) {
    ThreadPool& pool = threadPool();
    std::lock_guard<std::mutex> l(pool.lock);
    pool.tasks.push_back(std::move(task));
    // Each waiting thread takes one task; a task beyond them gets a new one.
    if (pool.tasks.size() <= pool.idle)
        pool.queued.notify_one();
    else
        std::thread(serveTasks, std::ref(pool)).detach();
}

namespace {

struct Slot {
    std::unique_ptr<std::uint8_t[]> memory;  // prefix, then a block read into it
    const std::uint8_t* frames = nullptr;    // the block: in memory, or where the source is mapped
    std::size_t index = SIZE_MAX;            // the block it holds
    long bytes = 0;
    bool ready = false;                      // read and filtered (or failed)
    int systemError = 0;
    bool failed = false;
};

struct Pipeline {
    FrameSource* source;
    const BlockWorker* work;
    const BlockTaker* take;
    bool finishes;                 // a finishing stage frees the slots
    std::vector<Slot> slots;

    // Claiming, and reading a stream, happen in block order under claimLock;
    // everything else under lock.
    std::mutex claimLock;
    std::mutex lock;
    std::condition_variable slotFreed, takingEnded, blockTaken;
    std::size_t claimed = 0;       // blocks handed to workers
    std::size_t taken = 0;         // blocks taken
    std::size_t released = 0;      // blocks whose slot is free again (finished)
    bool taking = false;           // a thread is taking blocks
    bool takingDone = false;       // none are taken any more
    PipelineResult result{Fault::none, 0, 0};
    Fault finishFault = Fault::none;
    std::size_t end = SIZE_MAX;    // blocks there are, once a short read found the end
    bool stopped = false;
    unsigned workersRunning = 0;   // pool threads still in workOn
    bool finishing = false;        // a pool thread still in finishBlocks
    std::condition_variable threadDone;
};

std::uint8_t* bufferOf(const Pipeline& p, Slot& slot) {
    return slot.memory.get() + p.source->prefixBytes;
}

BlockView viewOf(const Pipeline& p, const Slot& slot, std::size_t k) {
    return BlockView{k, k % p.slots.size(), slot.frames, slot.bytes};
}

// Reads and filters one claimed block into its slot.
void fill(Pipeline& p, Slot& slot, std::size_t k, bool readHere) {
    int systemError = slot.systemError;
    long got = readHere ? readBlock(*p.source, k, bufferOf(p, slot), slot.frames, systemError) : slot.bytes;
    if (got >= 4)
        (*p.work)(BlockView{k, std::size_t(&slot - p.slots.data()), slot.frames, got});
    std::lock_guard<std::mutex> l(p.lock);
    slot.bytes = got < 0 ? 0 : got;
    slot.failed = got < 0;
    slot.systemError = systemError;
    slot.ready = true;
    if (got < 0 || got < long(p.source->blockBytes))
        p.end = k + 1 < p.end ? k + 1 : p.end;
}

void stopLocked(Pipeline& p) {
    p.stopped = true;
    p.slotFreed.notify_all();
    p.takingEnded.notify_all();
}

// Takes every block that is ready, in order, on the worker that made the
// next one ready (called with the lock held, and holding it again at the
// end). Handing each block to a waiting thread cost a wake-up, on a busy
// virtual machine a millisecond, while the other workers waited for the
// slot it held; the worker that takes is awake and claims the next itself.
void takeReady(Pipeline& p, std::unique_lock<std::mutex>& l) {
    if (p.taking || p.takingDone)
        return;
    p.taking = true;
    std::size_t freed = 0;
    for (;;) {
        const std::size_t k = p.taken;
        Slot& slot = p.slots[k % p.slots.size()];
        if (p.stopped || p.end <= k) {
            p.takingDone = true;
            break;
        }
        if (slot.index != k || !slot.ready)
            break;
        Fault fault = Fault::none;
        if (slot.failed) {
            fault = Fault::readSource;
            p.result.systemError = slot.systemError;
        } else if (slot.bytes > 0) {
            l.unlock();
            int systemError = 0;
            fault = sourceIntact(*p.source, systemError) ? (*p.take)(viewOf(p, slot, k)) : Fault::readSource;
            if (fault == Fault::none)
                releaseFramesThrough(*p.source, k);
            l.lock();
            if (systemError != 0)
                p.result.systemError = systemError;
        }
        if (fault != Fault::none) {
            p.result.fault = fault;
            p.takingDone = true;
            stopLocked(p);
            break;
        }
        p.result.consumed += slot.bytes;
        p.taken = k + 1;
        if (p.finishes) {
            p.blockTaken.notify_one();
        } else {
            p.released = k + 1;
            ++freed;
        }
    }
    p.taking = false;
    if (p.takingDone) {
        p.blockTaken.notify_all();
        p.takingEnded.notify_all();
    }
    // This worker claims one of the freed slots itself.
    for (std::size_t i = 1; i < freed; ++i)
        p.slotFreed.notify_one();
}

// Claims the next block for a worker: false when there is none left.
bool claim(Pipeline& p, std::size_t& k, bool& streamed) {
    // A stream is read in block order, one claim at a time. Blocks read at
    // offsets are claimed by whichever worker is free: queued behind one
    // lock, each claim would wait for the wake-up of the worker before it,
    // which on a busy virtual machine takes milliseconds.
    streamed = !readsAtOffsets(*p.source);
    std::unique_lock<std::mutex> order(p.claimLock, std::defer_lock);
    if (streamed)
        order.lock();
    std::size_t next;
    {
        std::unique_lock<std::mutex> l(p.lock);
        p.slotFreed.wait(l, [&] { return p.stopped || p.claimed >= p.end || p.claimed < p.released + p.slots.size(); });
        if (p.stopped || p.claimed >= p.end)
            return false;
        next = p.claimed++;
        Slot& slot = p.slots[next % p.slots.size()];
        slot.index = next;
        slot.ready = false;
        slot.systemError = 0;
    }
    k = next;
    if (streamed) {
        Slot& slot = p.slots[k % p.slots.size()];
        int systemError = 0;
        slot.bytes = readBlock(*p.source, k, bufferOf(p, slot), slot.frames, systemError);
        slot.systemError = systemError;
        if (slot.bytes < long(p.source->blockBytes)) {
            std::lock_guard<std::mutex> l(p.lock);
            p.end = k + 1 < p.end ? k + 1 : p.end;  // no more claims past it
        }
    }
    return true;
}

void workOn(Pipeline& p) {
    std::size_t k;
    bool streamed;
    while (claim(p, k, streamed)) {
        fill(p, p.slots[k % p.slots.size()], k, !streamed);
        std::unique_lock<std::mutex> l(p.lock);
        takeReady(p, l);
    }
}

void stop(Pipeline& p) {
    std::lock_guard<std::mutex> l(p.lock);
    stopLocked(p);
}

} // namespace

std::size_t slotCount(const PipelineShape& shape) {
    if (shape.workers == 0)
        return 1;
    return shape.slots > shape.workers ? shape.slots : shape.workers + 1;
}

unsigned usableCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        int n = CPU_COUNT(&set);
        if (n > 0)
            return unsigned(n);
    }
    unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? n : 1;
}

namespace {

// The finishing stage: blocks taken are finished in order on a thread of
// their own (the output pass writes them there), and only then is their
// slot free again, so that writing overlaps the rejoin of the blocks after.
void finishBlocks(Pipeline& p, const BlockTaker& finish) {
    for (std::size_t k = 0;; ++k) {
        Slot& slot = p.slots[k % p.slots.size()];
        {
            std::unique_lock<std::mutex> l(p.lock);
            p.blockTaken.wait(l, [&] { return p.taken > k || p.takingDone; });
            if (p.taken <= k)
                return;
        }
        Fault fault = slot.bytes > 0 ? finish(viewOf(p, slot, k)) : Fault::none;
        if (fault != Fault::none) {
            std::lock_guard<std::mutex> l(p.lock);
            p.finishFault = fault;
            stopLocked(p);
            return;
        }
        {
            std::lock_guard<std::mutex> l(p.lock);
            p.released = k + 1;
        }
        // One slot is free: one claim can go on (claims wait one at a time).
        p.slotFreed.notify_one();
    }
}

// A run that went well read every frame as it was: a mapped source cut short
// meanwhile may have faulted on a page after the last block was taken, or
// not at all (within the page its new end falls in).
PipelineResult ended(const FrameSource& source, PipelineResult result) {
    if (result.fault == Fault::none && !sourceKept(source, result.systemError))
        result.fault = Fault::readSource;
    return result;
}

} // namespace

PipelineResult runPipeline(FrameSource& source, const PipelineShape& shape, const BlockWorker& work,
                           const BlockTaker& take, const BlockTaker* finish) {
    Pipeline p;
    p.source = &source;
    p.work = &work;
    p.take = &take;
    p.finishes = finish != nullptr;
    p.slots.resize(slotCount(shape));
    for (Slot& slot : p.slots)
        slot.memory.reset(new std::uint8_t[source.prefixBytes + source.blockBytes]);

    PipelineResult result{Fault::none, 0, 0};
    if (shape.workers == 0) {
        for (std::size_t k = 0;; ++k) {
            Slot& slot = p.slots[0];
            fill(p, slot, k, true);
            if (slot.failed)
                return {Fault::readSource, slot.systemError, result.consumed};
            if (slot.bytes == 0)
                return ended(source, result);
            int systemError = 0;
            if (!sourceIntact(source, systemError))
                return {Fault::readSource, systemError, result.consumed};
            BlockView block = viewOf(p, slot, k);
            Fault fault = take(block);
            if (fault == Fault::none && finish != nullptr)
                fault = (*finish)(block);
            if (fault != Fault::none)
                return {fault, 0, result.consumed};
            releaseFramesThrough(source, k);
            result.consumed += slot.bytes;
            if (p.end <= k + 1)
                return ended(source, result);
        }
    }

    // A pool thread's last touch of the pipeline is under its lock, which
    // the wait for it below takes: the pipeline outlives every use.
    p.workersRunning = shape.workers;
    for (unsigned i = 0; i < shape.workers; ++i)
        runOnPoolThread([&p] {
            workOn(p);
            std::lock_guard<std::mutex> l(p.lock);
            if (--p.workersRunning == 0)
                p.threadDone.notify_all();
        });
    if (finish != nullptr) {
        p.finishing = true;
        runOnPoolThread([&p, finish] {
            finishBlocks(p, *finish);
            std::lock_guard<std::mutex> l(p.lock);
            p.finishing = false;
            p.threadDone.notify_all();
        });
    }
    // The workers take the blocks (takeReady); a stop may find none taking.
    {
        std::unique_lock<std::mutex> l(p.lock);
        p.takingEnded.wait(l, [&] { return p.takingDone || (p.stopped && !p.taking); });
        p.takingDone = true;
        p.blockTaken.notify_all();
        p.threadDone.wait(l, [&] { return !p.finishing; });
        result = p.result;
    }
    if (result.fault == Fault::none && p.finishFault != Fault::none)
        result.fault = p.finishFault;
    stop(p);
    std::unique_lock<std::mutex> l(p.lock);
    p.threadDone.wait(l, [&] { return p.workersRunning == 0; });
    return ended(source, result);
}
