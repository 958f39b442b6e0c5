#pragma once

#include <string>
#include <vector>

// The module configurations every battery runs: each module switched on alone with its
// defaults, then once more for every other choice of its types, sources and modes, and finally
// every module on together. Derived from the parameter table, so a new choice is covered at once.
struct ModuleCase
{
    struct Setting
    {
        std::string id;
        float value; // real value; the index of a choice
    };

    std::string name; // letters, digits and underscores only
    std::vector<Setting> settings;
    int module = -1; // -1: every module on
};

const std::vector<ModuleCase>& moduleCases();
