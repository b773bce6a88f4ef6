// Wildcard matching of long names (pax names can be megabytes) against
// patterns with many stars: the work must stay near linear in the name.
#include "match/path_match.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

void many_stars_against_long_name(benchmark::State &state)
{
    std::string name(static_cast<size_t>(state.range(0)), 'a');
    std::string pattern;
    for (int i = 0; i < 20; ++i)
        pattern += "*a";
    pattern += "*b";  // never matches: every star's every position is tried
    for (auto _ : state)
        benchmark::DoNotOptimize(path_match(pattern.c_str(), name.c_str(), PM_UNANCHORED_START | PM_UNANCHORED_END));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(many_stars_against_long_name)->RangeMultiplier(16)->Range(1 << 10, 1 << 20);

void exclusion_against_deep_path(benchmark::State &state)
{
    std::string name;
    while (name.size() < static_cast<size_t>(state.range(0)))
        name += "dir/";
    name += "file.c";
    for (auto _ : state)
        benchmark::DoNotOptimize(path_match("*.o", name.c_str(), PM_UNANCHORED_START | PM_UNANCHORED_END));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(exclusion_against_deep_path)->RangeMultiplier(16)->Range(1 << 10, 1 << 20);

}  // namespace

namespace {

// Unanchored start retries the pattern after every '/': the stars' record of
// failed positions carries over between the tries.
void unanchored_star_pattern_against_many_elements(benchmark::State &state)
{
    std::string name;
    while (name.size() < static_cast<size_t>(state.range(0)))
        name += "a/";
    for (auto _ : state)
        benchmark::DoNotOptimize(path_match("a*a*b", name.c_str(), PM_UNANCHORED_START));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(unanchored_star_pattern_against_many_elements)->RangeMultiplier(16)->Range(1 << 10, 1 << 20);

}  // namespace
