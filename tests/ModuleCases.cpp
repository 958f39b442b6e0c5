#include "ModuleCases.h"

#include "../engine/ModuleIndex.h"
#include "../engine/ParameterTable.h"

#include <cctype>

namespace
{
bool isVariantChoice(const ParamSpec& p)
{
    for (const std::string suffix :
         {"_type", "_model", "_mode", "_src", "_tank", "_voice", "_ptype", "_look"})
        if (p.id.size() > suffix.size() &&
            p.id.compare(p.id.size() - suffix.size(), suffix.size(), suffix) == 0)
            return true;
    return false;
}

std::string sanitise(const std::string& text)
{
    std::string out;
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
            if (p.kind == ParamKind::Choice && p.id.rfind(prefix + "_", 0) == 0 && isVariantChoice(p))
                for (int c = 0; c < (int)p.choices.size(); ++c)
                    if (c != (int)p.defaultValue)
                        cases.push_back(
                            {sanitise(p.id + "_" + p.choices[(size_t)c]), {{on, 1.0f}, {p.id, (float)c}}, m});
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
    static const std::vector<ModuleCase> cases = buildCases();
    return cases;
}
