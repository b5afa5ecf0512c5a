// The scripts that drive the objects in the fuzzers: Pd-like lines
// separated by ';', words that are floats or symbols.
#pragma once
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_disk_gate.h"
#include "pd_host_stub.h"
#include "xq_soundfile.h"

namespace xq_fuzz {

inline void require(bool condition, const char *what)
{
    if (!condition) {
        fprintf(stderr, "invariant broken: %s\n", what);
        abort();
    }
}

struct line {
    std::string selector;
    std::vector<t_atom> atoms;
};

inline std::vector<line> parse(const uint8_t *data, size_t size)
{
    std::vector<line> lines;
    std::string text(reinterpret_cast<const char *>(data), size);
    size_t at = 0;
    while (at < text.size() && lines.size() < 200) {
        size_t end = text.find(';', at);
        if (end == std::string::npos)
            end = text.size();
        std::vector<std::string> words;
        size_t p = at;
        while (p < end && words.size() < 12) {
            while (p < end && isspace(static_cast<unsigned char>(text[p])))
                p++;
            size_t q = p;
            while (q < end && !isspace(static_cast<unsigned char>(text[q])))
                q++;
            if (q > p)
                words.push_back(text.substr(p, q - p));
            p = q;
        }
        at = end + 1;
        if (words.empty())
            continue;
        line l;
        l.selector = words[0];
        for (size_t i = 1; i < words.size(); i++) {
            t_atom a;
            char *stop = nullptr;
            double v = strtod(words[i].c_str(), &stop);
            if (stop && *stop == '\0' && !words[i].empty())
                SETFLOAT(&a, static_cast<t_float>(v));
            else
                SETSYMBOL(&a, gensym(words[i].c_str()));
            l.atoms.push_back(a);
        }
        lines.push_back(l);
    }
    return lines;
}

inline int int_arg(const line &l, int i, int fallback, int lo, int hi)
{
    if (i >= static_cast<int>(l.atoms.size()) || l.atoms[i].a_type != A_FLOAT)
        return fallback;
    double v = l.atoms[i].a_w.w_float;
    if (!(v >= lo))
        return lo;
    if (!(v <= hi))
        return hi;
    return static_cast<int>(v);
}

// A line of a selector and symbol words.
inline line message(const char *selector, std::vector<const char *> words)
{
    line l{selector, {}};
    for (const char *w : words) {
        t_atom a;
        SETSYMBOL(&a, gensym(w));
        l.atoms.push_back(a);
    }
    return l;
}

// What the player's and the recorder's fuzzers share: one streaming
// object on Pd's tick of 64 frames, its block size, the disk's pace, an
// anchor "A", and the steps of a script that drive them:
//   tick N     N DSP ticks (at most 2000, 6000 in all)
//   block N    the object's DSP block size (a power of two, 1..4096)
//   disk N     per block: N reads or writes (0..8), or -1: all of them
//   mark       (re)marks anchor "A";  unmark: frees it
struct stream_driver {
    static constexpr int tick_frames = 64;
    static constexpr int max_ticks = 6000;

    t_xq_sfstream *x = nullptr;
    t_pd *anchor = nullptr;
    int block = tick_frames;
    int disk = -1;
    int ticks = 0;
    int phase_in_tick = 0;  // blocks larger than a tick run every n/64 ticks

    virtual ~stream_driver()
    {
        if (x)
            xq_stub_free(&x->x_obj.ob_pd);
        if (anchor)
            xq_stub_free(anchor);
    }

    t_pd *pd() { return &x->x_obj.ob_pd; }

    virtual void build_dsp() = 0;
    virtual void perform_once() = 0;
    // the schedule changed: phases start anew
    virtual void new_epoch() {}

    // The disk's pace after a block.
    void deliver()
    {
        if (disk < 0)
            deliver_all();
        else {
            for (int i = 0; i < disk; i++)
                if (!xq_fuzz::deliver())
                    break;
            settle();
        }
    }

    void check_fifo(int capacity)
    {
        xq_sfstream_lock lock(x);
        require(x->fifosize >= 0 && x->fifosize <= capacity, "the FIFO fits its buffer");
        if (x->fifosize > 0) {
            require(x->fifohead >= 0 && x->fifohead < x->fifosize, "the head inside the FIFO");
            require(x->fifotail >= 0 && x->fifotail < x->fifosize, "the tail inside the FIFO");
        }
    }

    // One tick of Pd: clocks due, then logical time moves on, then DSP.
    void tick()
    {
        xq_stub_run_clocks();
        xq_stub_set_logical_samples(xq_stub_logical_samples() + tick_frames);
        ticks++;
        if (xq_stub_dsp_rebuild_asked())
            build_dsp();
        if (block <= tick_frames) {
            for (int i = 0; i < tick_frames / block; i++)
                perform_once();
        } else if (++phase_in_tick >= block / tick_frames) {
            phase_in_tick = 0;
            perform_once();
        }
    }

    // A driver step of the script; false for anything else.
    bool step(const line &l)
    {
        const std::string &sel = l.selector;
        if (sel == "tick") {
            int n = int_arg(l, 0, 1, 0, 2000);
            for (int i = 0; i < n && ticks < max_ticks; i++)
                tick();
        } else if (sel == "block") {
            int n = int_arg(l, 0, 64, 1, 4096);
            int size = 1;
            while (size * 2 <= n)
                size *= 2;  // Pd's block sizes are powers of two
            block = size;
            phase_in_tick = 0;
            build_dsp();
        } else if (sel == "disk") {
            disk = int_arg(l, 0, -1, -1, 8);
        } else if (sel == "mark") {
            if (!anchor) {
                t_atom name;
                SETSYMBOL(&name, gensym("A"));
                anchor = xq_stub_new("xq_ftc_anchor", 1, &name);
            }
            xq_stub_send(anchor, "mark", 0, nullptr);
            new_epoch();
        } else if (sel == "unmark") {
            if (anchor) {
                xq_stub_free(anchor);
                anchor = nullptr;
                // Pd rebuilds the chain at once, so that no one keeps it
                if (xq_stub_dsp_rebuild_asked())
                    build_dsp();
            }
            new_epoch();
        } else
            return false;
        return true;
    }
};

}  // namespace xq_fuzz
