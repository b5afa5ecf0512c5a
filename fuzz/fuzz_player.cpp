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
#include "pd_host_stub.h"
#include "xq_soundfile.h"

namespace {

void require(bool condition, const char *what)
{
    if (!condition) {
        fprintf(stderr, "invariant broken: %s\n", what);
        abort();
    }
}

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
    char dir[] = "/tmp/xq-fuzz-player-XXXXXX";
    require(mkdtemp(dir) != nullptr, "a scratch folder");
    folder = dir;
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
// The script

struct line {
    std::string selector;
    std::vector<t_atom> atoms;
};

std::vector<line> parse(const uint8_t *data, size_t size)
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

int int_arg(const line &l, int i, int fallback, int lo, int hi)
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

// ------------------------------------------------------------------
// The driven player

constexpr int max_ticks = 20000;  // per input
constexpr int tick_frames = 64;

struct content {
    const fixture *f = nullptr;  // null: unknown bytes, not checked
    int onset = 0;
};

struct driver {
    t_xq_sfstream *x = nullptr;
    t_pd *anchor = nullptr;
    int block = tick_frames;
    int disk = -1;
    int ticks = 0;
    int phase_in_tick = 0;   // blocks larger than a tick run every n/64 ticks
    long long played = 0;    // frames the player has produced
    long long checked = 0;   // fixture frames found in phase
    bool silent = false;     // a stopped player: every block is zeros
    std::vector<std::vector<t_sample>> outs;
    content now_playing;
    bool have_key = false;
    long long key = 0, cycle = 0;
    int loopstart = 0;

    ~driver()
    {
        free_player();
        if (anchor)
            xq_stub_free(anchor);
    }

    t_pd *pd() { return &x->x_obj.ob_pd; }

    void new_epoch() { have_key = false; }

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

    void build_dsp()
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

    void check_fifo()
    {
        xq_sfstream_lock lock(x);
        // files of large frames get a buffer of their own
        require(x->fifosize >= 0 && x->fifosize <= (x->framesbuf ? x->framesbufsize
            : x->bufsize), "the FIFO fits its buffer");
        if (x->fifosize > 0) {
            require(x->fifohead >= 0 && x->fifohead < x->fifosize, "the head inside the FIFO");
            require(x->fifotail >= 0 && x->fifotail < x->fifosize, "the tail inside the FIFO");
        }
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
        for (int i = 0; i < block; i++) {
            t_sample v0 = outs[0][static_cast<size_t>(i)];
            if (v0 == 0) {
                for (const auto &o : outs)
                    require(o[static_cast<size_t>(i)] == 0, "silence on every outlet");
                continue;
            }
            if (!f)
                continue;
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

    void perform_once()
    {
        int waits = xq_fuzz::scheduler_waits();
        xq_stub_dsp_tick();
        require(xq_fuzz::scheduler_waits() == waits, "perform never waits for the disk");
        if (disk < 0)
            xq_fuzz::deliver_all();
        else {
            for (int i = 0; i < disk; i++)
                if (!xq_fuzz::deliver())
                    break;
            xq_fuzz::settle();
        }
        check_fifo();
        check_block();
        if (silent)
            for (const auto &o : outs)
                for (t_sample v : o)
                    require(v == 0, "silence after stop now");
        played += block;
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
                line end{"stop", {}};
                t_atom a;
                SETSYMBOL(&a, gensym("end"));
                end.atoms.push_back(a);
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
        line now{"stop", {}};
        t_atom a;
        SETSYMBOL(&a, gensym("now"));
        now.atoms.push_back(a);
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
            } else if (sel == "new") {
                make_player(int_arg(l, 0, 1, 1, 64), int_arg(l, 1, 0, 0, 16777216));
            } else if (sel == "tick" || sel == "open" || sel == "start" || sel == "stop"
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
    std::vector<line> lines = parse(data, size);
    driver d;
    d.make_player(4, 0);
    d.run(lines);
    if (getenv("XQ_FUZZ_VERBOSE"))
        fprintf(stderr, "ticks %d, frames in phase %lld, bangs %d\n", d.ticks, d.checked,
            d.bangs());
    return 0;
}
