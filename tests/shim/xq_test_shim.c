/* Preloaded into Pd by the recorder's scenarios to stand in for a system
   in trouble, only towards the xq_soundfile library:
     XQ_SHIM_NO_THREADS=1      pthread_create fails for the library's
                               threads, as on a system out of threads;
     XQ_SHIM_SLOW_WRITE_MS=n   every write() the library makes first
                               sleeps n milliseconds, as on a slow disk.
   Everything else runs as usual. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static int from_library(const void *address)
{
    Dl_info info;
    return dladdr(address, &info) && info.dli_fname
        && strstr(info.dli_fname, "xq_soundfile");
}

int pthread_create(pthread_t *thread, const pthread_attr_t *attr,
    void *(*start)(void *), void *arg)
{
    static int (*next)(pthread_t *, const pthread_attr_t *,
        void *(*)(void *), void *);
    if (getenv("XQ_SHIM_NO_THREADS") && from_library((const void *)start))
        return EAGAIN;
    if (!next)
        *(void **)&next = dlsym(RTLD_NEXT, "pthread_create");
    return next(thread, attr, start, arg);
}

ssize_t write(int fd, const void *buf, size_t count)
{
    static ssize_t (*next)(int, const void *, size_t);
    const char *slow = getenv("XQ_SHIM_SLOW_WRITE_MS");
    if (slow && from_library(__builtin_return_address(0))) {
        long ms = atol(slow);
        struct timespec pause = { ms / 1000, (ms % 1000) * 1000000L };
        nanosleep(&pause, NULL);
    }
    if (!next)
        *(void **)&next = dlsym(RTLD_NEXT, "write");
    return next(fd, buf, count);
}
