// PartPool: the threads that run the parts of a float32 call of tavrel._core
// beside the calling thread, kept from call to call so that a call pays a
// hand-over, not a thread's start. They are never joined: between calls
// they wait for work, until the process ends.
//
// A thread put to sleep on a condition variable takes tens of microseconds
// to wake, more under a hypervisor, and a backward pass follows its forward
// pass (and the next step its backward) within about that. So a thread that
// has finished its parts, and a caller waiting for the others, first watch
// the pool's counters for a while (spin_time) and sleep only after that: the
// calls of a training loop find them awake, and a process that stops
// calling gets its cores back within that time.
#ifndef TAVREL_PYTHON_PART_POOL_H
#define TAVREL_PYTHON_PART_POOL_H

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

#if defined(__x86_64__) || defined(_M_X64) || defined(__i386__)
#  include <immintrin.h>
#endif

namespace tavrel_python {

// A hint to the core that this thread is waiting in a loop.
inline void pause_briefly() {
#if defined(__x86_64__) || defined(_M_X64) || defined(__i386__)
    _mm_pause();
#elif defined(__aarch64__) && defined(__GNUC__)
    __asm__ __volatile__("yield");
#else
    std::this_thread::yield();
#endif
}

// True once done() holds, watched for up to `time`; false if it still does
// not then.
template <typename Done>
bool spin_until(Done done, std::chrono::microseconds time) {
    const auto until = std::chrono::steady_clock::now() + time;
    for (;;) {
        for (int i = 0; i < 64; ++i) {
            if (done()) return true;
            pause_briefly();
        }
        if (std::chrono::steady_clock::now() >= until) return done();
    }
}

// Takes `lock`'s mutex, trying for a while before it waits for it: the
// pool's threads hold it for a few instructions at a time, and a thread
// that waits on a mutex taken sleeps and is woken, which costs
// microseconds, as seven threads that meet at the start of a round did one
// after another.
inline void lock_soon(std::unique_lock<std::mutex>& lock) {
    for (int i = 0; i < 4096; ++i) {
        if (lock.try_lock()) return;
        pause_briefly();
    }
    lock.lock();
}

class PartPool {
public:
    // How long a thread watches for the next round, and a caller for the
    // end of its own, before it sleeps.
    static constexpr std::chrono::microseconds spin_time{200};

    // Runs work(part) for every part in [0, parts) on the calling thread and
    // on up to `helpers` of the pool's threads, parts handed out one by one
    // as threads come free, and returns when every part has returned and no
    // pool thread is still in the round. One call at a time; a call from
    // another thread waits for the one running.
    void run(int parts, int helpers, const std::function<void(int)>& work) {
        std::lock_guard<std::mutex> call(call_mutex_);
        {
            std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
            lock_soon(lock);
            // A thread started now has seen the rounds before this one, and
            // joins it. Where the system refuses a thread, the threads there
            // are do the parts.
            for (; threads_ < helpers; ++threads_) {
                try {
                    std::thread([this, seen = round_.load()] { serve(seen); }).detach();
                } catch (const std::system_error&) {
                    break;
                }
            }
            work_ = &work;
            parts_ = parts;
            next_.store(0);
            done_.store(0);
            helpers_ = std::min(helpers, threads_);
            joined_ = 0;
            round_.fetch_add(1);
        }
        wake_.notify_all();
        take_parts(work, parts);
        // Every part done, and no pool thread left in the round: then the
        // round is closed, so that no late thread joins it.
        const auto finished = [&] { return done_.load() == parts && in_round_.load() == 0; };
        std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
        lock_soon(lock);
        if (!finished()) {
            lock.unlock();
            const bool seen = spin_until(finished, spin_time);
            lock_soon(lock);
            if (!seen) finished_.wait(lock, finished);
        }
        helpers_ = 0;
        work_ = nullptr;
    }

private:
    // Runs parts of the round while there are parts left.
    void take_parts(const std::function<void(int)>& work, int parts) {
        for (int part = next_.fetch_add(1); part < parts; part = next_.fetch_add(1)) {
            work(part);
            done_.fetch_add(1);
        }
    }

    // A pool thread, which has seen the rounds up to `seen`: each round,
    // unless the round has its helpers already, it takes parts with the
    // others.
    void serve(std::uint64_t seen) {
        for (;;) {
            const auto new_round = [&] { return round_.load() != seen; };
            std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
            const bool seen_awake = spin_until(new_round, spin_time);
            lock_soon(lock);
            if (!seen_awake) wake_.wait(lock, new_round);
            seen = round_.load();
            if (joined_ >= helpers_) continue;
            ++joined_;
            in_round_.fetch_add(1);
            const std::function<void(int)>& work = *work_;
            const int parts = parts_;
            lock.unlock();
            take_parts(work, parts);
            lock_soon(lock);
            in_round_.fetch_sub(1);
            if (done_.load() == parts && in_round_.load() == 0) finished_.notify_all();
        }
    }

    std::mutex call_mutex_;
    // Guards work_, parts_, helpers_, joined_ and threads_, and the changes
    // of round_ and in_round_ that a sleeping thread waits for.
    std::mutex mutex_;
    std::condition_variable wake_, finished_;
    const std::function<void(int)>* work_ = nullptr;
    int parts_ = 0, helpers_ = 0, joined_ = 0, threads_ = 0;
    std::atomic<std::uint64_t> round_{0};
    std::atomic<int> next_{0}, done_{0}, in_round_{0};
};

}  // namespace tavrel_python

#endif  // TAVREL_PYTHON_PART_POOL_H
