/* A preload shim for the player's and recorder's tests: storage that is
   slow, storage whose pace is set by the DSP blocks, storage that fails,
   and a disk thread that cannot be started.

   XQ_SLOW_NAME    reads from and writes to a file whose path contains this
                   text sleep
   XQ_SLOW_US      microseconds before each such read or write (default 100000)
   XQ_SLOW_MIN     only reads and writes of at least this many bytes sleep
                   (default 0)
   XQ_FAIL_THREADS pthread_create fails (EAGAIN) when called from a library
                   whose path contains this text
   XQ_FAIL_THREADS_COUNT  only that many of those calls fail (default: all)
   XQ_LOCKSTEP     (any text) follows the disk threads, the threads that a
                   library whose path contains "xq_soundfile" creates, for
                   [xq_lockstep~] (below): with it a disk thread's read of
                   the slow file waits for a permit; XQ_SLOW_US still adds
                   its sleep once a read is let through.

   XQ_FAULT_NAME   the faults below hit only files whose path contains this
                   text
   XQ_FAULTS       rules CALL:WHEN:WHAT separated by blanks or commas.
                   CALL  read, write, write@0 (a write at file offset 0, the
                         header), lseek, open, close, fdatasync, ftruncate
                   WHEN  N (the Nth such call), N+ (the Nth and every later
                         one), odd (the 1st, 3rd, 5th ...)
                   WHAT  an error name (EIO EINTR ENOSPC EMFILE ESPIPE EFBIG
                         EAGAIN EBADF) or "short": the read or write moves
                         half of what was asked, at least one byte
                   A failing close still closes, as Linux's does.
   XQ_FAULT_SPACE  a disk of this many bytes for each such file: a write
                   that would make it longer is cut at that size, one that
                   starts there fails with ENOSPC.  Extending a file with
                   ftruncate needs no room and still works, as on a full disk.

   XQ_SLOW_SYNC_US fdatasync of a file whose path contains XQ_SLOW_NAME
                   sleeps this many microseconds first (an SD card under load)

   XQ_TRACE_NAME   for files whose path contains this text, every fdatasync
                   and every write at file offset 0 (a header) is logged to
                   the file XQ_TRACE_LOG as "SECONDS sync|header PATH", with
                   the monotonic clock's seconds when the call returned

   XQ_MARK_THREADS console output written to the standard error stream
                   from any thread but the process's first (Pd's scheduler
                   runs there) begins with "[other thread] "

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
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <m_pd.h>

#include "lockstep_threads.h"

static long env_long(const char *name, long fallback)
{
    const char *s = getenv(name);
    return s && *s ? strtol(s, NULL, 10) : fallback;
}

static int path_matches(const char *path, const char *variable)
{
    const char *pattern = getenv(variable);
    return pattern && *pattern && path && strstr(path, pattern) != NULL;
}

static int fd_matches(int fd, const char *variable)
{
    const char *pattern = getenv(variable);
    if (!pattern || !*pattern || fd < 0)
        return 0;
    char link[64], path[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, path, sizeof path - 1);
    if (n <= 0)
        return 0;
    path[n] = '\0';
    return strstr(path, pattern) != NULL;
}

/* The next definition of a call this shim wraps. */
#define REAL(name) \
    static __typeof__(name) *real_##name; \
    if (!real_##name) \
        real_##name = (__typeof__(name) *)dlsym(RTLD_NEXT, #name)

static int names_slow_file(int fd)
{
    return fd_matches(fd, "XQ_SLOW_NAME");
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

static void maybe_slow(int fd, size_t count)
{
    if ((long)count >= env_long("XQ_SLOW_MIN", 0) && names_slow_file(fd)) {
        int saved = errno;
        delay_us(env_long("XQ_SLOW_US", 100000));
        errno = saved;
    }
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
/* Faults                                                              */

enum { FAULT_NONE = 0, FAULT_SHORT = -1 };
enum { CALL_READ, CALL_WRITE, CALL_WRITE0, CALL_LSEEK, CALL_OPEN, CALL_CLOSE,
       CALL_FDATASYNC, CALL_FTRUNCATE, NCALLS };
static const char *call_names[NCALLS] = {"read", "write", "write@0", "lseek", "open",
    "close", "fdatasync", "ftruncate"};
static long call_counts[NCALLS];

static int error_number(const char *name)
{
    static const struct { const char *name; int code; } errors[] = {
        {"EIO", EIO}, {"EINTR", EINTR}, {"ENOSPC", ENOSPC}, {"EMFILE", EMFILE},
        {"ESPIPE", ESPIPE}, {"EFBIG", EFBIG}, {"EAGAIN", EAGAIN}, {"EBADF", EBADF}};
    if (!strcmp(name, "short"))
        return FAULT_SHORT;
    for (size_t i = 0; i < sizeof errors / sizeof errors[0]; i++)
        if (!strcmp(name, errors[i].name))
            return errors[i].code;
    return FAULT_NONE;
}

/* What the rules say for the nth call (counted from 1) of this kind. */
static int rule_for(int call, long n)
{
    const char *rules = getenv("XQ_FAULTS");
    if (!rules)
        return FAULT_NONE;
    char copy[1024];
    snprintf(copy, sizeof copy, "%s", rules);
    char *save = NULL;
    for (char *rule = strtok_r(copy, " ,", &save); rule; rule = strtok_r(NULL, " ,", &save)) {
        char *when = strchr(rule, ':');
        char *what = when ? strchr(when + 1, ':') : NULL;
        if (!what)
            continue;
        *when++ = '\0';
        *what++ = '\0';
        if (strcmp(rule, call_names[call]))
            continue;
        int hit;
        if (!strcmp(when, "odd"))
            hit = n % 2 == 1;
        else {
            char *end;
            long k = strtol(when, &end, 10);
            hit = *end == '+' ? n >= k : n == k;
        }
        if (hit)
            return error_number(what);
    }
    return FAULT_NONE;
}

/* Counts a call on a file the faults hit and returns its fault. */
static int fault_for_fd(int call, int fd)
{
    if (!fd_matches(fd, "XQ_FAULT_NAME"))
        return FAULT_NONE;
    return rule_for(call, __atomic_add_fetch(&call_counts[call], 1, __ATOMIC_SEQ_CST));
}

static ssize_t failed(int error)
{
    errno = error;
    return -1;
}

/* ------------------------------------------------------------------ */
/* Trace                                                               */

static void trace(int fd, const char *what)
{
    const char *log = getenv("XQ_TRACE_LOG");
    if (!log || !*log || !fd_matches(fd, "XQ_TRACE_NAME"))
        return;
    char link[64], path[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, path, sizeof path - 1);
    path[n > 0 ? n : 0] = '\0';
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    char line[4200];
    int len = snprintf(line, sizeof line, "%ld.%09ld %s %s\n", (long)t.tv_sec, t.tv_nsec,
        what, path);
    REAL(open);
    REAL(write);
    REAL(close);
    int out = real_open(log, O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (out >= 0) {
        ssize_t w = real_write(out, line, (size_t)len);
        (void)w;
        real_close(out);
    }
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
    int fault = fault_for_fd(CALL_READ, fd);
    if (fault == FAULT_SHORT && count > 1)
        count /= 2;
    else if (fault > 0)
        return failed(fault);
    return real_read(fd, buf, count);
}

static ssize_t faulty_write(int fd, const void *buf, size_t count);

ssize_t write(int fd, const void *buf, size_t count)
{
    REAL(lseek);
    int at_header = getenv("XQ_TRACE_LOG") && real_lseek(fd, 0, SEEK_CUR) == 0;
    ssize_t result = faulty_write(fd, buf, count);
    if (at_header && result > 0) {
        int saved = errno;
        trace(fd, "header");
        errno = saved;
    }
    return result;
}

static ssize_t faulty_write(int fd, const void *buf, size_t count)
{
    REAL(write);
    REAL(lseek);
    maybe_slow(fd, count);
    if (!fd_matches(fd, "XQ_FAULT_NAME"))
        return real_write(fd, buf, count);
    off_t at = real_lseek(fd, 0, SEEK_CUR);
    int fault = fault_for_fd(CALL_WRITE, fd);
    if (at == 0 && fault == FAULT_NONE)
        fault = rule_for(CALL_WRITE0, __atomic_add_fetch(&call_counts[CALL_WRITE0], 1,
            __ATOMIC_SEQ_CST));
    if (fault == FAULT_SHORT && count > 1)
        count /= 2;
    else if (fault > 0)
        return failed(fault);
    long space = env_long("XQ_FAULT_SPACE", -1);
    if (space >= 0 && at >= 0 && count > 0) {
        /* bytes already there may be overwritten, no new ones added */
        off_t end = real_lseek(fd, 0, SEEK_END);
        real_lseek(fd, at, SEEK_SET);
        off_t limit = end > space ? end : (off_t)space;
        if (at >= limit)
            return failed(ENOSPC);
        if (at + (off_t)count > limit)
            count = (size_t)(limit - at);
    }
    return real_write(fd, buf, count);
}

/* The 64-bit forms are calls of their own where off_t has 32 bits (a
   32-bit ARM build with large-file support calls those). */
off_t lseek(int fd, off_t offset, int whence)
{
    REAL(lseek);
    int fault = fault_for_fd(CALL_LSEEK, fd);
    if (fault > 0)
        return failed(fault);
    return real_lseek(fd, offset, whence);
}

off64_t lseek64(int fd, off64_t offset, int whence)
{
    REAL(lseek64);
    int fault = fault_for_fd(CALL_LSEEK, fd);
    if (fault > 0)
        return failed(fault);
    return real_lseek64(fd, offset, whence);
}

static int faulty_open(const char *path, int flags, mode_t mode, int large)
{
    REAL(open);
    REAL(open64);
    if (path_matches(path, "XQ_FAULT_NAME")) {
        int fault = rule_for(CALL_OPEN, __atomic_add_fetch(&call_counts[CALL_OPEN], 1,
            __ATOMIC_SEQ_CST));
        if (fault > 0)
            return (int)failed(fault);
    }
    return large ? real_open64(path, flags, mode) : real_open(path, flags, mode);
}

int open(const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(ap, mode_t) : 0;
    va_end(ap);
    return faulty_open(path, flags, mode, 0);
}

int open64(const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(ap, mode_t) : 0;
    va_end(ap);
    return faulty_open(path, flags, mode, 1);
}

int close(int fd)
{
    REAL(close);
    int fault = fault_for_fd(CALL_CLOSE, fd);
    int result = real_close(fd);
    if (fault > 0)
        return (int)failed(fault);
    return result;
}

int fdatasync(int fd)
{
    REAL(fdatasync);
    if (names_slow_file(fd))
        delay_us(env_long("XQ_SLOW_SYNC_US", 0));
    int fault = fault_for_fd(CALL_FDATASYNC, fd);
    if (fault > 0)
        return (int)failed(fault);
    int result = real_fdatasync(fd);
    int saved = errno;
    trace(fd, "sync");
    errno = saved;
    return result;
}

int ftruncate(int fd, off_t length)
{
    REAL(ftruncate);
    int fault = fault_for_fd(CALL_FTRUNCATE, fd);
    if (fault > 0)
        return (int)failed(fault);
    return real_ftruncate(fd, length);
}

int ftruncate64(int fd, off64_t length)
{
    REAL(ftruncate64);
    int fault = fault_for_fd(CALL_FTRUNCATE, fd);
    if (fault > 0)
        return (int)failed(fault);
    return real_ftruncate64(fd, length);
}

/* ---- console output from other threads ---- */

static void mark_thread(FILE *stream)
{
    REAL(fputs);
    static const char *marking;
    if (!marking)
        marking = getenv("XQ_MARK_THREADS") ? "1" : "";
    if (*marking && stream == stderr && !on_main_thread())
        real_fputs("[other thread] ", stream);
}

int fprintf(FILE *stream, const char *format, ...)
{
    mark_thread(stream);
    va_list ap;
    va_start(ap, format);
    int n = vfprintf(stream, format, ap);
    va_end(ap);
    return n;
}

int fputs(const char *text, FILE *stream)
{
    REAL(fputs);
    mark_thread(stream);
    return real_fputs(text, stream);
}

size_t fwrite(const void *data, size_t size, size_t count, FILE *stream)
{
    REAL(fwrite);
    mark_thread(stream);
    return real_fwrite(data, size, count, stream);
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
    static long failures;
    if (caller && *caller && dladdr(__builtin_return_address(0), &info)
        && info.dli_fname && strstr(info.dli_fname, caller)) {
        long most = env_long("XQ_FAIL_THREADS_COUNT", -1);
        if (most < 0 || __atomic_add_fetch(&failures, 1, __ATOMIC_SEQ_CST) <= most)
            return EAGAIN;
    }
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
    int result;
    do
        result = real(cond, mutex);
    while (ls_woken_spuriously(how, result));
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
    int result;
    do
        result = real(cond, mutex, abstime);
    while (ls_woken_spuriously(how, result));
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
