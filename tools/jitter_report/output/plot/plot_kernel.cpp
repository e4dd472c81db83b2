#include "output/plot/plot_kernel.hpp"

#include <algorithm>

#include "output/kernel_labels.hpp"
#include "output/plot/plot_sheet.hpp"
#include "output/text_format.hpp"

// One stage's time in a bar; the last stage can be slightly negative (the line's timestamp is
// whole microseconds) and a bar holds no negative part.
static void append_bar_value(std::string *out, int64_t ns)
{
    append_format(out, " %.3f", static_cast<double>(std::max<int64_t>(ns, 0)) / 1000.0);
}

std::string plot_kernel_stages_row(const KernelExplanation &explanation)
{
    const std::vector<KernelTypicalStage> &typical = explanation.typical;
    bool any = std::any_of(explanation.explained.begin(), explanation.explained.end(),
                           [](const KernelExplained &item) { return item.explained; });
    if (!any || typical.empty())
        return "";
    // A row per bar, a column per stage of the typical period, headed by the stage's name (ours,
    // without quotes, so that double quotes keep each one a column).
    std::string out = "$stages << EOD\nperiod";
    for (const KernelTypicalStage &stage : typical)
        out += " \"" + kernel_stage_label(stage.kind, stage.transfer) + "\"";
    out += "\ntypical";
    for (const KernelTypicalStage &stage : typical)
        append_bar_value(&out, stage.ns);
    out += "\n";
    for (const KernelExplained &item : explanation.explained) {
        if (!item.explained)
            continue;
        const KernelPeriod &period = explanation.periods[item.period];
        append_format(&out, "\"line %zu\"", period.line);
        for (const KernelTypicalStage &stage : typical) {
            auto own = std::find_if(period.stages.begin(), period.stages.end(),
                                    [&](const KernelStageTime &s) {
                                        return s.kind == stage.kind
                                               && s.transfer == stage.transfer && s.seen;
                                    });
            append_bar_value(&out, own != period.stages.end() ? own->ns : 0);
        }
        out += "\n";
    }
    out += "EOD\n";
    append_format(&out, "set size 1,%g\nset origin 0,0\n", plot_row_height());
    // What the panels above set and this one does not want.
    out += "unset logscale\nunset arrow\nunset label\nset autoscale\nset yrange [0:*]\n";
    out += "set title 'Stages of the explained periods beside the typical one (deadline to "
           "trace line)'\n";
    out += "set xlabel ''\nset ylabel 'us'\nset grid noxtics ytics\n";
    out += "set key outside right top vertical font ',8'\n";
    out += "set style data histograms\nset style histogram rowstacked\n";
    out += "set style fill solid 0.9 border -1\nset boxwidth 0.6\n";
    // Twelve colours, one per stage of a two-transfer message, each told from its neighbours.
    out += "stage_colours = '#1f77b4 #ff7f0e #2ca02c #d62728 #9467bd #8c564b #e377c2 #7f7f7f "
           "#bcbd22 #17becf #393b79 #ad494a'\n";
    append_format(&out,
                  "plot for [i=2:%zu] $stages using i:xtic(1) title columnheader(i) "
                  "lc rgb word(stage_colours, (i - 2) %% 12 + 1)\n",
                  typical.size() + 1);
    return out;
}
