// The preset file readers: the bytes of the user's default preset file, read by the strict
// reader the product's constructor uses. What it accepts must be a preset the product can apply.

#include "../../product/BrizzPreset.h"
#include "FuzzCommon.h"

#include <cmath>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::setUp([] { defaultPresetFile().getParentDirectory().createDirectory(); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz::writeFile(defaultPresetFile(), data, size);

    BrizzPreset preset;
    if (loadDefaultPreset(preset))
    {
        const auto within = [](float v, float lo, float hi)
        { return std::isfinite(v) && lo <= v && v <= hi; };
        if (preset.flavor < 0 || preset.flavor > 3 || preset.os < 0 || preset.os > 2 ||
            !within(preset.lever, 0, 1) || !within(preset.input, -12, 12) ||
            !within(preset.output, -12, 12) || !within(preset.mix, 0, 1))
            fuzz::fail("preset", "accepted a preset out of range");
    }
    return 0;
}
