// The scripts that drive the objects in the fuzzers: Pd-like lines
// separated by ';', words that are floats or symbols.
#pragma once
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "pd_host_stub.h"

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

}  // namespace xq_fuzz
