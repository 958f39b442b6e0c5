// The spring's readers of the user's files: a tank response file's bytes (WAV, RF64 or AIFF) and
// the trims file's text. Whatever the tank reader accepts must be a response the spring can play:
// finite, within the ceiling, at a rate within the bounds. Trims must stay finite.

#include "../../engine/OutsideData.h"
#include "../../modules/SpringImpulse.h"
#include "FuzzCommon.h"

#include <cmath>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::setUp();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    juce::AudioBuffer<float> response;
    double rate = 0.0;
    if (readSpringResponse(data, size, response, rate))
    {
        if (!(rate >= springFileMinRate && rate <= springFileMaxRate))
            fuzz::fail("tank file", "accepted the rate " + juce::String(rate));
        const int n = response.getNumSamples();
        if (n < 1 || (double)n > springFileCeilingSeconds() * rate)
            fuzz::fail("tank file", "accepted " + juce::String(n) + " samples at " + juce::String(rate));
        for (int i = 0; i < n; ++i)
            if (!std::isfinite(response.getSample(0, i))) fuzz::fail("tank file", "a sample is not finite");
    }

    // The same bytes as a trims file.
    auto trims = defaultSpringTrims();
    parseSpringTrims(textFromBytes(data, size), trims);
    for (const auto& tank : trims)
        for (float v : tank)
            if (!std::isfinite(v)) fuzz::fail("trims file", "a trim is not finite");
    return 0;
}
