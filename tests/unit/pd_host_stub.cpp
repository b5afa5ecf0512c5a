// Minimal host for unit tests of the library's code outside Pd.  File and
// console calls really work; object and DSP calls do the least that keeps
// the linker and the code paths under test satisfied.
#include "pd_host_stub.h"

#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <unistd.h>

extern "C" {
#include <m_pd.h>
#include <g_canvas.h>
#include <s_stuff.h>
}

namespace {
std::mutex console_mutex;
double logical_time = 0;

std::string vformat(const char *fmt, va_list ap)
{
    char buf[2048];
    vsnprintf(buf, sizeof buf, fmt, ap);
    return buf;
}
}  // namespace

std::vector<std::string> &xq_stub_console()
{
    static std::vector<std::string> lines;
    return lines;
}

void xq_stub_set_logical_time(double t) { logical_time = t; }

extern "C" {

t_symbol s_pointer, s_float, s_symbol, s_bang, s_list, s_anything, s_signal,
    s__N, s__X, s_x, s_y, s_;
int sys_verbose = 0;

void post(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::lock_guard<std::mutex> lock(console_mutex);
    xq_stub_console().push_back(vformat(fmt, ap));
    va_end(ap);
}

void pd_error(const void *, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::lock_guard<std::mutex> lock(console_mutex);
    xq_stub_console().push_back("error: " + vformat(fmt, ap));
    va_end(ap);
}

void *getbytes(size_t nbytes) { return calloc(1, nbytes ? nbytes : 1); }
void freebytes(void *x, size_t) { free(x); }

t_symbol *gensym(const char *s)
{
    // never freed, as in Pd: symbols live as long as the process
    static auto &table = *new std::map<std::string, t_symbol *>;
    static std::mutex m;
    std::lock_guard<std::mutex> lock(m);
    t_symbol *&sym = table[s];
    if (!sym) {
        sym = new t_symbol();
        sym->s_name = strdup(s);
    }
    return sym;
}

t_float atom_getfloat(const t_atom *a)
{
    return a->a_type == A_FLOAT ? a->a_w.w_float : 0;
}
t_symbol *atom_getsymbol(const t_atom *a)
{
    return a->a_type == A_SYMBOL ? a->a_w.w_symbol : &s_;
}
t_float atom_getfloatarg(int which, int argc, const t_atom *argv)
{
    return which < argc ? atom_getfloat(argv + which) : 0;
}
t_symbol *atom_getsymbolarg(int which, int argc, const t_atom *argv)
{
    return which < argc ? atom_getsymbol(argv + which) : &s_;
}

// Objects, classes and outlets: nothing is really created.
t_class *class_new(t_symbol *, t_newmethod, t_method, size_t, int, t_atomtype, ...) { return nullptr; }
void class_addmethod(t_class *, t_method, t_symbol *, t_atomtype, ...) {}
void (class_addbang)(t_class *, t_method) {}
void (class_addlist)(t_class *, t_method) {}
void class_doaddfloat(t_class *, t_method) {}
void class_domainsignalin(t_class *, int) {}
t_pd *pd_new(t_class *) { return nullptr; }
void pd_bind(t_pd *, t_symbol *) {}
void pd_unbind(t_pd *, t_symbol *) {}
void pd_free(t_pd *) {}
t_pd *pd_findbyclass(t_symbol *, const t_class *) { return nullptr; }
t_inlet *inlet_new(t_object *, t_pd *, t_symbol *, t_symbol *) { return nullptr; }
t_inlet *floatinlet_new(t_object *, t_float *) { return nullptr; }
t_outlet *outlet_new(t_object *, t_symbol *) { return nullptr; }
void outlet_bang(t_outlet *) {}
void outlet_float(t_outlet *, t_float) {}
void outlet_list(t_outlet *, t_symbol *, int, t_atom *) {}
void outlet_anything(t_outlet *, t_symbol *, int, t_atom *) {}

double clock_getlogicaltime(void) { return logical_time; }
double clock_gettimesincewithunits(double prev, double units, int sampflag)
{
    // logical time counts in 1/(32768000 ms) ticks in Pd; here: ms at 48 kHz
    double ms = logical_time - prev;
    return sampflag ? ms * 48.0 / units : ms / units;
}
t_clock *clock_new(void *, t_method) { return nullptr; }
void clock_delay(t_clock *, double) {}
void clock_unset(t_clock *) {}
void clock_free(t_clock *) {}

void dsp_add(t_perfroutine, int, ...) {}
void canvas_update_dsp(void) {}
t_float sys_getsr(void) { return 48000; }
int sys_getblksize(void) { return 64; }

t_glist *canvas_getcurrent(void) { return nullptr; }
t_symbol *canvas_getdir(const t_glist *) { return gensym("."); }
void canvas_makefilename(const t_glist *, const char *file, char *result, int resultsize)
{
    snprintf(result, resultsize, "%s", file);
}
int sys_isabsolutepath(const char *dir) { return dir[0] == '/'; }
int sys_open(const char *path, int oflag, ...)
{
    va_list ap;
    va_start(ap, oflag);
    int mode = (oflag & O_CREAT) ? va_arg(ap, int) : 0;
    va_end(ap);
    return open(path, oflag, mode);
}
int sys_close(int fd) { return close(fd); }

int open_via_path(const char *dir, const char *name, const char *, char *dirresult,
    char **nameresult, unsigned int size, int)
{
    char path[2000];
    if (name[0] == '/' || !dir || !*dir)
        snprintf(path, sizeof path, "%s", name);
    else
        snprintf(path, sizeof path, "%s/%s", dir, name);
    int fd = open(path, O_RDONLY);
    if (fd >= 0 && dirresult && size) {
        snprintf(dirresult, size, "%s", dir ? dir : "");
        if (nameresult)
            *nameresult = dirresult;
    }
    return fd;
}
int canvas_open(const t_canvas *, const char *name, const char *ext, char *dirresult,
    char **nameresult, unsigned int size, int bin)
{
    return open_via_path(".", name, ext, dirresult, nameresult, size, bin);
}
int canvas_path_iterate(const t_canvas *, t_canvas_path_iterator, void *) { return 0; }
t_namelist *namelist_append(t_namelist *listwas, const char *s, int)
{
    t_namelist *nl = static_cast<t_namelist *>(calloc(1, sizeof(t_namelist)));
    nl->nl_string = strdup(s);
    if (!listwas)
        return nl;
    t_namelist *last = listwas;
    while (last->nl_next)
        last = last->nl_next;
    last->nl_next = nl;
    return listwas;
}
void namelist_free(t_namelist *listwas)
{
    while (listwas) {
        t_namelist *next = listwas->nl_next;
        free(listwas->nl_string);
        free(listwas);
        listwas = next;
    }
}

}  // extern "C"
