// Writes the product's stored output render from the code as it is. Run it only when the output is
// meant to change: `cmake --build build --target write_product_fixture`.
//
// Usage: WriteProductFixture <file>

#include "../support/ProductRenders.h"

#include <cstdio>
#include <fstream>

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        std::fprintf(stderr, "usage: %s <file>\n", argv[0]);
        return 2;
    }
    std::vector<float> all;
    {
        juce::ScopedJuceInitialiser_GUI juce;
        all = product_renders::fixture::renderAll();
    }
    std::ofstream file(argv[1], std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(all.data()), (std::streamsize)(all.size() * sizeof(float)));
    if (!file.good())
    {
        std::fprintf(stderr, "could not write %s\n", argv[1]);
        return 1;
    }
    std::printf("wrote %zu values to %s\n", all.size(), argv[1]);
    return 0;
}
