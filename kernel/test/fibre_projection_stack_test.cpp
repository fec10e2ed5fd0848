// The stack a call uses: every runnable target, at every fibre length, on a
// thread whose stack is 128 KB (musl's default, and that of some thread
// pools), must give the bits it gives on the main thread. The stack is
// painted with a pattern before the thread starts, so the test also prints
// how much of it the calls used, the figure the headers state. Needs POSIX
// threads and mmap; skipped where there are none (Windows).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fibre_projection.h"
#include "fibre_projection_targets.h"
#include "input_families.h"
#include "tavrel.h"
#include "test_bits.h"

#if !defined(_WIN32) && __has_include(<pthread.h>) && __has_include(<sys/mman.h>) && __has_include(<unistd.h>)
#  define TAVREL_TEST_SMALL_STACKS 1
#  include <pthread.h>
#  include <sys/mman.h>
#  include <unistd.h>
#else
#  define TAVREL_TEST_SMALL_STACKS 0
#endif

using namespace tavrel::detail;

namespace {

#if TAVREL_TEST_SMALL_STACKS

#  if defined(__SANITIZE_ADDRESS__)
#    define TAVREL_TEST_ASAN 1
#  elif defined(__has_feature)
#    if __has_feature(address_sanitizer)
#      define TAVREL_TEST_ASAN 1
#    endif
#  endif

// The stack of the thread: 128 KB. AddressSanitizer's red zones around every
// local make its frames several times larger, so a sanitizer build runs the
// same calls on a stack four times that size, and its figure says nothing of
// a normal build's.
#  if defined(TAVREL_TEST_ASAN)
constexpr std::size_t stack_size = 4 * 128 * 1024;
#  else
constexpr std::size_t stack_size = 128 * 1024;
#  endif

constexpr unsigned char paint = 0xA5;

// 200 fibres: three tiles of 64, a block and a tail, so that each of the
// vector path's routes runs at each length.
constexpr std::int32_t fibre_count = 200;

// One call of the test: fibres of one length in one layout, on one target.
struct StackCall {
    CpuTarget target;
    std::int32_t length;
    std::int64_t value_stride, fibre_stride;
    std::vector<double> values;
    Projection projection = Projection::simplex;
};

// A stack of stack_size bytes above a page that may not be touched, painted.
class PaintedStack {
public:
    PaintedStack() : page_(static_cast<std::size_t>(sysconf(_SC_PAGESIZE))) {
        void* region =
            mmap(nullptr, page_ + stack_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (region == MAP_FAILED) return;
        region_ = static_cast<unsigned char*>(region);
        mprotect(region_, page_, PROT_NONE);
        std::memset(low(), paint, stack_size);
    }
    ~PaintedStack() {
        if (region_ != nullptr) munmap(region_, page_ + stack_size);
    }
    PaintedStack(const PaintedStack&) = delete;
    PaintedStack& operator=(const PaintedStack&) = delete;

    bool ok() const { return region_ != nullptr; }
    unsigned char* low() const { return region_ + page_; }
    unsigned char* high() const { return low() + stack_size; }

    // The lowest byte that no longer holds the paint.
    const unsigned char* lowest_touched() const {
        const unsigned char* p = low();
        while (p < high() && *p == paint) ++p;
        return p;
    }

private:
    std::size_t page_;
    unsigned char* region_ = nullptr;
};

struct ThreadWork {
    std::vector<StackCall>* calls;
    const unsigned char* start = nullptr;  // near the thread's stack pointer before the calls
};

// Not inlined, so that its frame lies below the address the thread records.
__attribute__((noinline)) void run_calls(std::vector<StackCall>& calls) {
    for (StackCall& c : calls) {
        project_on(c.target, c.projection, 1.0, c.values.data(), fibre_count, c.length, c.value_stride,
                   c.fibre_stride, c.values.data(), c.value_stride, c.fibre_stride);
    }
}

void* run_thread(void* argument) {
    auto* work = static_cast<ThreadWork*>(argument);
    volatile unsigned char here = 0;
    work->start = const_cast<const unsigned char*>(&here);
    run_calls(*work->calls);
    return nullptr;
}

// Runs the calls on a thread with a painted stack of stack_size bytes;
// returns how many bytes below the thread's first frame they used, or -1
// when the thread could not be made.
std::int64_t stack_used_by(std::vector<StackCall>& calls) {
    PaintedStack stack;
    if (!stack.ok()) return -1;
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return -1;
    ThreadWork work{&calls};
    pthread_t thread;
    const bool started = pthread_attr_setstack(&attributes, stack.low(), stack_size) == 0 &&
                         pthread_create(&thread, &attributes, run_thread, &work) == 0;
    pthread_attr_destroy(&attributes);
    if (!started) return -1;
    pthread_join(thread, nullptr);
    return static_cast<std::int64_t>(work.start - stack.lowest_touched());
}

// The calls of one target at one length: fibres side by side (the vector
// path) and rows, each of two families (normal values, and a NaN in every
// block, which sets fibres aside).
std::vector<StackCall> calls_at(CpuTarget target, std::int32_t length) {
    std::vector<StackCall> calls;
    for (const char* family_name : {"normal", "nan_in_every_block"}) {
        const InputFamily* family = nullptr;
        for (const InputFamily& f : input_families) {
            if (std::string(f.name) == family_name) family = &f;
        }
        const std::vector<double> stack = family->make(fibre_count, 1, length, 128);
        calls.push_back({target, length, fibre_count, 1, stack});
        calls.push_back({target, length, 1, length, stack});
        // The l1 ball projects its fibres' magnitudes a batch at a time.
        calls.push_back({target, length, 1, length, stack, Projection::l1_ball});
    }
    return calls;
}

std::vector<CpuTarget> runnable_targets() {
    std::vector<CpuTarget> targets;
    for (CpuTarget target : all_cpu_targets) {
        if (is_runnable(target)) targets.push_back(target);
    }
    return targets;
}

TEST(SmallStack, EveryTargetAtEveryLengthRunsOnA128KbStack) {
    for (CpuTarget target : runnable_targets()) {
        std::int64_t most = 0, at_one = 0, at_longest = 0;
        std::int32_t most_at = 0;
        for (std::int32_t length = 1; length <= max_fibre_length; ++length) {
            std::vector<StackCall> want = calls_at(target, length);
            run_calls(want);
            std::vector<StackCall> got = calls_at(target, length);
            const std::int64_t used = stack_used_by(got);
            ASSERT_GE(used, 0) << "no thread with a stack of " << stack_size << " bytes";
            for (std::size_t c = 0; c < got.size(); ++c) {
                ASSERT_TRUE(same_bits(got[c].values, want[c].values))
                    << target_name(target) << ", length " << length << ", call " << c;
            }
            if (used > most) {
                most = used;
                most_at = length;
            }
            if (length == 1) at_one = used;
            if (length == max_fibre_length) at_longest = used;
        }
        std::cout << "[ stack    ] " << target_name(target) << ": " << at_one << " bytes at 1 value, "
                  << at_longest << " at " << max_fibre_length << ", at most " << most << " (at " << most_at
                  << ") of " << stack_size << "\n";
    }
}

#else

TEST(SmallStack, EveryTargetAtEveryLengthRunsOnA128KbStack) {
    GTEST_SKIP() << "no POSIX threads with a stack of the caller's own";
}

#endif

}  // namespace
