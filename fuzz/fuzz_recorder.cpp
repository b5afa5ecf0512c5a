// The recorder's messages, block sizes and disk pace in any order, without
// Pd: the real object, its perform routine and its disk thread run on the
// host stand-in, in lock-step with a fake time base.
//
// An input is a script as for the player's fuzzer (fuzz_script.h):
//   open [flags] NAME  any recorder message: open, start, stop, time,
//   start 1 0 100      print; each open writes a take of its own
//   ...
//   tick N             N DSP ticks of 64 frames (at most 2000)
//   block N            the recorder's DSP block size (1..4096)
//   disk N             per block: N reads or writes (0..8), or -1: all
//   mark / unmark      (re)marks anchor "A", or frees it
// Every input sample tells its instant and channel.  Invariants: the
// FIFO's head and tail stay inside it; after the last stop every take on
// disk is a file that libsndfile reads, holding consecutive input frames
// with every channel in place (nothing lost, doubled or moved), and every
// take reported is one of them, of the frames reported.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sndfile.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "fuzz_disk_gate.h"
#include "fuzz_script.h"
#include "pd_host_stub.h"
#include "xq_soundfile.h"

namespace {

using xq_fuzz::line;
using xq_fuzz::require;

constexpr int nchannels = 2;

// An input sample as a take of `width` bytes stores it exactly.
struct encoding {
    long long modulus;
    double scale;
};

encoding encoding_for(int width)
{
    if (width == 2)
        return {32767, 32768.0};
    if (width == 3)
        return {8388607, 8388608.0};
    return {16777215, 1.0};
}

double sample_value(long long g, int channel, const encoding &e)
{
    return static_cast<double>((g + 1000 * channel) % e.modulus + 1) / e.scale;
}

std::string folder;

struct take {
    std::string path;
    int width;
};

struct driver : xq_fuzz::stream_driver {
    long long samples = 0;  // input samples given so far
    int width = 2;          // of the take that the next perform fills
    std::vector<std::vector<t_sample>> ins;
    std::vector<take> takes;

    void build_dsp() override
    {
        xq_stub_dsp_clear();
        ins.assign(nchannels, std::vector<t_sample>(static_cast<size_t>(block)));
        std::vector<t_sample *> vecs;
        for (auto &v : ins)
            vecs.push_back(v.data());
        xq_stub_dsp(pd(), block, nchannels, vecs.data());
        xq_fuzz::settle();
    }

    void check_fifo() { stream_driver::check_fifo(x->bufsize); }

    void perform_once() override
    {
        encoding e = encoding_for(width);
        for (int c = 0; c < nchannels; c++)
            for (int i = 0; i < block; i++)
                ins[c][static_cast<size_t>(i)] = static_cast<t_sample>(
                    sample_value(samples + i, c, e));
        xq_stub_dsp_tick();
        deliver();
        check_fifo();
        samples += block;
    }

    // Each open gets a file of its own; its width decides the input's
    // encoding from the next block on.
    void open(line &l)
    {
        int w = 2;
        for (size_t i = 0; i < l.atoms.size(); i++) {
            if (l.atoms[i].a_type != A_SYMBOL)
                continue;
            const char *word = l.atoms[i].a_w.w_symbol->s_name;
            if (!strcmp(word, "-bytes") && i + 1 < l.atoms.size()
                && l.atoms[i + 1].a_type == A_FLOAT) {
                // any float, infinities too: only widths the recorder knows
                const t_float v = l.atoms[i + 1].a_w.w_float;
                w = v >= 2 && v < 9 ? static_cast<int>(v) : 0;
                i++;
            } else if (!strcmp(word, "-rate"))
                i++;
            else if (word[0] != '-') {
                std::string path = folder + "/take" + std::to_string(takes.size()) + ".wav";
                SETSYMBOL(&l.atoms[i], gensym(path.c_str()));
                takes.push_back({path, w});
                break;
            }
        }
        if (w == 2 || w == 3 || w == 4 || w == 8)
            width = w;
    }

    void send(line &l)
    {
        if (l.selector == "open")
            open(l);
        xq_stub_send(pd(), l.selector.c_str(), static_cast<int>(l.atoms.size()),
            l.atoms.data());
        xq_fuzz::settle();
        check_fifo();
    }

    std::vector<long long> reported()
    {
        std::vector<long long> out;
        for (const auto &e : xq_stub_events())
            if (e.outlet == x->frames_outlet && e.atoms.size() == 3) {
                t_xq_frame_time_code code{atom_getfloat(&e.atoms[0]),
                    atom_getfloat(&e.atoms[1]), atom_getfloat(&e.atoms[2])};
                long long n = xq_frames_from_time_code(&code);
                if (n > 0)
                    out.push_back(n);
            }
        return out;
    }

    // The take holds consecutive input frames, every channel in place.
    long long check_take(const take &t)
    {
        SF_INFO info{};
        SNDFILE *f = sf_open(t.path.c_str(), SFM_READ, &info);
        if (!f)
            return -1;  // never created, or nothing reached it
        require(info.channels == nchannels, "a take of every channel");
        std::vector<double> frames(static_cast<size_t>(info.frames) * nchannels);
        require(sf_readf_double(f, frames.data(), info.frames) == info.frames,
            "libsndfile reads every frame the header counts");
        sf_close(f);
        encoding e = encoding_for(t.width);
        long long previous = -1;
        for (sf_count_t k = 0; k < info.frames; k++) {
            double v = frames[static_cast<size_t>(k) * nchannels] * e.scale;
            require(v == std::floor(v) && v >= 1 && v <= e.modulus, "an input sample");
            long long g = static_cast<long long>(v) - 1;
            if (previous >= 0)
                require(g == (previous + 1) % e.modulus, "consecutive input frames");
            previous = g;
            for (int c = 1; c < nchannels; c++)
                require(frames[static_cast<size_t>(k) * nchannels + c]
                    == sample_value(g, c, e), "each channel in place");
        }
        return info.frames;
    }

    void finish()
    {
        disk = -1;
        line stop{"stop", {}};
        send(stop);
        for (int i = 0; i < 200; i++)
            tick();
        std::vector<long long> said = reported();
        xq_stub_free(pd());
        x = nullptr;
        std::vector<long long> found;
        for (const auto &t : takes) {
            long long n = check_take(t);
            if (n > 0)
                found.push_back(n);
        }
        std::sort(said.begin(), said.end());
        std::sort(found.begin(), found.end());
        if (getenv("XQ_FUZZ_VERBOSE")) {
            for (long long n : said)
                fprintf(stderr, "reported %lld\n", n);
            for (long long n : found)
                fprintf(stderr, "found %lld\n", n);
            for (const auto &l : xq_stub_console())
                fprintf(stderr, "console: %s\n", l.c_str());
        }
        // a take that an "open" stops is not reported; every report is a
        // take on disk
        require(std::includes(found.begin(), found.end(), said.begin(), said.end()),
            "every take reported holds what the report says");
    }

    void run(std::vector<line> &lines)
    {
        for (auto &l : lines) {
            const std::string &sel = l.selector;
            if (step(l)) {            } else if (sel == "open" || sel == "start" || sel == "stop" || sel == "time"
                || sel == "print") {
                send(l);
            }
        }
        finish();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = [] {
        xq_soundfile_setup();
        folder = xq_stub_scratch_folder_until_exit("xq-fuzz-recorder");
        require(!folder.empty(), "a scratch folder");
        return true;
    }();
    (void)ready;
    xq_stub_console().clear();
    xq_stub_events().clear();
    xq_stub_set_logical_samples(0);
    for (int i = 0; i < 64; i++)
        unlink((folder + "/take" + std::to_string(i) + ".wav").c_str());
    std::vector<line> lines = xq_fuzz::parse(data, size);
    driver d;
    t_atom args[2];
    SETFLOAT(&args[0], nchannels);
    SETFLOAT(&args[1], 0);
    {
        xq_fuzz::following_threads follow;
        d.x = reinterpret_cast<t_xq_sfstream *>(xq_stub_new("xq_writesf~", 2, args));
    }
    require(d.x != nullptr, "a recorder");
    xq_fuzz::settle();
    d.build_dsp();
    d.run(lines);
    return 0;
}
