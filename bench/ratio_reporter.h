// Benchmarks here report ratios against a baseline measured in the same run, never bare times:
// the machines are shared and noisy. This reporter prints the usual console table and keeps the
// best time per benchmark (over repetitions) so that the program can print its ratios at the end.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

class BestTimeReporter : public benchmark::ConsoleReporter {
public:
    // CPU time for work done on the calling thread; real time when other threads do the work.
    enum class Clock { Cpu, Real };
    explicit BestTimeReporter(Clock clock) : clock_(clock) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
            const double time =
                clock_ == Clock::Cpu ? run.GetAdjustedCPUTime() : run.GetAdjustedRealTime();
            const std::string key = Key(run.run_name);
            const auto known = best_.find(key);
            if (known == best_.end() || time < known->second) best_[key] = time;
        }
    }

    // Time of `name` over time of `baseline` ("Function" or "Function/args"); empty when either
    // was not measured.
    std::optional<double> Ratio(const std::string& name, const std::string& baseline) const {
        const auto measured = best_.find(name);
        const auto base = best_.find(baseline);
        if (measured == best_.end() || base == best_.end() || base->second <= 0)
            return std::nullopt;
        return measured->second / base->second;
    }

private:
    static std::string Key(const benchmark::BenchmarkName& name) {
        return name.args.empty() ? name.function_name : name.function_name + "/" + name.args;
    }

    Clock clock_;
    std::map<std::string, double> best_;
};
