// Minimal host for unit tests and fuzzers of the library's code outside Pd.
// File and console calls really work; classes, messages, outlets, clocks
// and the DSP chain are a small model of Pd's, enough to drive the real
// objects from a test (see pd_host_stub.h).
#include "pd_host_stub.h"

#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <unistd.h>

extern "C" {
#include <m_pd.h>
#include <g_canvas.h>
#include <s_stuff.h>
}

namespace {
// Taken by post() and pd_error() around each append, so messages from several threads do not
// corrupt the list of lines.
std::mutex console_mutex;
// The model's clock, counted in samples. It stands still until a test sets it; no DSP tick or
// clock callback moves it.
double logical_samples = 0;
// Has to agree with the 48000 given by sys_getsr() and xq_stub_dsp(): 10 ms is 480 samples.
constexpr double samples_per_ms = 48.0;

std::string vformat(const char *fmt, va_list ap)
{
    // A longer message is cut to 2047 characters and still ends in a null byte.
    char buf[2048];
    vsnprintf(buf, sizeof buf, fmt, ap);
    return buf;
}

struct stub_method {
    t_method fn = nullptr;
    std::vector<t_atomtype> args;
};

std::vector<t_atomtype> arg_list(t_atomtype first, va_list ap)
{
    std::vector<t_atomtype> args;
    // Enums passed through "..." arrive as ints, hence the cast. The closing A_NULL is not stored:
    // A_FLOAT, A_FLOAT, A_NULL gives two entries, and a leading A_NULL gives an empty list without
    // touching ap.
    for (t_atomtype t = first; t != A_NULL; t = static_cast<t_atomtype>(va_arg(ap, int)))
        args.push_back(t);
    return args;
}
}  // namespace

// Pd keeps these opaque to externals; the stub gives them its own shape.
struct _class {
    std::string name;
    t_newmethod newfn = nullptr;
    t_method freefn = nullptr;
    size_t size = 0;
    std::vector<t_atomtype> newargs;
    std::map<std::string, stub_method> methods;
    // Handlers with a slot of their own instead of an entry in methods; xq_stub_send() tries these
    // first.
    t_method floatfn = nullptr, bangfn = nullptr, listfn = nullptr;
};

// Its address is what matters: recorded events carry it, so a test can tell which outlet a message
// left by.
struct _outlet {
    t_object *owner;
};

struct _inlet {
    t_object *owner;
};

struct _clock {
    void *owner;
    t_method fn;
    bool set = false;
    // Due time in samples, on the same scale as logical_samples.
    double when = 0;
    // Breaks ties between clocks due at the same moment: the one armed earlier runs first.
    unsigned long order = 0;
};

namespace {
std::map<std::string, std::unique_ptr<t_class>> &classes()
{
    // Allocated once and not destroyed, so the table can still be used while other static objects
    // are torn down at exit. The tables below do the same.
    static auto &table = *new std::map<std::string, std::unique_ptr<t_class>>;
    return table;
}
// outlets and inlets of each object, freed with it
std::map<const void *, std::vector<void *>> &connectors()
{
    static auto &table = *new std::map<const void *, std::vector<void *>>;
    return table;
}
std::vector<t_clock *> &clocks()
{
    static auto &list = *new std::vector<t_clock *>;
    return list;
}
std::map<t_symbol *, std::vector<t_pd *>> &bindings()
{
    static auto &table = *new std::map<t_symbol *, std::vector<t_pd *>>;
    return table;
}
// One entry per dsp_add() call: word 0 is the perform routine, the words after it are its
// arguments.
std::vector<std::vector<t_int>> &dsp_chain()
{
    static auto &chain = *new std::vector<std::vector<t_int>>;
    return chain;
}
bool rebuild_asked = false;
unsigned long clock_order = 0;

using method0 = void (*)(t_pd *);
using method_f = void (*)(t_pd *, t_floatarg);
using method_ff = void (*)(t_pd *, t_floatarg, t_floatarg);
using method_s = void (*)(t_pd *, t_symbol *);
using method_gimme = void (*)(t_pd *, t_symbol *, int, t_atom *);
using new0 = void *(*)();
using new_f = void *(*)(t_floatarg);
using new_ff = void *(*)(t_floatarg, t_floatarg);
using new_s = void *(*)(t_symbol *);
using new_gimme = void *(*)(t_symbol *, int, t_atom *);

bool is_float_arg(t_atomtype t) { return t == A_FLOAT || t == A_DEFFLOAT; }
bool is_symbol_arg(t_atomtype t) { return t == A_SYMBOL || t == A_DEFSYM; }

template <typename F>
F as(t_method fn)
{
    // Gives a stored function pointer its real type back. Nothing checks F, so the caller has to
    // choose it from the argument types the class registered.
    return reinterpret_cast<F>(fn);
}

// Calls `fn` with the atoms dispatched by `args`, as Pd's typed messages
// do; false for a signature the library's classes do not use.
bool dispatch(t_pd *x, t_symbol *sel, t_method fn, const std::vector<t_atomtype> &args,
    int argc, t_atom *argv)
{
    // The registered types choose the call, not the atoms sent. A method registered with two
    // floats and sent one atom, 5, is called with 5 and 0; extra atoms are dropped.
    if (args.empty()) {
        as<method0>(fn)(x);
    } else if (args.size() == 1 && args[0] == A_GIMME) {
        as<method_gimme>(fn)(x, sel, argc, argv);
    } else if (args.size() == 1 && is_float_arg(args[0])) {
        as<method_f>(fn)(x, atom_getfloatarg(0, argc, argv));
    } else if (args.size() == 2 && is_float_arg(args[0]) && is_float_arg(args[1])) {
        as<method_ff>(fn)(x, atom_getfloatarg(0, argc, argv), atom_getfloatarg(1, argc, argv));
    } else if (args.size() == 1 && is_symbol_arg(args[0])) {
        as<method_s>(fn)(x, atom_getsymbolarg(0, argc, argv));
    } else
        return false;
    return true;
}
}  // namespace

std::vector<std::string> &xq_stub_console()
{
    static std::vector<std::string> lines;
    return lines;
}

// Moves time without running anything; clocks that became due wait for xq_stub_run_clocks().
void xq_stub_set_logical_time(double ms) { logical_samples = ms * samples_per_ms; }
void xq_stub_set_logical_samples(double samples) { logical_samples = samples; }
double xq_stub_logical_samples() { return logical_samples; }

// Messages sent through outlets, in sending order. They pile up across calls until the test
// empties the list.
std::vector<xq_stub_event> &xq_stub_events()
{
    static auto &events = *new std::vector<xq_stub_event>;
    return events;
}

// Gives null for an unknown class, a class without a constructor, a constructor signature not
// handled below, or when the constructor itself returns null.
t_pd *xq_stub_new(const char *classname, int argc, t_atom *argv)
{
    auto it = classes().find(classname);
    if (it == classes().end() || !it->second->newfn)
        return nullptr;
    t_class *c = it->second.get();
    // Turned into a t_method so that as<>() serves constructors as well as methods.
    auto fn = reinterpret_cast<t_method>(c->newfn);
    const auto &args = c->newargs;
    void *made = nullptr;
    if (args.empty())
        made = as<new0>(fn)();
    else if (args.size() == 1 && args[0] == A_GIMME)
        made = as<new_gimme>(fn)(gensym(classname), argc, argv);
    else if (args.size() == 1 && is_float_arg(args[0]))
        made = as<new_f>(fn)(atom_getfloatarg(0, argc, argv));
    else if (args.size() == 2 && is_float_arg(args[0]) && is_float_arg(args[1]))
        made = as<new_ff>(fn)(atom_getfloatarg(0, argc, argv), atom_getfloatarg(1, argc, argv));
    else if (args.size() == 1 && is_symbol_arg(args[0]))
        made = as<new_s>(fn)(atom_getsymbolarg(0, argc, argv));
    return static_cast<t_pd *>(made);
}

void xq_stub_free(t_pd *x) { pd_free(x); }

bool xq_stub_send(t_pd *x, const char *selector, int argc, t_atom *argv)
{
    // A Pd object starts with the pointer to its class, so reading through x finds it.
    t_class *c = *x;
    t_symbol *sel = gensym(selector);
    // Comparing addresses works because gensym() returns the built-in symbol for "float". Without
    // a float handler the message falls through to the named methods.
    if (sel == &s_float && c->floatfn) {
        as<method_f>(c->floatfn)(x, atom_getfloatarg(0, argc, argv));
        return true;
    }
    if (sel == &s_bang && c->bangfn) {
        as<method0>(c->bangfn)(x);
        return true;
    }
    if (sel == &s_list && c->listfn) {
        as<method_gimme>(c->listfn)(x, sel, argc, argv);
        return true;
    }
    auto it = c->methods.find(selector);
    if (it == c->methods.end())
        return false;
    const auto &args = it->second.args;
    // A_CANT marks methods whose arguments are not atoms, such as "dsp"; calling one with a
    // message's atoms would pass it the wrong types.
    if (!args.empty() && args[0] == A_CANT)
        return false;
    return dispatch(x, sel, it->second.fn, args, argc, argv);
}

void xq_stub_dsp(t_pd *x, int n, int nsignals, t_sample **vecs)
{
    t_class *c = *x;
    auto it = c->methods.find("dsp");
    if (it == c->methods.end())
        return;
    // Sized up front so the addresses put in sp stay valid. These signals die on return, so a dsp
    // method may pass s_vec on to dsp_add() but not the t_signal itself; the caller's buffers must
    // outlive the chain that uses them.
    std::vector<t_signal> signals(static_cast<size_t>(nsignals));
    std::vector<t_signal *> sp;
    for (int i = 0; i < nsignals; i++) {
        signals[i].s_n = n;
        signals[i].s_vec = vecs[i];
        signals[i].s_sr = 48000;
        sp.push_back(&signals[i]);
    }
    using dspfn = void (*)(t_pd *, t_signal **);
    as<dspfn>(it->second.fn)(x, sp.data());
}

// xq_stub_dsp() adds to the chain, so clear it before a rebuild, or the old routines run along
// with the new ones.
void xq_stub_dsp_clear() { dsp_chain().clear(); }

void xq_stub_dsp_tick()
{
    // A perform routine finds its arguments from w[1] on. Its return value, the next position in
    // Pd's single chain, is not needed as each entry has its own vector.
    for (auto &w : dsp_chain())
        reinterpret_cast<t_perfroutine>(w[0])(w.data());
}

// Reading resets the flag: after one canvas_update_dsp(), the first call gives true and the next
// false.
bool xq_stub_dsp_rebuild_asked()
{
    bool asked = rebuild_asked;
    rebuild_asked = false;
    return asked;
}

void xq_stub_run_clocks()
{
    // Searches afresh after each callback, since a callback may arm, create or free clocks. With
    // time at 480 and clocks due at 480 and 240, the one at 240 runs first. Time does not advance
    // here, so a callback that keeps rearming itself with no delay keeps the loop going.
    for (;;) {
        t_clock *due = nullptr;
        for (t_clock *c : clocks())
            if (c->set && c->when <= logical_samples
                && (!due || c->when < due->when
                    || (c->when == due->when && c->order < due->order)))
                due = c;
        if (!due)
            return;
        // Cleared before the call so the callback can arm the same clock again; clearing
        // afterwards would undo that, and would touch a clock the callback may have freed.
        due->set = false;
        as<method0>(due->fn)(static_cast<t_pd *>(due->owner));
    }
}

extern "C" {

// Pd's built-in symbols, which gensym() gives back for their names
t_symbol s_pointer{"pointer", nullptr, nullptr}, s_float{"float", nullptr, nullptr},
    s_symbol{"symbol", nullptr, nullptr}, s_bang{"bang", nullptr, nullptr},
    s_list{"list", nullptr, nullptr}, s_anything{"anything", nullptr, nullptr},
    s_signal{"signal", nullptr, nullptr}, s__N{"#N", nullptr, nullptr},
    s__X{"#X", nullptr, nullptr}, s_x{"x", nullptr, nullptr}, s_y{"y", nullptr, nullptr},
    s_{"", nullptr, nullptr};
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

// Zeroed memory, and at least one byte, so a request for zero bytes still yields a block that can
// be freed.
void *getbytes(size_t nbytes) { return calloc(1, nbytes ? nbytes : 1); }
void freebytes(void *x, size_t) { free(x); }

t_symbol *gensym(const char *s)
{
    // never freed, as in Pd: symbols live as long as the process
    static auto &table = *new std::map<std::string, t_symbol *>{
        {"pointer", &s_pointer}, {"float", &s_float}, {"symbol", &s_symbol},
        {"bang", &s_bang}, {"list", &s_list}, {"anything", &s_anything},
        {"signal", &s_signal}, {"#N", &s__N}, {"#X", &s__X}, {"x", &s_x}, {"y", &s_y},
        {"", &s_}};
    static std::mutex m;
    std::lock_guard<std::mutex> lock(m);
    // A new name gets a null entry here, filled in through the reference. Equal names thus share
    // one address, which the selector comparisons rely on.
    t_symbol *&sym = table[s];
    if (!sym) {
        sym = new t_symbol();
        // Copied, as the caller's string may not outlive the call.
        sym->s_name = strdup(s);
    }
    return sym;
}

t_float atom_getfloat(const t_atom *a)
{
    // An atom of another type reads as 0, without conversion; atom_getsymbol() likewise gives the
    // empty symbol.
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

// Pd's own signatures end their fixed arguments with an enum before "...".
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wvarargs"
#endif
t_class *class_new(t_symbol *name, t_newmethod newfn, t_method freefn, size_t size, int,
    t_atomtype arg1, ...)
{
    auto c = std::make_unique<t_class>();
    c->name = name->s_name;
    c->newfn = newfn;
    c->freefn = freefn;
    c->size = size;
    va_list ap;
    va_start(ap, arg1);
    c->newargs = arg_list(arg1, ap);
    va_end(ap);
    // Taken before the move, which leaves c null. The class itself stays at the same address.
    t_class *made = c.get();
    classes()[c->name] = std::move(c);
    return made;
}
void class_addmethod(t_class *c, t_method fn, t_symbol *sel, t_atomtype arg1, ...)
{
    va_list ap;
    va_start(ap, arg1);
    stub_method m;
    m.fn = fn;
    m.args = arg_list(arg1, ap);
    va_end(ap);
    // Registering a selector again replaces the earlier method.
    c->methods[sel->s_name] = m;
}
// The parentheses keep m_pd.h's macro of the same name from expanding in this definition.
void (class_addbang)(t_class *c, t_method fn) { c->bangfn = fn; }
void (class_addlist)(t_class *c, t_method fn) { c->listfn = fn; }
void class_doaddfloat(t_class *c, t_method fn) { c->floatfn = fn; }
void class_domainsignalin(t_class *, int) {}
t_pd *pd_new(t_class *c)
{
    // Zeroed, so fields the constructor does not set start at 0. The size given to class_new()
    // must cover the whole object.
    auto *x = static_cast<t_pd *>(calloc(1, c->size));
    *x = c;
    return x;
}
void pd_bind(t_pd *x, t_symbol *s) { bindings()[s].push_back(x); }
void pd_unbind(t_pd *x, t_symbol *s)
{
    auto &list = bindings()[s];
    // Removes each binding of x to this symbol, even if it was bound more than once.
    list.erase(std::remove(list.begin(), list.end(), x), list.end());
}
void pd_free(t_pd *x)
{
    t_class *c = *x;
    // The class's own cleanup runs first, while the object's memory, inlets and outlets still
    // exist.
    if (c->freefn)
        as<method0>(c->freefn)(x);
    for (void *p : connectors()[x])
        free(p);
    connectors().erase(x);
    free(x);
}
t_pd *pd_findbyclass(t_symbol *s, const t_class *c)
{
    // Uses find() so that a lookup does not add an empty entry. If several objects of the class
    // are bound, the one bound first is returned.
    auto it = bindings().find(s);
    if (it == bindings().end())
        return nullptr;
    for (t_pd *x : it->second)
        if (*x == c)
            return x;
    return nullptr;
}
t_inlet *inlet_new(t_object *owner, t_pd *, t_symbol *, t_symbol *)
{
    auto *in = static_cast<t_inlet *>(calloc(1, sizeof(t_inlet)));
    in->owner = owner;
    // Recorded under the owner's address, the same one pd_free() looks up, since a t_object starts
    // with its t_pd.
    connectors()[owner].push_back(in);
    return in;
}
// The float's address is dropped: this inlet exists but does not write to the variable.
t_inlet *floatinlet_new(t_object *owner, t_float *) { return inlet_new(owner, nullptr, nullptr, nullptr); }
t_outlet *outlet_new(t_object *owner, t_symbol *)
{
    auto *out = static_cast<t_outlet *>(calloc(1, sizeof(t_outlet)));
    out->owner = owner;
    connectors()[owner].push_back(out);
    return out;
}
void outlet_bang(t_outlet *o) { xq_stub_events().push_back({o, &s_bang, {}}); }
void outlet_float(t_outlet *o, t_float f)
{
    t_atom a;
    SETFLOAT(&a, f);
    xq_stub_events().push_back({o, &s_float, {a}});
}
void outlet_list(t_outlet *o, t_symbol *, int argc, t_atom *argv)
{
    // Recorded as "list" whatever symbol was passed. The atoms are copied, so the caller may reuse
    // its array.
    xq_stub_events().push_back({o, &s_list, std::vector<t_atom>(argv, argv + argc)});
}
void outlet_anything(t_outlet *o, t_symbol *s, int argc, t_atom *argv)
{
    xq_stub_events().push_back({o, s, std::vector<t_atom>(argv, argv + argc)});
}

double clock_getlogicaltime(void) { return logical_samples; }
double clock_gettimesincewithunits(double prev, double units, int sampflag)
{
    // logical time counts samples here: exact, as Pd's ticks are
    double samples = logical_samples - prev;
    // From 0 to 480, units of 1 give 480 with sampflag and 10 (ms) without; units of 1000 without
    // it give 0.01 (seconds).
    return sampflag ? samples / units : samples / samples_per_ms / units;
}
t_clock *clock_new(void *owner, t_method fn)
{
    auto *c = new ::_clock();
    c->owner = owner;
    c->fn = fn;
    // Listed from creation, but xq_stub_run_clocks() passes over it until clock_delay() sets it.
    clocks().push_back(c);
    return c;
}
void clock_delay(t_clock *c, double ms)
{
    c->set = true;
    c->when = logical_samples + ms * samples_per_ms;
    // Rearming takes a new number, so the clock goes behind others already set for the same
    // moment.
    c->order = clock_order++;
}
void clock_unset(t_clock *c) { c->set = false; }
void clock_free(t_clock *c)
{
    auto &list = clocks();
    // Unlisted before it is deleted, or xq_stub_run_clocks() would read freed memory.
    list.erase(std::remove(list.begin(), list.end(), c), list.end());
    delete c;
}

void dsp_add(t_perfroutine fn, int n, ...)
{
    std::vector<t_int> w{reinterpret_cast<t_int>(fn)};
    va_list ap;
    va_start(ap, n);
    // Arguments are read as t_int words, so callers must pass values of that width.
    for (int i = 0; i < n; i++)
        w.push_back(va_arg(ap, t_int));
    va_end(ap);
    dsp_chain().push_back(w);
}
// Only notes the request; the test asks for it and rebuilds the chain itself.
void canvas_update_dsp(void) { rebuild_asked = true; }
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
    // A mode is passed only along with O_CREAT; reading an argument that was not passed would be
    // undefined.
    int mode = (oflag & O_CREAT) ? va_arg(ap, int) : 0;
    va_end(ap);
    return open(path, oflag, mode);
}
int sys_close(int fd) { return close(fd); }

int open_via_path(const char *dir, const char *name, const char *, char *dirresult,
    char **nameresult, unsigned int size, int)
{
    char path[2000];
    // An absolute name, or a missing or empty folder, leaves the name as it is; otherwise "/tmp"
    // and "a.wav" give "/tmp/a.wav". The extension is not used and no other folder is searched.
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
// Visits no folder: the iterator is not called.
int canvas_path_iterate(const t_canvas *, t_canvas_path_iterator, void *) { return 0; }
t_namelist *namelist_append(t_namelist *listwas, const char *s, int)
{
    t_namelist *nl = static_cast<t_namelist *>(calloc(1, sizeof(t_namelist)));
    nl->nl_string = strdup(s);
    // The first node becomes the head; later ones go to the end, so the caller's head stays the
    // same. Duplicates are kept, as the flag is ignored.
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
        // Read before the node is freed. A null list is simply an empty one.
        t_namelist *next = listwas->nl_next;
        free(listwas->nl_string);
        free(listwas);
        listwas = next;
    }
}

}  // extern "C"

std::string xq_stub_temp_template(const std::string &name)
{
    const char *tmp = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. The six X at the end are the pattern mkdtemp() requires and
    // replaces.
    std::string folder = tmp && *tmp ? tmp : "/tmp";
    return folder + "/" + name + "-XXXXXX";
}

namespace {

std::vector<std::string> &folders_to_remove_at_exit()
{
    static std::vector<std::string> folders;
    return folders;
}

void remove_folders_at_exit()
{
    // With an error code, remove_all() reports failure without throwing; an exception leaving an
    // exit handler would end the process through std::terminate.
    std::error_code ignored;
    for (const std::string &f : folders_to_remove_at_exit())
        std::filesystem::remove_all(f, ignored);
}

}  // namespace

std::string xq_stub_scratch_folder_until_exit(const std::string &name)
{
    std::string path = xq_stub_temp_template(name);
    // Writes the final name into path itself. On failure the result is empty and nothing is
    // registered for removal.
    if (!mkdtemp(path.data()))
        return std::string();
    // Registers the handler once, for the first folder. This call also constructs the list before
    // atexit(), so at exit the handler runs before the list is destroyed.
    if (folders_to_remove_at_exit().empty())
        std::atexit(remove_folders_at_exit);
    folders_to_remove_at_exit().push_back(path);
    return path;
}
