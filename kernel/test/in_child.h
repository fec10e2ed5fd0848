// Runs a check that may crash in a child process, so that a crash fails the
// test instead of ending the run.
#ifndef TAVREL_KERNEL_TEST_IN_CHILD_H
#define TAVREL_KERNEL_TEST_IN_CHILD_H

#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

// Runs check, which returns an empty string when all is well and otherwise
// what went wrong, in a child process where death tests are available, so
// that a call that writes outside its array and crashes fails the test
// named `name` instead of ending the run. GoogleTest's default style forks
// on POSIX and starts the program again on Windows. Under an emulator that
// cannot run children (qemu-user, where a forked child hangs and a started
// one cannot run) it runs in the test's own process.
template <class Check>
void expect_in_child(const std::string& name, Check check) {
#if GTEST_HAS_DEATH_TEST && !defined(TAVREL_TESTS_WITHOUT_CHILDREN)
    EXPECT_EXIT(
        {
            const std::string wrong = check();
            if (!wrong.empty()) std::fprintf(stderr, "%s\n", wrong.c_str());
            std::fflush(stderr);
            std::_Exit(wrong.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "")
        << name;
#else
    const std::string wrong = check();
    EXPECT_TRUE(wrong.empty()) << name << ": " << wrong;
#endif
}

#endif  // TAVREL_KERNEL_TEST_IN_CHILD_H
