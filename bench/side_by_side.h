#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Rows of ratios measured side by side, shared by the benchmarks that print them.
//
// A round measures a row's program road and its reference right after each other;
// a row's ratio for the round is the program's mean time over the reference's. A row
// prints as one plain line, whitespace separated:
//
//   <row> <min> <median> <max> <program_median_us> <reference_median_us>
//
// min/median/max are of the per-round ratios; the last two are the medians over the
// rounds of the two mean times, in microseconds. Comment lines start with "#".
namespace side_by_side {

using Clock = std::chrono::steady_clock;

[[noreturn]] inline void fail(std::string_view program, std::string_view what) {
    std::fprintf(stderr, "%.*s: %.*s\n", int(program.size()), program.data(), int(what.size()),
                 what.data());
    std::exit(1);
}

// The mean time of one run of `body` over `count` runs, in microseconds.
inline double mean_us(int count, const std::function<void()>& body) {
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i)
        body();
    return 1e6 * std::chrono::duration<double>(Clock::now() - start).count() / count;
}

inline double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// One row: the program's and the reference's mean time, one pair a round.
struct Row {
    std::string name;
    std::vector<double> program_us;
    std::vector<double> reference_us;

    void add(double program, double reference) {
        program_us.push_back(program);
        reference_us.push_back(reference);
    }
    void add(std::pair<double, double> program_and_reference) {
        add(program_and_reference.first, program_and_reference.second);
    }
};

// Runs both roads, the program's first when `program_first`, and gives their times.
inline std::pair<double, double> measure(bool program_first, const std::function<double()>& program,
                                         const std::function<double()>& reference) {
    double p = 0, r = 0;
    if (program_first) {
        p = program();
        r = reference();
    } else {
        r = reference();
        p = program();
    }
    return {p, r};
}

// The header comment lines and one line per row, on standard output.
inline void print(std::string_view title, int rounds, const std::vector<Row>& rows) {
    std::printf("# %.*s: %d rounds; ratio = program / reference, per round\n", int(title.size()),
                title.data(), rounds);
    std::printf("%-34s %7s %7s %7s %12s %12s\n", "# row", "min", "median", "max", "program_us",
                "reference_us");
    for (const Row& row : rows) {
        std::vector<double> ratios;
        for (std::size_t i = 0; i < row.program_us.size(); ++i)
            ratios.push_back(row.program_us[i] / row.reference_us[i]);
        const auto [lo, hi] = std::minmax_element(ratios.begin(), ratios.end());
        std::printf("%-34s %7.3f %7.3f %7.3f %12.1f %12.1f\n", row.name.c_str(), *lo,
                    median(ratios), *hi, median(row.program_us), median(row.reference_us));
    }
    std::fflush(stdout);
}

// The number of rounds from "--rounds N" (the only argument taken), else `fallback`.
inline int rounds_from(std::string_view program, int argc, char** argv, int fallback) {
    int rounds = fallback;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--rounds" && i + 1 < argc) {
            rounds = std::atoi(argv[++i]);
        } else {
            fail(program, "usage: [--rounds N]");
        }
    }
    if (rounds < 1)
        fail(program, "--rounds wants a positive number");
    return rounds;
}

}  // namespace side_by_side
