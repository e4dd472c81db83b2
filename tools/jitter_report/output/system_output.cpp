/*
 * Shows the facts gathered about the system a trace was taken on, as text, JSON and flat lines,
 * and compares them between traces. Facts are name and value pairs kept in the order of their
 * file, and the comparison matches them by name, not by place.
 */
#include "output/system_output.hpp"

#include <algorithm>

#include "output/report_output.hpp"
#include "output/text_format.hpp"

// The widest fact name the collector writes, so that its values line up.
#define SYSTEM_NAME_WIDTH 16

static const SystemFact *fact_named(const TraceReport &trace, const std::string &name)
{
    // The first fact of that name wins. The pointer leads into trace and is null when the name is
    // not there.
    auto found = std::find_if(trace.system.begin(), trace.system.end(),
                              [&name](const SystemFact &fact) { return fact.name == name; });
    return found != trace.system.end() ? &*found : nullptr;
}

std::string system_text(const TraceReport &trace)
{
    // The name of the facts' file decides, not the number of facts.
    if (trace.system_name.empty())
        return "";
    std::string out;
    append_format(&out, "\nsystem           %s\n", text_printable(trace.system_name).c_str());
    // The width is a minimum: a longer name is not cut but pushes its value to the right.
    for (const SystemFact &fact : trace.system)
        append_format(&out, "  %-*s %s\n", SYSTEM_NAME_WIDTH, fact.name.c_str(),
                      text_printable(fact.value).c_str());
    return out;
}

std::string system_json_member(const TraceReport &trace)
{
    // Written even for a trace without facts, whose "facts" is then an empty object.
    std::string out = "  \"system\": {\"file\": " + json_string(trace.system_name) + ", \"facts\": {";
    for (size_t i = 0; i < trace.system.size(); i++)
        out += (i == 0 ? "" : ", ") + json_string(trace.system[i].name) + ": "
               + json_string(trace.system[i].value);
    return out + "}}";
}

std::string system_flat(const TraceReport &trace)
{
    std::string out;
    for (const SystemFact &fact : trace.system)
        append_format(&out, "system-%s %s\n", fact.name.c_str(),
                      text_printable(fact.value).c_str());
    return out;
}

std::string system_compare_text(const std::vector<TraceReport> &traces)
{
    // The names of all traces in the order first met, each once, so a fact that only a later trace
    // has is compared too.
    std::vector<std::string> names;
    for (const TraceReport &trace : traces)
        for (const SystemFact &fact : trace.system)
            if (std::find(names.begin(), names.end(), fact.name) == names.end())
                names.push_back(fact.name);
    if (names.empty())
        return "";
    std::string differing;
    for (const std::string &name : names) {
        std::vector<std::string> values;
        for (const TraceReport &trace : traces) {
            const SystemFact *fact = fact_named(trace, name);
            // The dash makes a fact that some traces lack count as a difference.
            values.push_back(fact != nullptr ? fact->value : "-");
        }
        if (std::all_of(values.begin(), values.end(),
                        [&values](const std::string &value) { return value == values[0]; }))
            continue;
        append_format(&differing, "  %s\n", name.c_str());
        for (size_t t = 0; t < traces.size(); t++)
            append_format(&differing, "    %s: %s\n", text_printable(traces[t].label).c_str(),
                          text_printable(values[t]).c_str());
    }
    if (differing.empty())
        return "\nsystem: the same in every trace (" + std::to_string(names.size()) + " facts)\n";
    return "\nsystem: differs between the traces in\n" + differing;
}
