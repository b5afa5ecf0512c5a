/* Disk threads in lock-step with the scheduler thread: the bookkeeping that
   the preload shim (xq_slowio.c) and the fuzzers' in-process gate
   (fuzz/fuzz_disk_gate.cpp) share.  Each followed disk thread has a slot:
   running, parked in a wait on a condition, or waiting for a permit to
   read.  The threads are quiet when none runs; the scheduler side lets
   reads through and waits until they are quiet again, so the two sides
   never run at once.  Plain C for both (GCC's atomic built-ins), included
   once per program. */
#ifndef XQ_LOCKSTEP_THREADS_H
#define XQ_LOCKSTEP_THREADS_H

#include <sched.h>
#include <stdlib.h>
#include <time.h>

enum { LS_FREE, LS_RUNNING, LS_PARKED, LS_WAITING };
enum { LS_MAX_SLOTS = 256, LS_MAX_ANSWERED = 256 };

struct ls_slot {
    int state;
    const void *cond; /* the condition a parked thread waits on */
    int permit;
};

static struct ls_slot ls_slots[LS_MAX_SLOTS];
static __thread int ls_my_slot = -1;
static int ls_gate_open;    /* every read passes (a fast disk) */
static int ls_host_waiting; /* the scheduler waits for a disk thread */
static int ls_host_waits;   /* times it did */
/* conditions that disk threads signal: the scheduler waiting on one waits
   for a disk thread */
static const void *ls_answered[LS_MAX_ANSWERED];

static inline int ls_get(const int *p) { return __atomic_load_n(p, __ATOMIC_SEQ_CST); }
static inline void ls_set(int *p, int v) { __atomic_store_n(p, v, __ATOMIC_SEQ_CST); }
static inline void ls_add(int *p, int v) { __atomic_add_fetch(p, v, __ATOMIC_SEQ_CST); }
static inline int ls_swap_if(int *p, int from, int to)
{
    return __atomic_compare_exchange_n(p, &from, to, 0, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

static inline double ls_monotonic_s(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

/* The other side usually answers within microseconds: yield first. */
static inline void ls_nap(int *round)
{
    if (++*round < 200) {
        sched_yield();
        return;
    }
    struct timespec t = {0, 20000};
    nanosleep(&t, NULL);
}

static void ls_note_answered(const void *cond)
{
    for (int i = 0; i < LS_MAX_ANSWERED; i++) {
        const void *c = __atomic_load_n(&ls_answered[i], __ATOMIC_SEQ_CST);
        if (c == cond)
            return;
        if (!c) {
            const void *expected = NULL;
            if (__atomic_compare_exchange_n(&ls_answered[i], &expected, cond, 0,
                    __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST) || expected == cond)
                return;
        }
    }
}

static int ls_is_answered(const void *cond)
{
    for (int i = 0; i < LS_MAX_ANSWERED; i++) {
        const void *c = __atomic_load_n(&ls_answered[i], __ATOMIC_SEQ_CST);
        if (!c)
            return 0;
        if (c == cond)
            return 1;
    }
    return 0;
}

static int ls_take_slot(void)
{
    for (int i = 0; i < LS_MAX_SLOTS; i++)
        if (ls_swap_if(&ls_slots[i].state, LS_FREE, LS_RUNNING)) {
            ls_set(&ls_slots[i].permit, 0);
            return i;
        }
    return -1;
}

struct ls_trampoline {
    void *(*start)(void *);
    void *arg;
    int slot;
};

/* The start routine of a followed thread; `p` is a malloc'ed trampoline. */
static void *ls_run_followed(void *p)
{
    struct ls_trampoline t = *(struct ls_trampoline *)p;
    free(p);
    ls_my_slot = t.slot;
    void *result = t.start(t.arg);
    ls_set(&ls_slots[t.slot].state, LS_FREE);
    return result;
}

/* Around a wait on `cond`: 1 when a followed thread parks, 2 when the
   scheduler thread waits.  Reads then pass freely: it may wait for a disk
   thread that has not answered yet (a destructor of a player still
   opening its file).  Waits on a condition that a disk thread answers are
   counted. */
static int ls_before_wait(const void *cond, int on_scheduler)
{
    if (ls_my_slot >= 0) {
        __atomic_store_n(&ls_slots[ls_my_slot].cond, cond, __ATOMIC_SEQ_CST);
        ls_set(&ls_slots[ls_my_slot].state, LS_PARKED);
        return 1;
    }
    if (on_scheduler) {
        if (ls_is_answered(cond))
            ls_add(&ls_host_waits, 1);
        ls_add(&ls_host_waiting, 1);
        return 2;
    }
    return 0;
}

/* A followed thread that wakes while the bookkeeping still has it parked
   was not signalled (a spurious wake-up, which POSIX allows).  It would
   run beside the scheduler thread and, finding room in its FIFO, ask for
   a read earlier than the blocks let it, so it waits again, as it would
   have without the wake-up. */
static inline int ls_woken_spuriously(int how, int result)
{
    return how == 1 && result == 0 && ls_get(&ls_slots[ls_my_slot].state) == LS_PARKED;
}

static void ls_after_wait(int how)
{
    if (how == 1)
        ls_set(&ls_slots[ls_my_slot].state, LS_RUNNING);
    else if (how == 2)
        ls_add(&ls_host_waiting, -1);
}

/* A signal on `cond` wakes the thread parked on it at once, as far as the
   bookkeeping goes. */
static void ls_wake_parked(const void *cond, int all)
{
    if (ls_my_slot >= 0)
        ls_note_answered(cond);
    for (int i = 0; i < LS_MAX_SLOTS; i++) {
        if (__atomic_load_n(&ls_slots[i].cond, __ATOMIC_SEQ_CST) != cond)
            continue;
        if (ls_swap_if(&ls_slots[i].state, LS_PARKED, LS_RUNNING) && !all)
            return;
    }
}

/* A followed thread's read waits here while `*gating` holds. */
static void ls_wait_for_permit(const int *gating)
{
    struct ls_slot *s = &ls_slots[ls_my_slot];
    ls_set(&s->state, LS_WAITING);
    int round = 0;
    while (!ls_get(&s->permit) && !ls_get(&ls_gate_open) && ls_get(gating)
        && !ls_get(&ls_host_waiting))
        ls_nap(&round);
    /* running before the permit is spent: a waiting thread without a
       permit counts as quiet, and the scheduler side must not go on
       while this one still reads */
    ls_set(&s->state, LS_RUNNING);
    ls_set(&s->permit, 0);
}

static int ls_quiet(void)
{
    for (int i = 0; i < LS_MAX_SLOTS; i++) {
        /* the permit before the state: a thread that takes its permit
           sets RUNNING before it clears the permit, so a cleared permit
           read first is never followed by a state still WAITING, and a
           thread that has just begun its read cannot look quiet */
        int permit = ls_get(&ls_slots[i].permit);
        int s = ls_get(&ls_slots[i].state);
        if (s == LS_RUNNING)
            return 0;
        if (s == LS_WAITING && (permit || ls_get(&ls_gate_open)))
            return 0;
    }
    return 1;
}

/* Waits until the followed threads are quiet; 0 after `bound_s` seconds. */
static int ls_settle(double bound_s)
{
    double deadline = ls_monotonic_s() + bound_s;
    int round = 0;
    while (!ls_quiet()) {
        if (ls_monotonic_s() > deadline)
            return 0;
        ls_nap(&round);
    }
    return 1;
}

/* One permit for every thread that waits for one; 0 when none did. */
static int ls_grant_waiting(void)
{
    int granted = 0;
    for (int i = 0; i < LS_MAX_SLOTS; i++)
        if (ls_get(&ls_slots[i].state) == LS_WAITING) {
            ls_set(&ls_slots[i].permit, 1);
            granted = 1;
        }
    return granted;
}

#endif /* XQ_LOCKSTEP_THREADS_H */
