/*
 * Turns the engine's parameter table into the list of module cases, built on first use and shared
 * by all callers. For each module it scans the whole table, and a row belongs to the module when
 * its id starts with the module's prefix. The kind, range and id ending of a row then decide
 * whether its values become cases.
 */
#include "ModuleCases.h"

#include "../engine/ModuleIndex.h"
#include "../engine/ParameterTable.h"

#include <cctype>
#include <initializer_list>

namespace
{
bool endsWithAny(const std::string& id, std::initializer_list<const char*> suffixes)
{
    // The size test comes first because the subtraction would wrap around for an id shorter than
    // the suffix.
    for (const std::string suffix : suffixes)
        if (id.size() > suffix.size() && id.compare(id.size() - suffix.size(), suffix.size(), suffix) == 0)
            return true;
    return false;
}

// Choices of types, sources and modes, and whole-number selectors such as "tape_model".
bool isVariant(const ParamSpec& p)
{
    if (p.kind == ParamKind::Choice)
        return endsWithAny(p.id, {"_type", "_model", "_mode", "_src", "_tank", "_voice", "_ptype", "_look"});
    // A span of 8 allows up to nine values, which keeps wide whole-number ranges from flooding the
    // list.
    return p.kind == ParamKind::Number && p.step == 1.0f && p.end - p.start <= 8.0f &&
           endsWithAny(p.id, {"_type", "_model", "_quality"});
}

int variantCount(const ParamSpec& p)
{
    // Both ends count, so a range from 1 to 4 has four values.
    return p.kind == ParamKind::Choice ? (int)p.choices.size() : (int)(p.end - p.start) + 1;
}

std::string valueName(const ParamSpec& p, int index)
{
    return p.kind == ParamKind::Choice ? p.choices[(size_t)index] : std::to_string((int)p.start + index);
}

std::string sanitise(const std::string& text)
{
    std::string out;
    // The cast is needed because isalnum is undefined for negative char values. A choice "4 ms"
    // becomes "4_ms".
    for (char c : text)
        out += std::isalnum((unsigned char)c) ? c : '_';
    return out;
}

std::vector<ModuleCase> buildCases()
{
    std::vector<ModuleCase> cases;
    const auto& table = engineParameterTable();
    for (int m = 0; m < numModules; ++m)
    {
        const std::string prefix = modulePrefixes[m];
        const std::string on = prefix + "_on";
        cases.push_back({prefix, {{on, 1.0f}}, m});
        for (const auto& p : table)
            if (p.id.rfind(prefix + "_", 0) == 0 && isVariant(p))
                for (int c = 0; c < variantCount(p); ++c)
                {
                    const float value = p.kind == ParamKind::Choice ? (float)c : p.start + (float)c;
                    // The module's first case already covers the default value.
                    if (value != p.defaultValue)
                        cases.push_back(
                            {sanitise(p.id + "_" + valueName(p, c)), {{on, 1.0f}, {p.id, value}}, m});
                }
    }
    ModuleCase all{"all_modules", {}, -1};
    for (int m = 0; m < numModules; ++m)
        all.settings.push_back({std::string(modulePrefixes[m]) + "_on", 1.0f});
    cases.push_back(all);
    return cases;
}
} // namespace

const std::vector<ModuleCase>& moduleCases()
{
    // The static is built once, even with several threads calling, and the returned reference
    // stays valid until the program ends.
    static const std::vector<ModuleCase> cases = buildCases();
    return cases;
}
