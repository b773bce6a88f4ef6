// The benchmarks' sample text: word salad with numbers, which compresses to
// about a third, like source text. The same seed gives the same bytes.
#ifndef BENCH_SUPPORT_WORD_SALAD_H
#define BENCH_SUPPORT_WORD_SALAD_H

#include <cstddef>
#include <random>
#include <string>

namespace bench_support {

inline std::string word_salad(size_t size)
{
    const char *words[] = {"archive", "entry", "header", "block", "record", "length", "offset",
                           "stream",  "filter", "format", "reader", "writer", "pathname", "mtime"};
    std::mt19937 random(18);
    std::string s;
    while (s.size() < size) {
        s += words[random() % 14];
        if (random() % 5 == 0)
            s += std::to_string(random() % 100000);
        s += ' ';
    }
    s.resize(size);
    return s;
}

}  // namespace bench_support

#endif
