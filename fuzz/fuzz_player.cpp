// The player's messages, block sizes and disk deliveries in any order,
// without Pd: the real object, its perform routine and its disk thread run
// on the host stand-in, in lock-step with a fake time base.
//
// An input is a script of Pd-like lines separated by ';' (see the seeds in
// fuzz/corpus_player).  Words of a line are floats or symbols.
//   open FILE ...      any player message: open, start, stop, loopstart,
//   start 1 0 100      looplength, time, print, float; FILE a..h is one
//   ...                of the fixtures below, any other name is passed on
//   tick N             N DSP ticks of 64 frames (at most 2000)
//   block N            the player's DSP block size (1..4096)
//   disk N             per block: N reads (0..8), or -1: every read
//   mark / unmark      (re)marks anchor "A", or frees it
//   new N B            a new player of N outlets and a buffer of B bytes
// Invariants checked after every step: the FIFO's head and tail stay
// inside it; what plays is a fixture's frames in phase with the time base
// (one constant offset per schedule, modulo the cycle) or zeros, with
// every channel on its outlet; perform never waits for the disk thread; a
// playback given an end bangs and goes idle once the end has passed; and
// "stop now" ends any playback at once.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "fuzz_disk_gate.h"
#include "fuzz_script.h"
#include "pd_host_stub.h"
#include "xq_soundfile.h"

namespace {

using xq_fuzz::line;
using xq_fuzz::message;
using xq_fuzz::require;

// ------------------------------------------------------------------
// Fixtures: counters whose every sample tells its frame and channel

struct fixture {
    const char *key;
    const char *file;
    int nchannels, width, nframes;
    bool isfloat, raw, bigendian;
    int headersize;   // raw: bytes before the samples
    bool extensible;
    int announced;    // frames the header announces (0: all)
};

const fixture fixtures[] = {
    {"a", "a.wav", 1, 4, 70000, true, false, false, 0, false, 0},  // larger than the FIFO
    {"b", "b.wav", 2, 2, 3000, false, false, false, 0, false, 0},
    {"c", "c.wav", 3, 3, 5000, false, false, false, 0, true, 0},
    {"d", "d.wav", 1, 8, 700, true, false, false, 0, true, 0},
    {"e", "e.raw", 2, 2, 2000, false, true, true, 100, false, 0},
    {"f", "f.raw", 1, 4, 1000, true, true, false, 0, false, 0},
    {"g", "g.wav", 1, 2, 10, false, false, false, 0, false, 0},
    {"h", "h.wav", 2, 3, 500, false, false, false, 0, false, 900},  // data short of its header
};

double channel_step(const fixture &f)
{
    return f.isfloat ? 100000.0 : f.width == 2 ? 4096.0 : 65536.0;
}

double full_scale(const fixture &f)
{
    return f.isfloat ? 1.0 : f.width == 2 ? 32768.0 : 8388608.0;
}

long long sample_value(const fixture &f, int frame, int channel)
{
    return frame + 1 + static_cast<long long>(channel_step(f)) * channel;
}

void put(std::string &out, uint64_t v, int n, bool big)
{
    for (int i = 0; i < n; i++)
        out += static_cast<char>(big ? v >> (8 * (n - 1 - i)) : v >> (8 * i));
}

std::string fixture_bytes(const fixture &f)
{
    std::string data;
    for (int k = 0; k < f.nframes; k++)
        for (int c = 0; c < f.nchannels; c++) {
            long long v = sample_value(f, k, c);
            uint64_t bits;
            if (f.width == 4) {
                float x = static_cast<float>(v);
                uint32_t b;
                memcpy(&b, &x, 4);
                bits = b;
            } else if (f.width == 8) {
                double x = static_cast<double>(v);
                memcpy(&bits, &x, 8);
            } else
                bits = static_cast<uint64_t>(v);
            put(data, bits, f.width, f.bigendian);
        }
    if (f.raw)
        return std::string(static_cast<size_t>(f.headersize), 'J') + data;
    int block = f.nchannels * f.width;
    int frames = f.announced ? f.announced : f.nframes;
    std::string fmt;
    put(fmt, f.extensible ? 0xFFFE : f.isfloat ? 3 : 1, 2, false);
    put(fmt, static_cast<uint64_t>(f.nchannels), 2, false);
    put(fmt, 48000, 4, false);
    put(fmt, static_cast<uint64_t>(48000 * block), 4, false);
    put(fmt, static_cast<uint64_t>(block), 2, false);
    put(fmt, static_cast<uint64_t>(f.width * 8), 2, false);
    if (f.extensible) {
        put(fmt, 22, 2, false);
        put(fmt, static_cast<uint64_t>(f.width * 8), 2, false);
        put(fmt, 0, 4, false);
        const unsigned char guid[16] = {0, 0, 0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0,
                                        0x38, 0x9B, 0x71};
        std::string g(reinterpret_cast<const char *>(guid), 16);
        g[0] = f.isfloat ? 3 : 1;
        fmt += g;
    }
    std::string body = "WAVEfmt ";
    put(body, fmt.size(), 4, false);
    body += fmt + "data";
    uint64_t size = static_cast<uint64_t>(frames) * static_cast<uint64_t>(block);
    put(body, size, 4, false);
    body += data;
    if (data.size() % 2)
        body += '\0';
    std::string riff = "RIFF";
    put(riff, body.size(), 4, false);
    return riff + body;
}

std::string folder;

void make_fixtures()
{
    folder = xq_stub_scratch_folder_until_exit("xq-fuzz-player");
    require(!folder.empty(), "a scratch folder");
    for (const auto &f : fixtures) {
        std::string path = folder + "/" + f.file;
        FILE *out = fopen(path.c_str(), "wb");
        require(out != nullptr, "a fixture file");
        std::string bytes = fixture_bytes(f);
        fwrite(bytes.data(), 1, bytes.size(), out);
        fclose(out);
    }
}

// ------------------------------------------------------------------
// The driven player


struct content {
    const fixture *f = nullptr;  // null: unknown bytes, not checked
    int onset = 0;
};

struct driver : xq_fuzz::stream_driver {
    long long played = 0;    // frames the player has produced
    long long checked = 0;   // fixture frames found in phase
    bool silent = false;     // a stopped player: every block is zeros
    std::vector<std::vector<t_sample>> outs;
    content now_playing;
    bool have_key = false;
    long long key = 0, cycle = 0;
    int loopstart = 0;

    ~driver() override { free_player(); }

    void new_epoch() override { have_key = false; }

    void make_player(int nchannels, int bufsize)
    {
        free_player();
        t_atom args[2];
        SETFLOAT(&args[0], static_cast<t_float>(nchannels));
        SETFLOAT(&args[1], static_cast<t_float>(bufsize));
        {
            xq_fuzz::following_threads follow;
            x = reinterpret_cast<t_xq_sfstream *>(xq_stub_new("xq_readsf~", 2, args));
        }
        require(x != nullptr, "a player");
        xq_fuzz::settle();
        now_playing = content();
        build_dsp();
    }

    void free_player()
    {
        if (!x)
            return;
        xq_stub_dsp_clear();
        xq_stub_free(pd());
        x = nullptr;
    }

    void build_dsp() override
    {
        xq_stub_dsp_clear();
        outs.assign(static_cast<size_t>(x->nvecs), std::vector<t_sample>(
            static_cast<size_t>(block), 1e30f));  // never a fixture's value
        std::vector<t_sample *> vecs;
        for (auto &o : outs)
            vecs.push_back(o.data());
        xq_stub_dsp(pd(), block, x->nvecs, vecs.data());
        xq_fuzz::settle();
        new_epoch();
    }

    // Every sample is silence, or a fixture frame of the cycle in phase
    // with the time base, on every outlet.
    void check_block()
    {
        const fixture *f = now_playing.f;
        int onset = now_playing.onset;
        long long L = x->looplength > 0 ? x->looplength : x->frames_report;
        if (L != cycle || x->loopstart != loopstart) {
            cycle = L;
            loopstart = x->loopstart;
            new_epoch();
        }
        // a description that does not fit the file plays its bytes as it
        // describes them: any values (0 too), checked for nothing but the FIFO
        if (!f)
            return;
        for (int i = 0; i < block; i++) {
            t_sample v0 = outs[0][static_cast<size_t>(i)];
            if (v0 == 0) {
                // no fixture sample is 0
                for (const auto &o : outs)
                    require(o[static_cast<size_t>(i)] == 0, "silence on every outlet");
                continue;
            }
            double s = static_cast<double>(v0) * full_scale(*f);
            require(s == std::floor(s), "a fixture's sample");
            long long kf = static_cast<long long>(s) - 1;
            require(kf >= onset && kf < f->nframes, "a frame of the file");
            for (size_t c = 0; c < outs.size(); c++) {
                t_sample want = static_cast<int>(c) < f->nchannels
                    ? static_cast<t_sample>(static_cast<double>(sample_value(*f,
                        static_cast<int>(kf), static_cast<int>(c))) / full_scale(*f))
                    : 0;
                require(outs[c][static_cast<size_t>(i)] == want, "each channel on its outlet");
            }
            long long j = kf - onset - loopstart;  // the frame's place in the cycle
            require(L > 0 && j >= 0 && j < L, "a frame of the cycle");
            long long k = ((played + i - j) % L + L) % L;
            if (!have_key) {
                have_key = true;
                key = k;
            }
            require(k == key, "frames in phase with the time base");
            checked++;
        }
    }

    // files of large frames get a buffer of their own
    void check_fifo() { stream_driver::check_fifo(x->framesbuf ? x->framesbufsize : x->bufsize); }

    void perform_once() override
    {
        int waits = xq_fuzz::scheduler_waits();
        xq_stub_dsp_tick();
        require(xq_fuzz::scheduler_waits() == waits, "perform never waits for the disk");
        deliver();
        check_fifo();
        check_block();
        if (silent)
            for (const auto &o : outs)
                for (t_sample v : o)
                    require(v == 0, "silence after stop now");
        played += block;
    }

    int bangs()
    {
        int n = 0;
        for (const auto &e : xq_stub_events())
            if (e.outlet == x->bang_outlet && e.selector == &s_bang)
                n++;
        return n;
    }

    void open(line &l)
    {
        size_t i = 0;
        while (i < l.atoms.size() && l.atoms[i].a_type == A_SYMBOL
            && l.atoms[i].a_w.w_symbol->s_name[0] == '-')
            i++;
        now_playing = content();
        if (i >= l.atoms.size() || l.atoms[i].a_type != A_SYMBOL)
            return;
        const fixture *f = nullptr;
        for (const auto &candidate : fixtures)
            if (!strcmp(l.atoms[i].a_w.w_symbol->s_name, candidate.key))
                f = &candidate;
        if (!f)
            return;
        std::string path = folder + "/" + f->file;
        SETSYMBOL(&l.atoms[i], gensym(path.c_str()));
        auto num = [&](size_t k, double fallback) {
            return i + k < l.atoms.size() && l.atoms[i + k].a_type == A_FLOAT
                ? static_cast<double>(l.atoms[i + k].a_w.w_float) : fallback;
        };
        auto sym = [&](size_t k) {
            return i + k < l.atoms.size() && l.atoms[i + k].a_type == A_SYMBOL
                ? l.atoms[i + k].a_w.w_symbol->s_name : "";
        };
        double onset = num(1, 0), header = num(2, 0), nch = num(3, 0), width = num(4, 0);
        bool known;
        if (!f->raw)
            known = header == 0;
        else {
            bool header_ok = f->headersize > 0 ? header == f->headersize : header < 0;
            bool big = sym(5)[0] == 'b';
            known = header_ok && nch == f->nchannels && width == f->width
                && big == f->bigendian;
        }
        if (known && onset >= 0 && onset < f->nframes && onset == std::floor(onset)) {
            now_playing.f = f;
            now_playing.onset = static_cast<int>(onset);
        } else if (known && onset >= f->nframes)
            now_playing.f = f;  // nothing left to play: silence only
    }

    void send(line &l)
    {
        const std::string &sel = l.selector;
        if (sel == "open")
            open(l);
        if (sel == "open" || sel == "start" || sel == "loopstart" || sel == "looplength"
            || sel == "time" || sel == "float")
            new_epoch();
        xq_stub_send(pd(), sel.c_str(), static_cast<int>(l.atoms.size()), l.atoms.data());
        xq_fuzz::settle();
        check_fifo();
    }

    // A playback given an end bangs and goes idle once the end has passed;
    // "stop now" then ends anything.
    void finish()
    {
        disk = -1;
        if (x->state == SF_STATE_STREAM) {
            long long L = x->looplength > 0 ? x->looplength : x->frames_report;
            // the end of the cycle in progress, or of the first one after
            // a start still ahead
            double ahead = x->starttime - static_cast<double>(xq_sfstream_now(x));
            if (L > 0 && L <= 100000 && ahead < 100000) {
                int before = bangs();
                line end = message("stop", {"end"});
                send(end);
                long long limit = played + L + (ahead > 0 ? static_cast<long long>(ahead) : 0)
                    + 8 * (block + tick_frames);
                while (x->state == SF_STATE_STREAM && played < limit)
                    tick();
                tick();
                xq_stub_run_clocks();
                require(x->state != SF_STATE_STREAM, "a playback ends at its end");
                require(bangs() > before, "an ended playback bangs");
            }
        }
        line now = message("stop", {"now"});
        send(now);
        long long stopped = played;
        while (played < stopped + 2 * block)
            tick();
        require(x->state != SF_STATE_STREAM, "stop now ends a playback");
        silent = true;
        while (played < stopped + 6 * block)
            tick();
    }

    void run(std::vector<line> &lines)
    {
        for (auto &l : lines) {
            if (!x)
                break;
            const std::string &sel = l.selector;
            if (step(l)) {            } else if (sel == "new") {
                make_player(xq_fuzz::int_arg(l, 0, 1, 1, 64), xq_fuzz::int_arg(l, 1, 0, 0, 16777216));
            } else if (sel == "open" || sel == "start" || sel == "stop"
                || sel == "loopstart" || sel == "looplength" || sel == "time"
                || sel == "print" || sel == "float") {
                send(l);
            }
        }
        if (x)
            finish();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = [] {
        xq_soundfile_setup();
        make_fixtures();
        return true;
    }();
    (void)ready;
    xq_stub_console().clear();
    xq_stub_events().clear();
    xq_stub_set_logical_samples(0);
    std::vector<line> lines = xq_fuzz::parse(data, size);
    driver d;
    d.make_player(4, 0);
    d.run(lines);
    if (getenv("XQ_FUZZ_VERBOSE"))
        fprintf(stderr, "ticks %d, frames in phase %lld, bangs %d\n", d.ticks, d.checked,
            d.bangs());
    return 0;
}
