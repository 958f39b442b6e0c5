// Prints how far the product's output in blocks of 1024 and of odd lengths lies from its output in
// blocks of 512, from half a second after a change of setting with the macro amount gliding, for
// every setting: `cmake --build build --target block_size_table`.

#include "../support/ProductRenders.h"

#include <cstdio>

int main()
{
    using namespace product_renders;
    using namespace product_renders::blocks;
    juce::ScopedJuceInitialiser_GUI juce;
    const auto in = drums(48000 * 3);
    for (const auto& s : everySetting())
    {
        const auto a = render(s, in, 512, {512}, changeAt, true);
        const auto b = render(s, in, 1024, {1024}, changeAt, true);
        const auto c = render(s, in, 4096, oddBlocks(), changeAt, true);
        std::printf("%-22s 1024: %8.1f dB   odd: %8.1f dB\n", nameOf(s).c_str(),
                    differenceDb(a, b, settledFrom), differenceDb(a, c, settledFrom));
    }
    return 0;
}
