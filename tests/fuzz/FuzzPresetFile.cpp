// The preset file readers: the bytes of a preset file, read by the strict reader the product's
// constructor uses for the user's default preset and by the editor's lenient reader of the preset
// list. Whatever either accepts must be a preset the product can apply.

#include "../../editor/VerarudOvovor.h"
#include "../../product/BrizzPreset.h"
#include "FuzzCommon.h"

#include <cmath>

namespace
{
void checkPreset(const BrizzPreset& preset, const char* reader)
{
    const auto within = [](float v, float lo, float hi) { return std::isfinite(v) && lo <= v && v <= hi; };
    if (preset.flavor < 0 || preset.flavor > 3 || preset.os < 0 || preset.os > 2 ||
        !within(preset.lever, 0, 1) || !within(preset.input, -12, 12) || !within(preset.output, -12, 12) ||
        !within(preset.mix, 0, 1))
        fuzz::fail(reader, "accepted a preset out of range");
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::setUp([] { defaultPresetFile().getParentDirectory().createDirectory(); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto file = defaultPresetFile();
    fuzz::writeFile(file, data, size);

    BrizzPreset preset;
    if (loadDefaultPreset(preset)) checkPreset(preset, "strict preset reader");
    if (readPresetLeniently(file, preset)) checkPreset(preset, "lenient preset reader");
    return 0;
}
