/* A preload shim for the player's and recorder's tests: storage that is
   slow, storage that fails, and a disk thread that cannot be started.

   XQ_SLOW_NAME    reads from and writes to a file whose path contains this
                   text sleep
   XQ_SLOW_US      microseconds before each such read or write (default 100000)
   XQ_SLOW_MIN     only reads and writes of at least this many bytes sleep
                   (default 0)
   XQ_FAIL_THREADS pthread_create fails (EAGAIN) when called from a library
                   whose path contains this text
   XQ_FAIL_THREADS_COUNT  only that many of those calls fail (default: all)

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

   Build: cc -shared -fPIC -O2 -o xq_slowio.so xq_slowio.c -ldl */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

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

/* Delays under a millisecond spin: a sleep that short lasts much longer. */
static void delay_us(long us)
{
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
    if ((long)count >= env_long("XQ_SLOW_MIN", 0) && fd_matches(fd, "XQ_SLOW_NAME")) {
        int saved = errno;
        delay_us(env_long("XQ_SLOW_US", 100000));
        errno = saved;
    }
}

/* ---- fault rules ---- */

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

ssize_t read(int fd, void *buf, size_t count)
{
    REAL(read);
    maybe_slow(fd, count);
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

int ftruncate64(int fd, off_t length)
{
    return ftruncate(fd, length);
}

/* ---- console output from other threads ---- */

static void mark_thread(FILE *stream)
{
    REAL(fputs);
    static const char *marking;
    if (!marking)
        marking = getenv("XQ_MARK_THREADS") ? "1" : "";
    if (*marking && stream == stderr && gettid() != getpid())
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
    REAL(pthread_create);
    static long failures;
    const char *caller = getenv("XQ_FAIL_THREADS");
    Dl_info info;
    if (caller && *caller && dladdr(__builtin_return_address(0), &info)
        && info.dli_fname && strstr(info.dli_fname, caller)) {
        long most = env_long("XQ_FAIL_THREADS_COUNT", -1);
        if (most < 0 || __atomic_add_fetch(&failures, 1, __ATOMIC_SEQ_CST) <= most)
            return EAGAIN;
    }
    return real_pthread_create(thread, attr, start, arg);
}
