// libFuzzer entry: any bytes through the parser and the checker, and whatever parses through
// every figure and output, so that no input can crash the tool before or after its checks.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "analysis/trace_summary.hpp"
#include "output/json_output.hpp"
#include "output/plot/plot_sheet.hpp"
#include "output/report_words.hpp"
#include "output/text_output.hpp"
#include "read/trace_csv.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string_view text(reinterpret_cast<const char *>(data), size);
    std::vector<TraceRecord> records;
    TraceError error{};
    if (trace_csv_parse(text, &records, &error) != 0)
        return 0;
    TraceExtremesRule rule = TRACE_EXTREMES_EITHER;
    trace_csv_check(records, &rule, &error);
    // The first byte picks the limits and bin width so that those paths are explored too.
    int32_t knob = size > 0 ? static_cast<int8_t>(data[0]) : 0;
    TraceSummary summary;
    summary_compute(records, rule,
                    LimitsWanted{true, knob, true, knob * 16, true, static_cast<size_t>(size & 15)},
                    &summary);
    report_limit_failures(summary);
    Histogram histogram;
    histogram_compute(records, 1 + (knob & 7), 64, &histogram);
    report_summary_text("fuzz", summary);
    report_histogram_text(histogram);
    report_json("fuzz", summary, histogram);
    if (summary.jitter.count != 0)
        plot_script(records, summary, 1 + (knob & 7), PLOT_FORMAT_SVG);
    return 0;
}
