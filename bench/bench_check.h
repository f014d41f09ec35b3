// A benchmark whose check fails, or that could not measure, ends the program
// with a failing status, so CTest sees it: SkipWithError alone only marks the
// run and BENCHMARK_MAIN still returns 0.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

namespace benchcheck {

// The first reason a run failed; empty while every run passed.
inline std::string &firstFailure()
{
    static std::string why;
    return why;
}

inline void fail(benchmark::State &state, const std::string &why)
{
    if (firstFailure().empty())
        firstFailure() = why;
    state.SkipWithError(why.c_str());
}

// A speed goal: failing like a check in plain builds; under ThreadSanitizer
// (instrumented code timed beside uninstrumented libraries) it only reports.
inline void goal(benchmark::State &state, bool met, const std::string &why)
{
    if (met)
        return;
#ifdef HU_BENCH_GOALS_REPORT_ONLY
    (void)state;
    fprintf(stderr, "goal not judged in this build: %s\n", why.c_str());
#else
    fail(state, why);
#endif
}

// 0 when every run passed, else 1 after saying why on stderr after `who`.
inline int exitStatus(const char *who)
{
    if (firstFailure().empty())
        return 0;
    fprintf(stderr, "%s: %s\n", who, firstFailure().c_str());
    return 1;
}

// BENCHMARK_MAIN, ending with exitStatus.
inline int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return exitStatus(argc > 0 ? argv[0] : "benchmark");
}

} // namespace benchcheck

#define HU_BENCHMARK_MAIN() \
    int main(int argc, char **argv) { return benchcheck::main(argc, argv); }
