/* Preloaded into Pd by a scenario: pthread_create fails for threads whose
   body lives in the xq_soundfile library, as on a system out of threads.
   Every other thread starts as usual. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <string.h>

int pthread_create(pthread_t *thread, const pthread_attr_t *attr,
    void *(*start)(void *), void *arg)
{
    static int (*next)(pthread_t *, const pthread_attr_t *,
        void *(*)(void *), void *);
    Dl_info info;
    if (dladdr((void *)start, &info) && info.dli_fname
        && strstr(info.dli_fname, "xq_soundfile"))
        return EAGAIN;
    if (!next)
        *(void **)&next = dlsym(RTLD_NEXT, "pthread_create");
    return next(thread, attr, start, arg);
}
