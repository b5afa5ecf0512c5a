// A stand-in for the Pd host in unit tests and fuzzers: the console lines
// the library posted, the logical time its clocks read, and a small object
// model (classes, messages, outlets, clocks, a DSP chain) that drives the
// library's real objects without Pd.
#pragma once
#include <string>
#include <vector>

extern "C" {
#include <m_pd.h>
}

std::vector<std::string> &xq_stub_console();  // "error: ..." or plain posts
void xq_stub_set_logical_time(double ms);
// Logical time in samples at 48 kHz: exact for whole samples, as Pd's is.
void xq_stub_set_logical_samples(double samples);
double xq_stub_logical_samples();

// Objects of the classes the library registered (their setup functions
// must have run).  Creation arguments and messages are given as atoms and
// dispatched by the method's declared arguments, as Pd does.
t_pd *xq_stub_new(const char *classname, int argc, t_atom *argv);
void xq_stub_free(t_pd *x);
// False when the class has no such method (Pd would post an error).
bool xq_stub_send(t_pd *x, const char *selector, int argc, t_atom *argv);
// Calls the object's "dsp" method with `nsignals` signals of `n` samples
// (inlets first, then outlets) and puts what it adds at the chain's end.
void xq_stub_dsp(t_pd *x, int n, int nsignals, t_sample **vecs);
void xq_stub_dsp_clear();
// Runs every routine of the chain once, in the order they were added.
void xq_stub_dsp_tick();
// True once since the last call when something asked for a DSP rebuild.
bool xq_stub_dsp_rebuild_asked();
// Fires the clocks that are due at the current logical time, in order.
void xq_stub_run_clocks();

// What the objects sent through their outlets, in order.
struct xq_stub_event {
    t_outlet *outlet;
    t_symbol *selector;  // &s_bang, &s_float, &s_list or another
    std::vector<t_atom> atoms;
};
std::vector<xq_stub_event> &xq_stub_events();

// "TMPDIR/NAME-XXXXXX" (or under /tmp when TMPDIR is unset), a template for
// mkdtemp or mkstemp: a test run keeps its scratch files in the temporary
// folder it was given.
std::string xq_stub_temp_template(const std::string &name);
// A new scratch folder made from that template, removed with everything in
// it when the process exits (the fuzzers make one for their whole run).
std::string xq_stub_scratch_folder_until_exit(const std::string &name);
