// Lock-step disk threads for the fuzzers (see fuzz_disk_gate.h), on the
// bookkeeping the preload shim uses too.  The calls below take the place of
// the C library's for the whole fuzzer; threads other than the followed
// disk threads pass straight through.  With a sanitizer's runtime linked
// in, its interceptors are called in turn.
#include "fuzz_disk_gate.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include "lockstep_threads.h"

extern "C" {
// a sanitizer's interceptors, when its runtime is linked in
ssize_t __interceptor_read(int, void *, size_t) __attribute__((weak));
ssize_t __interceptor_write(int, const void *, size_t) __attribute__((weak));
int __interceptor_pthread_create(pthread_t *, const pthread_attr_t *, void *(*)(void *),
    void *) __attribute__((weak));
}

namespace {

// A count of open scopes, not a flag: with two nested, leaving the inner one takes it from 2 to 1
// and new threads are still followed.
int following = 0;
int gating = 1;  // the fuzzer gives every read a permit
// Set while the globals are initialised, so it names the thread that starts the program.
pthread_t scheduler_thread = pthread_self();

bool on_scheduler() { return pthread_equal(pthread_self(), scheduler_thread); }

// glibc keeps two versions of the condition calls, with different ideas of what a pthread_cond_t
// holds, and a plain dlsym may find the old one. The fallback serves platforms that lack this
// version.
void *real_cond(const char *name)
{
    void *f = dlvsym(RTLD_NEXT, name, "GLIBC_2.3.2");
    return f ? f : dlsym(RTLD_NEXT, name);
}

}  // namespace

namespace xq_fuzz {

following_threads::following_threads() { ls_add(&following, 1); }
following_threads::~following_threads() { ls_add(&following, -1); }

void settle(double bound_s)
{
    if (!ls_settle(bound_s)) {
        fprintf(stderr, "a disk thread did not settle within %g s\n", bound_s);
        abort();
    }
}

bool deliver()
{
    // With no permit granted nothing has moved, so there is nothing to settle.
    if (!ls_grant_waiting())
        return false;
    settle();
    return true;
}

void deliver_all()
{
    // The gate stays open until settle returns. Closed sooner, it could stop a thread at its next
    // read, with its request half served.
    ls_set(&ls_gate_open, 1);
    settle();
    ls_set(&ls_gate_open, 0);
}

int scheduler_waits() { return ls_get(&ls_host_waits); }

}  // namespace xq_fuzz

extern "C" {

ssize_t read(int fd, void *buf, size_t count)
{
    // The permit is awaited before the real call, so no byte reaches `buf` until the fuzzer
    // delivers. Threads without a slot have a negative ls_my_slot.
    if (ls_my_slot >= 0)
        ls_wait_for_permit(&gating);
    if (__interceptor_read)
        return __interceptor_read(fd, buf, count);
    static auto real = reinterpret_cast<ssize_t (*)(int, void *, size_t)>(
        dlsym(RTLD_NEXT, "read"));
    return real(fd, buf, count);
}

ssize_t write(int fd, const void *buf, size_t count)
{
    if (ls_my_slot >= 0)
        ls_wait_for_permit(&gating);
    if (__interceptor_write)
        return __interceptor_write(fd, buf, count);
    static auto real = reinterpret_cast<ssize_t (*)(int, const void *, size_t)>(
        dlsym(RTLD_NEXT, "write"));
    return real(fd, buf, count);
}

int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*start)(void *),
    void *arg)
{
    static auto real = __interceptor_pthread_create ? __interceptor_pthread_create
        : reinterpret_cast<int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *),
            void *)>(dlsym(RTLD_NEXT, "pthread_create"));
    // A negative slot, outside any scope or when none is to be had, leaves the thread an ordinary
    // one.
    int slot = ls_get(&following) ? ls_take_slot() : -1;
    if (slot < 0)
        return real(thread, attr, start, arg);
    // On the heap because the new thread may read it after this call has returned.
    auto *t = static_cast<ls_trampoline *>(malloc(sizeof(ls_trampoline)));
    t->start = start;
    t->arg = arg;
    t->slot = slot;
    int error = real(thread, attr, ls_run_followed, t);
    // The thread never ran, so its slot and its start record are given back here.
    if (error) {
        ls_set(&ls_slots[slot].state, LS_FREE);
        free(t);
    }
    return error;
}

int pthread_cond_wait(pthread_cond_t *cond, pthread_mutex_t *mutex)
{
    static auto real = reinterpret_cast<int (*)(pthread_cond_t *, pthread_mutex_t *)>(
        real_cond("pthread_cond_wait"));
    int how = ls_before_wait(cond, on_scheduler());
    int result;
    // The real wait returns with the mutex held again, so it can simply be repeated. A wake-up
    // nobody sent must not let a disk thread run on outside the lock-step.
    do
        result = real(cond, mutex);
    while (ls_woken_spuriously(how, result));
    ls_after_wait(how);
    return result;
}

int pthread_cond_timedwait(pthread_cond_t *cond, pthread_mutex_t *mutex,
    const struct timespec *abstime)
{
    static auto real = reinterpret_cast<int (*)(pthread_cond_t *, pthread_mutex_t *,
        const struct timespec *)>(real_cond("pthread_cond_timedwait"));
    int how = ls_before_wait(cond, on_scheduler());
    int result;
    // `abstime` is a point in time, not a length, so waiting again does not put off the deadline.
    do
        result = real(cond, mutex, abstime);
    while (ls_woken_spuriously(how, result));
    ls_after_wait(how);
    return result;
}

int pthread_cond_signal(pthread_cond_t *cond)
{
    static auto real = reinterpret_cast<int (*)(pthread_cond_t *)>(
        real_cond("pthread_cond_signal"));
    // Noted before the real signal: a thread that woke first could take its wake-up for a spurious
    // one and wait again. The 0 means one waiter, where broadcast passes 1.
    ls_wake_parked(cond, 0);
    return real(cond);
}

int pthread_cond_broadcast(pthread_cond_t *cond)
{
    static auto real = reinterpret_cast<int (*)(pthread_cond_t *)>(
        real_cond("pthread_cond_broadcast"));
    ls_wake_parked(cond, 1);
    return real(cond);
}

}  // extern "C"
