#include "../support/ProductRenders.h"

#include <gtest/gtest.h>

#include <vector>

// A host may play a session in one block size and bounce it in another: once settled, the product
// must sound the same whatever lengths its blocks have. tools/PrintBlockSizeTable.cpp prints the
// figures of the comparison.
namespace
{
using namespace product_renders;
using namespace product_renders::blocks;

// A change of flavour, Extra or oversampling fades through silence; half a second later the
// output is the same sample for sample whether the host sent blocks of 512 or odd lengths.
void expectSameAfterSwitch(const std::vector<Setting>& settings)
{
    const int total = settledFrom + 6000;
    const auto in = drums(total);
    for (const auto& s : settings)
    {
        const auto reference = render(s, in, 512, {512}, changeAt, false);
        const auto odd = render(s, in, 4096, oddBlocks(), changeAt, false);
        EXPECT_EQ(firstDifference(reference, odd, settledFrom), -1)
            << nameOf(s) << ": " << differenceDb(reference, odd, settledFrom) << " dB";
    }
}
} // namespace

// Every flavour and Extra, each with one of the oversampling modes.
TEST(ProductBlockSize, OddBlocksSoundLikeBlocksOf512AfterASwitch)
{
    std::vector<Setting> some;
    for (const auto& s : everySetting())
        if (s.os == (2 * s.flavour + (s.extra ? 1 : 0)) % 3) some.push_back(s);
    expectSameAfterSwitch(some);
}

TEST(ProductBlockSizeFull, OddBlocksSoundLikeBlocksOf512AfterASwitch)
{
    expectSameAfterSwitch(everySetting());
}

// With the macro amount gliding as well, the modules' coefficients follow the intensity once per
// block, so blocks of other lengths differ while it glides; afterwards no more than rounding.
TEST(ProductBlockSizeFull, BlockLengthsAgreeAfterAGlide)
{
    const int total = settledFrom + 48000;
    const auto in = drums(total);
    for (const auto& s : everySetting())
    {
        const auto reference = render(s, in, 512, {512}, changeAt, true);
        for (const auto& other :
             {render(s, in, 1024, {1024}, changeAt, true), render(s, in, 4096, oddBlocks(), changeAt, true)})
            EXPECT_LT(differenceDb(reference, other, settledFrom), -100.0) << nameOf(s);
    }
}
