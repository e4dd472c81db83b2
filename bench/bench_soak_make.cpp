// Writes a soak folder of the shape spi_jitter_soak leaves, for bench/soak_speed.sh: RUNS runs of
// a full trace each (55,189 periods, as on the simulated device's virtual clock), 1.5 s apart, with
// execution time and lateness drawn from a fixed seed, each run's summary made by jitter_report's own
// library. Usage: bench_soak_make DIR RUNS
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "analysis/soak_pool.hpp"
#include "output/soak_record_files.hpp"
#include "program_facts.hpp"
#include "read/soak_files.hpp"

static bool write_file(const std::string &path, const std::string &text)
{
    FILE *file = fopen(path.c_str(), "we");
    if (file == nullptr)
        return false;
    const bool written = fwrite(text.data(), 1, text.size(), file) == text.size();
    return fclose(file) == 0 && written;
}

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: bench_soak_make DIR RUNS\n");
        return 2;
    }
    const std::string dir = argv[1];
    const long runs = strtol(argv[2], nullptr, 10);
    const size_t periods = 55189;
    const uint64_t wall_start_s = 1798761600;
    std::mt19937_64 random(1);
    std::exponential_distribution<double> exec_tail(1.0 / 12), jitter_size(1.0 / 4),
        late_tail(1.0 / 60);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::string manifest = "spi_jitter_soak 1 bench-soak\n";
    uint64_t timestamp_us = 1000000000;
    const uint64_t first_us = timestamp_us;
    std::vector<TraceRecord> records(periods);
    for (long r = 1; r <= runs; r++) {
        // Each period ends a little after its grid point, now and then much later; its jitter is
        // the difference from the period before, as the program measures it.
        const uint64_t grid_us = timestamp_us;
        int32_t offset_before = 0;
        for (size_t i = 0; i < periods; i++) {
            int32_t offset = static_cast<int32_t>(jitter_size(random));
            if (unit(random) < 0.01)
                offset += static_cast<int32_t>(late_tail(random));
            if (i < TRACE_CSV_JITTER_SKIP)
                offset = 0;
            timestamp_us = grid_us + TEST_PERIOD_US * (i + 1) + static_cast<uint64_t>(offset);
            records[i] = TraceRecord{timestamp_us, 1375 + static_cast<int32_t>(exec_tail(random)),
                                     0, 0, offset - offset_before, 0, 0};
            offset_before = offset;
        }
        RunSummary summary;
        run_summary_of(records, TRACE_EXTREMES_FIRST_SAMPLE, &summary);
        const std::string folder = dir + "/" + soak_run_folder(static_cast<size_t>(r));
        if (mkdir(folder.c_str(), 0755) != 0
            || !write_file(folder + "/" RUN_SUMMARY_NAME, run_summary_text(summary))) {
            perror(folder.c_str());
            return 1;
        }
        char line[200];
        snprintf(line, sizeof line, "%s %" PRIu64 " %" PRIu64 " 0 %zu %" PRIu64 " %" PRIu64 "\n",
                 soak_run_folder(static_cast<size_t>(r)).c_str(),
                 wall_start_s + (records.front().timestamp_us - first_us) / 1000000,
                 wall_start_s + (records.back().timestamp_us - first_us) / 1000000, periods,
                 records.front().timestamp_us, records.back().timestamp_us);
        manifest += line;
        timestamp_us += 1500000;
    }
    if (!write_file(dir + "/" SOAK_MANIFEST_NAME, manifest)) {
        perror(dir.c_str());
        return 1;
    }
    return 0;
}
