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

   XQ_MARK_THREADS console output written to the standard error stream
                   from any thread but the process's first (Pd's scheduler
                   runs there) begins with "[other thread] "

   The same file is also a Pd library (-lib xq_slowio) with one class:

   [xq_lockstep~ N]  once per DSP block, first waits until every disk
                   thread is quiet (waiting for a request, or for a permit
                   to read); then, when N blocks or more have passed since
                   its last permit, lets every waiting read through and
                   waits until those threads are quiet again.  So data asked
                   for is read within a fixed number of blocks, however fast
                   the machine is.  N = 0 gives no permits and makes reads
                   free (the storage is then only slow).  A "bang" (to it, or to
                   the name "lockstep") prints
                   "lockstep_waits: W R": W, the times the scheduler thread
                   waited on a condition that a disk thread answers, and R,
                   its reads of the slow file; both must stay 0 while a
                   player streams.  Waits are bounded (10 s): a thread that
                   does not settle posts an error and lock-step ends.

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
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <m_pd.h>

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

static double monotonic_s(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec * 1e-9;
}

static void nap(void)
{
    struct timespec t = {0, 20000};
    nanosleep(&t, NULL);
}

static int on_main_thread(void)
{
    return syscall(SYS_gettid) == getpid();
}

/* ------------------------------------------------------------------ */
/* Disk threads and their states                                       */

enum { SLOT_FREE, SLOT_RUNNING, SLOT_PARKED, SLOT_WAITING };
enum { MAX_SLOTS = 256, MAX_ANSWERED = 256 };
static const double settle_bound_s = 10.0;

struct slot {
    atomic_int state;
    _Atomic(const void *) cond; /* the condition a parked thread waits on */
    atomic_int permit;
};

static struct slot slots[MAX_SLOTS];
static __thread int my_slot = -1;
static atomic_int lockstep_on;     /* set by the first [xq_lockstep~] */
static atomic_int host_waiting;    /* the scheduler waits for a disk thread */
static atomic_int host_waits, host_reads;
/* conditions that disk threads signal: the scheduler waiting on one waits
   for a disk thread */
static _Atomic(const void *) answered[MAX_ANSWERED];

/* disk threads are followed whenever XQ_LOCKSTEP is set */
static int lockstep_wanted(void)
{
    const char *s = getenv("XQ_LOCKSTEP");
    return s && *s;
}

static void note_answered(const void *cond)
{
    for (int i = 0; i < MAX_ANSWERED; i++) {
        const void *c = atomic_load(&answered[i]);
        if (c == cond)
            return;
        if (!c) {
            const void *expected = NULL;
            if (atomic_compare_exchange_strong(&answered[i], &expected, cond)
                || expected == cond)
                return;
        }
    }
}

static int is_answered(const void *cond)
{
    for (int i = 0; i < MAX_ANSWERED; i++) {
        const void *c = atomic_load(&answered[i]);
        if (!c)
            return 0;
        if (c == cond)
            return 1;
    }
    return 0;
}

static int from_library(void)
{
    void *frames[16];
    int n = backtrace(frames, 16);
    for (int i = 1; i < n; i++) {
        Dl_info info;
        if (dladdr(frames[i], &info) && info.dli_fname
            && strstr(info.dli_fname, "xq_soundfile"))
            return 1;
    }
    return 0;
}

static int take_slot(void)
{
    for (int i = 0; i < MAX_SLOTS; i++) {
        int expected = SLOT_FREE;
        if (atomic_compare_exchange_strong(&slots[i].state, &expected, SLOT_RUNNING)) {
            atomic_store(&slots[i].permit, 0);
            return i;
        }
    }
    return -1;
}

struct trampoline {
    void *(*start)(void *);
    void *arg;
    int slot;
};

static void *run_tracked(void *p)
{
    struct trampoline t = *(struct trampoline *)p;
    free(p);
    my_slot = t.slot;
    void *result = t.start(t.arg);
    atomic_store(&slots[t.slot].state, SLOT_FREE);
    return result;
}

/* Parks the calling disk thread around a wait on `cond`; the scheduler
   thread waiting on a condition that a disk thread answers is counted and
   lets reads through meanwhile. */
static int before_wait(const void *cond)
{
    if (my_slot >= 0) {
        atomic_store(&slots[my_slot].cond, cond);
        atomic_store(&slots[my_slot].state, SLOT_PARKED);
        return 1;
    }
    if (on_main_thread() && is_answered(cond)) {
        atomic_fetch_add(&host_waits, 1);
        atomic_fetch_add(&host_waiting, 1);
        return 2;
    }
    return 0;
}

static void after_wait(int how)
{
    if (how == 1)
        atomic_store(&slots[my_slot].state, SLOT_RUNNING);
    else if (how == 2)
        atomic_fetch_sub(&host_waiting, 1);
}

static void wake_parked(const void *cond, int all)
{
    if (my_slot >= 0)
        note_answered(cond);
    for (int i = 0; i < MAX_SLOTS; i++) {
        if (atomic_load(&slots[i].cond) != cond)
            continue;
        int expected = SLOT_PARKED;
        if (atomic_compare_exchange_strong(&slots[i].state, &expected, SLOT_RUNNING) && !all)
            return;
    }
}

static void wait_for_permit(void)
{
    struct slot *s = &slots[my_slot];
    atomic_store(&s->state, SLOT_WAITING);
    while (!atomic_load(&s->permit) && atomic_load(&lockstep_on) && !atomic_load(&host_waiting))
        nap();
    atomic_store(&s->permit, 0);
    atomic_store(&s->state, SLOT_RUNNING);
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
/* The interposed calls                                                */

ssize_t read(int fd, void *buf, size_t count)
{
    static ssize_t (*real_read)(int, void *, size_t);
    if (!real_read)
        real_read = (ssize_t (*)(int, void *, size_t))dlsym(RTLD_NEXT, "read");
    if (getenv("XQ_SLOW_NAME") && names_slow_file(fd)) {
        int saved = errno;
        if (my_slot >= 0 && atomic_load(&lockstep_on))
            wait_for_permit();
        else if (my_slot < 0 && on_main_thread())
            atomic_fetch_add(&host_reads, 1);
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

ssize_t write(int fd, const void *buf, size_t count)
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

static off_t faulty_lseek(int fd, off_t offset, int whence)
{
    REAL(lseek);
    int fault = fault_for_fd(CALL_LSEEK, fd);
    if (fault > 0)
        return failed(fault);
    return real_lseek(fd, offset, whence);
}

off_t lseek(int fd, off_t offset, int whence)
{
    return faulty_lseek(fd, offset, whence);
}

off_t lseek64(int fd, off_t offset, int whence)
{
    return faulty_lseek(fd, offset, whence);
}

static int faulty_open(const char *path, int flags, mode_t mode)
{
    REAL(open);
    if (path_matches(path, "XQ_FAULT_NAME")) {
        int fault = rule_for(CALL_OPEN, __atomic_add_fetch(&call_counts[CALL_OPEN], 1,
            __ATOMIC_SEQ_CST));
        if (fault > 0)
            return (int)failed(fault);
    }
    return real_open(path, flags, mode);
}

int open(const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(ap, mode_t) : 0;
    va_end(ap);
    return faulty_open(path, flags, mode);
}

int open64(const char *path, int flags, ...) __attribute__((alias("open")));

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
    int fault = fault_for_fd(CALL_FDATASYNC, fd);
    if (fault > 0)
        return (int)failed(fault);
    return real_fdatasync(fd);
}

int ftruncate(int fd, off_t length)
{
    REAL(ftruncate);
    int fault = fault_for_fd(CALL_FTRUNCATE, fd);
    if (fault > 0)
        return (int)failed(fault);
    return real_ftruncate(fd, length);
}

int ftruncate64(int fd, off_t length) __attribute__((alias("ftruncate")));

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
    if (lockstep_wanted() && from_library()) {
        struct trampoline *t = malloc(sizeof *t);
        int slot = t ? take_slot() : -1;
        if (slot >= 0) {
            t->start = start;
            t->arg = arg;
            t->slot = slot;
            int error = real_create(thread, attr, run_tracked, t);
            if (error) {
                atomic_store(&slots[slot].state, SLOT_FREE);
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
    return f ? f : dlvsym(RTLD_NEXT, name, "GLIBC_2.3.2");
}

int pthread_cond_wait(pthread_cond_t *cond, pthread_mutex_t *mutex)
{
    static int (*real)(pthread_cond_t *, pthread_mutex_t *);
    if (!real)
        real = (int (*)(pthread_cond_t *, pthread_mutex_t *))real_cond("pthread_cond_wait");
    int how = before_wait(cond);
    int result = real(cond, mutex);
    after_wait(how);
    return result;
}

int pthread_cond_timedwait(pthread_cond_t *cond, pthread_mutex_t *mutex,
    const struct timespec *abstime)
{
    static int (*real)(pthread_cond_t *, pthread_mutex_t *, const struct timespec *);
    if (!real)
        real = (int (*)(pthread_cond_t *, pthread_mutex_t *, const struct timespec *))
            real_cond("pthread_cond_timedwait");
    int how = before_wait(cond);
    int result = real(cond, mutex, abstime);
    after_wait(how);
    return result;
}

int pthread_cond_signal(pthread_cond_t *cond)
{
    static int (*real)(pthread_cond_t *);
    if (!real)
        real = (int (*)(pthread_cond_t *))real_cond("pthread_cond_signal");
    wake_parked(cond, 0);
    return real(cond);
}

int pthread_cond_broadcast(pthread_cond_t *cond)
{
    static int (*real)(pthread_cond_t *);
    if (!real)
        real = (int (*)(pthread_cond_t *))real_cond("pthread_cond_broadcast");
    wake_parked(cond, 1);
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

static int all_quiet(void)
{
    for (int i = 0; i < MAX_SLOTS; i++) {
        int s = atomic_load(&slots[i].state);
        if (s == SLOT_RUNNING)
            return 0;
        if (s == SLOT_WAITING && atomic_load(&slots[i].permit))
            return 0;
    }
    return 1;
}

static void settle(t_lockstep *x)
{
    double deadline = monotonic_s() + settle_bound_s;
    while (!all_quiet()) {
        if (monotonic_s() > deadline) {
            pd_error(x, "xq_lockstep~: a disk thread did not settle within %g s",
                settle_bound_s);
            atomic_store(&lockstep_on, 0);
            return;
        }
        nap();
    }
}

static t_int *lockstep_perform(t_int *w)
{
    t_lockstep *x = (t_lockstep *)w[1];
    if (x->period <= 0 || !atomic_load(&lockstep_on))
        return w + 2;
    settle(x);
    if (++x->since < x->period)
        return w + 2;
    int granted = 0;
    for (int i = 0; i < MAX_SLOTS; i++)
        if (atomic_load(&slots[i].state) == SLOT_WAITING) {
            atomic_store(&slots[i].permit, 1);
            granted = 1;
        }
    if (granted) {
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
    post("lockstep_waits: %d %d", atomic_load(&host_waits), atomic_load(&host_reads));
}

static void *lockstep_new(t_floatarg period)
{
    t_lockstep *x = (t_lockstep *)pd_new(lockstep_class);
    x->period = period > 0 ? (int)period : 0;
    x->since = 0;
    pd_bind(&x->obj.ob_pd, lockstep_name());
    if (!lockstep_wanted())
        pd_error(x, "xq_lockstep~: XQ_LOCKSTEP is not set: disk threads are not followed");
    else if (x->period > 0)
        atomic_store(&lockstep_on, 1);
    return x;
}

static void lockstep_free(t_lockstep *x)
{
    pd_unbind(&x->obj.ob_pd, lockstep_name());
    if (x->period > 0)
        atomic_store(&lockstep_on, 0);
}

void xq_slowio_setup(void)
{
    lockstep_class = class_new(gensym("xq_lockstep~"), (t_newmethod)lockstep_new,
        (t_method)lockstep_free, sizeof(t_lockstep), CLASS_DEFAULT, A_DEFFLOAT, 0);
    class_addmethod(lockstep_class, (t_method)lockstep_dsp, gensym("dsp"), A_CANT, 0);
    class_addbang(lockstep_class, (t_method)lockstep_bang);
}
