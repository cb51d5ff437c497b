// GoogleTest on Windows watches each thread that first uses one of its
// thread-local values (SCOPED_TRACE's trace stack, the reporter of a failed
// check) from a thread of its own, which it starts at that moment. Should the
// process end while that thread is still starting, Wine 8 at times signals it
// to end before its start-up is done, and the process dies with SIGSEGV after
// its tests have passed. A program that includes this header has its main
// thread's watcher started, and waits until it has finished starting, before
// its first test; its tests run on that one thread.
#ifndef GTEST_WATCHER_H
#define GTEST_WATCHER_H

#include <windows.h>
#include <gtest/gtest.h>

namespace {

HANDLE started;     // set once a thread of this program has finished starting

// The loader calls a program's TLS callbacks for a new thread once the thread
// is set up, just before it runs its own code.
void NTAPI OnThreadAttach(PVOID, DWORD reason, PVOID)
{
    if (reason == DLL_THREAD_ATTACH && started != nullptr)
        SetEvent(started);
}

// The loader finds the callbacks between the C runtime's .CRT$XLA and .CRT$XLZ.
__attribute__((section(".CRT$XLB"), used)) PIMAGE_TLS_CALLBACK onThreadAttach = OnThreadAttach;

class StartWatcher : public ::testing::Environment {
public:
    void SetUp() override
    {
        started = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        {
            SCOPED_TRACE("the first use of the trace stack starts the watcher");
        }
        ASSERT_EQ(WaitForSingleObject(started, 10000), WAIT_OBJECT_0)
            << "GoogleTest's watcher thread did not start";
    }
};

::testing::Environment *const startWatcher = ::testing::AddGlobalTestEnvironment(new StartWatcher);

} // namespace

#endif
