/* A preload shim for the player's and recorder's tests: storage that is
   slow, storage whose pace is set by the DSP blocks, and a disk thread
   that cannot be started.

   XQ_SLOW_NAME    reads from and writes to a file whose path contains this
                   text sleep
   XQ_SLOW_US      microseconds before each such read or write (default 100000)
   XQ_SLOW_MIN     only reads and writes of at least this many bytes sleep
                   (default 0)
   XQ_FAIL_THREADS pthread_create fails (EAGAIN) when called from a library
                   whose path contains this text
   XQ_LOCKSTEP     (any text) follows the disk threads, the threads that a
                   library whose path contains "xq_soundfile" creates, for
                   [xq_lockstep~] (below): with it a disk thread's read of
                   the slow file waits for a permit; XQ_SLOW_US still adds
                   its sleep once a read is let through.

   The same file is also a Pd library (-lib xq_slowio) with one class:

   [xq_lockstep~ N]  once per DSP block, first waits until every disk
                   thread is quiet (waiting for a request, or for a permit
                   to read); then, when N blocks or more have passed since
                   its last permit, lets every waiting read through and
                   waits until those threads are quiet again.  N < 0 is a
                   fast disk: reads are let through until every disk thread
                   waits for a request.  So data asked for is read within a
                   fixed number of blocks, however fast the machine is.
                   N = 0 gives no permits and makes reads free (the storage
                   is then only slow).  A "bang" (to it, or to the name
                   "lockstep") prints "lockstep_waits: W R": W, the times
                   the scheduler thread waited on a condition that a disk
                   thread answers, and R, its reads of the slow file; both
                   must stay 0 while a player streams.  Waits are bounded
                   (10 s): a thread that does not settle posts an error and
                   lock-step ends.

   A scheduler thread that waits for a disk thread (a destructor, the
   recorder's wait for room) lets every read through meanwhile, so that
   lock-step never deadlocks a quit.

   Build: cc -shared -fPIC -O2 -I/usr/include/pd -o xq_slowio.so xq_slowio.c -ldl */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <execinfo.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <m_pd.h>

#include "lockstep_threads.h"

static long env_long(const char *name, long fallback)
{
    const char *s = getenv(name);
    return s && *s ? strtol(s, NULL, 10) : fallback;
}

static int names_slow_file(int fd)
{
    const char *pattern = getenv("XQ_SLOW_NAME");
    if (!pattern || !*pattern)
        return 0;
    char link[64], path[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, path, sizeof path - 1);
    if (n <= 0)
        return 0;
    path[n] = '\0';
    return strstr(path, pattern) != NULL;
}

/* Delays under a millisecond spin: a sleep that short lasts much longer. */
static void delay_us(long us)
{
    if (us <= 0)
        return;
    if (us >= 1000) {
        usleep((useconds_t)us);
        return;
    }
    struct timespec start, now;
    clock_gettime(CLOCK_MONOTONIC, &start);
    do
        clock_gettime(CLOCK_MONOTONIC, &now);
    while ((now.tv_sec - start.tv_sec) * 1000000L + (now.tv_nsec - start.tv_nsec) / 1000 < us);
}

static int on_main_thread(void)
{
    return syscall(SYS_gettid) == getpid();
}

/* ------------------------------------------------------------------ */
/* Disk threads                                                        */

static const double settle_bound_s = 10.0;
static int lockstep_on;    /* set by the first [xq_lockstep~] */
static int host_reads;     /* the scheduler's reads of the slow file */

/* disk threads are followed whenever XQ_LOCKSTEP is set */
static int lockstep_wanted(void)
{
    const char *s = getenv("XQ_LOCKSTEP");
    return s && *s;
}

static int from_library(void *caller)
{
    Dl_info info;
    if (dladdr(caller, &info) && info.dli_fname
        && strstr(info.dli_fname, "xq_soundfile"))
        return 1;
    /* a sanitizer's interceptor may stand between */
    void *frames[16];
    int n = backtrace(frames, 16);
    for (int i = 1; i < n; i++) {
        if (dladdr(frames[i], &info) && info.dli_fname
            && strstr(info.dli_fname, "xq_soundfile"))
            return 1;
    }
    return 0;
}

/* ------------------------------------------------------------------ */
/* The interposed calls                                                */

ssize_t read(int fd, void *buf, size_t count)
{
    static ssize_t (*real_read)(int, void *, size_t);
    if (!real_read)
        real_read = (ssize_t (*)(int, void *, size_t))dlsym(RTLD_NEXT, "read");
    if (getenv("XQ_SLOW_NAME") && names_slow_file(fd)) {
        int saved = errno;
        if (ls_my_slot >= 0 && ls_get(&lockstep_on))
            ls_wait_for_permit(&lockstep_on);
        else if (ls_my_slot < 0 && on_main_thread())
            ls_add(&host_reads, 1);
        if ((long)count >= env_long("XQ_SLOW_MIN", 0))
            delay_us(env_long("XQ_SLOW_US", 100000));
        errno = saved;
    }
    return real_read(fd, buf, count);
}

ssize_t write(int fd, const void *buf, size_t count)
{
    static ssize_t (*real_write)(int, const void *, size_t);
    if (!real_write)
        real_write = (ssize_t (*)(int, const void *, size_t))dlsym(RTLD_NEXT, "write");
    if ((long)count >= env_long("XQ_SLOW_MIN", 0) && names_slow_file(fd)) {
        int saved = errno;
        delay_us(env_long("XQ_SLOW_US", 100000));
        errno = saved;
    }
    return real_write(fd, buf, count);
}

int pthread_create(pthread_t *thread, const pthread_attr_t *attr,
    void *(*start)(void *), void *arg)
{
    static int (*real_create)(pthread_t *, const pthread_attr_t *,
        void *(*)(void *), void *);
    if (!real_create)
        real_create = (int (*)(pthread_t *, const pthread_attr_t *,
            void *(*)(void *), void *))dlsym(RTLD_NEXT, "pthread_create");
    const char *caller = getenv("XQ_FAIL_THREADS");
    Dl_info info;
    if (caller && *caller && dladdr(__builtin_return_address(0), &info)
        && info.dli_fname && strstr(info.dli_fname, caller))
        return EAGAIN;
    if (lockstep_wanted() && from_library(__builtin_return_address(0))) {
        struct ls_trampoline *t = malloc(sizeof *t);
        int slot = t ? ls_take_slot() : -1;
        if (slot >= 0) {
            t->start = start;
            t->arg = arg;
            t->slot = slot;
            int error = real_create(thread, attr, ls_run_followed, t);
            if (error) {
                ls_set(&ls_slots[slot].state, LS_FREE);
                free(t);
            }
            return error;
        }
        free(t);
    }
    return real_create(thread, attr, start, arg);
}

/* The condition calls go on to a thread sanitizer's interceptor when its
   runtime is loaded (after this shim, see the harness), else to the C
   library's current ABI, not the compatibility one that an unversioned
   look-up finds. */
static void *real_cond(const char *name)
{
    char interceptor[64];
    snprintf(interceptor, sizeof interceptor, "__interceptor_%s", name);
    void *f = dlsym(RTLD_DEFAULT, interceptor);
    if (!f)
        f = dlvsym(RTLD_NEXT, name, "GLIBC_2.3.2");
    /* targets whose C library has one version only (32-bit ARM) */
    return f ? f : dlsym(RTLD_NEXT, name);
}

int pthread_cond_wait(pthread_cond_t *cond, pthread_mutex_t *mutex)
{
    static int (*real)(pthread_cond_t *, pthread_mutex_t *);
    if (!real)
        real = (int (*)(pthread_cond_t *, pthread_mutex_t *))real_cond("pthread_cond_wait");
    int how = ls_before_wait(cond, on_main_thread());
    int result = real(cond, mutex);
    ls_after_wait(how);
    return result;
}

int pthread_cond_timedwait(pthread_cond_t *cond, pthread_mutex_t *mutex,
    const struct timespec *abstime)
{
    static int (*real)(pthread_cond_t *, pthread_mutex_t *, const struct timespec *);
    if (!real)
        real = (int (*)(pthread_cond_t *, pthread_mutex_t *, const struct timespec *))
            real_cond("pthread_cond_timedwait");
    int how = ls_before_wait(cond, on_main_thread());
    int result = real(cond, mutex, abstime);
    ls_after_wait(how);
    return result;
}

int pthread_cond_signal(pthread_cond_t *cond)
{
    static int (*real)(pthread_cond_t *);
    if (!real)
        real = (int (*)(pthread_cond_t *))real_cond("pthread_cond_signal");
    ls_wake_parked(cond, 0);
    return real(cond);
}

int pthread_cond_broadcast(pthread_cond_t *cond)
{
    static int (*real)(pthread_cond_t *);
    if (!real)
        real = (int (*)(pthread_cond_t *))real_cond("pthread_cond_broadcast");
    ls_wake_parked(cond, 1);
    return real(cond);
}

/* ------------------------------------------------------------------ */
/* [xq_lockstep~]                                                      */

typedef struct lockstep {
    t_object obj;
    int period;
    int since;
} t_lockstep;

static t_symbol *lockstep_name(void)
{
    return gensym("lockstep");
}

static t_class *lockstep_class;

static void settle(t_lockstep *x)
{
    if (!ls_settle(settle_bound_s)) {
        pd_error(x, "xq_lockstep~: a disk thread did not settle within %g s",
            settle_bound_s);
        ls_set(&lockstep_on, 0);
    }
}

static t_int *lockstep_perform(t_int *w)
{
    t_lockstep *x = (t_lockstep *)w[1];
    if (x->period == 0 || !ls_get(&lockstep_on))
        return w + 2;
    settle(x);
    if (x->period > 0 && ++x->since < x->period)
        return w + 2;
    if (x->period < 0) {
        /* a fast disk: reads until every thread waits for a request */
        ls_set(&ls_gate_open, 1);
        settle(x);
        ls_set(&ls_gate_open, 0);
    } else if (ls_grant_waiting()) {
        x->since = 0;
        settle(x);
    }
    return w + 2;
}

static void lockstep_dsp(t_lockstep *x, t_signal **sp)
{
    (void)sp;
    dsp_add(lockstep_perform, 1, x);
}

static void lockstep_bang(t_lockstep *x)
{
    (void)x;
    post("lockstep_waits: %d %d", ls_get(&ls_host_waits), ls_get(&host_reads));
}

static void *lockstep_new(t_floatarg period)
{
    t_lockstep *x = (t_lockstep *)pd_new(lockstep_class);
    x->period = period > 0 ? (int)period : period < 0 ? -1 : 0;
    x->since = 0;
    pd_bind(&x->obj.ob_pd, lockstep_name());
    if (!lockstep_wanted())
        pd_error(x, "xq_lockstep~: XQ_LOCKSTEP is not set: disk threads are not followed");
    else if (x->period != 0)
        ls_set(&lockstep_on, 1);
    return x;
}

static void lockstep_free(t_lockstep *x)
{
    pd_unbind(&x->obj.ob_pd, lockstep_name());
    if (x->period != 0)
        ls_set(&lockstep_on, 0);
}

void xq_slowio_setup(void)
{
    lockstep_class = class_new(gensym("xq_lockstep~"), (t_newmethod)lockstep_new,
        (t_method)lockstep_free, sizeof(t_lockstep), CLASS_DEFAULT, A_DEFFLOAT, 0);
    class_addmethod(lockstep_class, (t_method)lockstep_dsp, gensym("dsp"), A_CANT, 0);
    class_addbang(lockstep_class, (t_method)lockstep_bang);
}
