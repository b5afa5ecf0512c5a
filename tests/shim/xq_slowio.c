/* A preload shim for the player's and recorder's tests: storage that is
   slow, and a disk thread that cannot be started.

   XQ_SLOW_NAME    reads from and writes to a file whose path contains this
                   text sleep
   XQ_SLOW_US      microseconds before each such read or write (default 100000)
   XQ_SLOW_MIN     only reads and writes of at least this many bytes sleep
                   (default 0)
   XQ_FAIL_THREADS pthread_create fails (EAGAIN) when called from a library
                   whose path contains this text

   Build: cc -shared -fPIC -O2 -o xq_slowio.so xq_slowio.c -ldl */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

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

ssize_t read(int fd, void *buf, size_t count)
{
    static ssize_t (*real_read)(int, void *, size_t);
    if (!real_read)
        real_read = (ssize_t (*)(int, void *, size_t))dlsym(RTLD_NEXT, "read");
    if ((long)count >= env_long("XQ_SLOW_MIN", 0) && names_slow_file(fd)) {
        int saved = errno;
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
    return real_create(thread, attr, start, arg);
}
