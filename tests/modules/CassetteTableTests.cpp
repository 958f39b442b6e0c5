/*
 * Guards the stored tape responses, a table of dB values by tape type, quality, age step and
 * frequency point. Every lookup by choice goes through one helper that asks cassetteResponseIndex
 * for the row, so a wrong row order fails here as well as a wrong value. Some tests pin single
 * rows and the frequency axis exactly or closely; the others check relations that must hold across
 * the table, such as more loss with age and less with better stock.
 */
#include "../../modules/CassetteTables.h"
#include "../../modules/FirDesign.h"

#include <gtest/gtest.h>

#include <cmath>

namespace BRIZZER_TEST_FILE
{
namespace
{
// The values are the quality index of the table, ordered from worst to best. The tests rely on
// that order when they take quality - 1 as the next cheaper stock.
enum Quality
{
    cheap,
    value,
    standard,
    master
};
// Tape types count from 1; in the module type 0 means no colour, so it has no place in these
// loops.
constexpr int typeI = 1, typeII = 2, typeIV = 3;
// Points on the frequency axis at which the telling rows are written out. Up to 112 they are 16
// apart, about a factor of 2.39 in frequency: 114, 272, 650 Hz.
constexpr int knots[10] = {0, 16, 32, 48, 64, 80, 96, 112, 120, 127};
constexpr int at8k8 = 112;

// Gives dB, not a linear gain. Age is a whole step from 0 to 10, and nothing is checked or
// interpolated here.
float response(int type, int quality, int age, int point)
{
    return cassetteTapeResponses[cassetteResponseIndex(type, quality, age)][point];
}
} // namespace

TEST(CassetteTable, TellingRowsAreStoredExactly)
{
    struct Row
    {
        int type, quality, age;
        float values[10];
    };
    const Row rows[] = {
        {typeI, cheap, 0, {0, -0.01f, -0.03f, -0.18f, -1.03f, -5.69f, -14.53f, -28.57f, -24.13f, -34.73f}},
        {typeI, master, 0, {0, 0, 0, -0.01f, -0.05f, -0.46f, -2.58f, -6.3f, -6.31f, -24.93f}},
        {typeI, master, 10, {0, 0, -0.01f, -0.05f, -0.27f, -1.62f, -7.93f, -23.44f, -34.68f, -79.64f}},
        {typeII, master, 0, {0, 0, 0.02f, 0.08f, 0.4f, 1.19f, 1.74f, 2.62f, 3.57f, -18.2f}},
        {typeIV, master, 0, {0, 0.01f, 0.04f, 0.23f, 1.06f, 2.45f, 3.03f, 2.93f, 0.93f, -9.61f}},
        {typeIV, cheap, 10, {-2.5f, -2.5f, -2.47f, -2.35f, -1.76f, -0.32f, 0.19f, -2.07f, -8.14f, -52.98f}},
    };
    // Compared without tolerance: the literals must round to the same floats as the stored ones,
    // so the values here carry the table's own digits.
    for (const auto& row : rows)
        for (int k = 0; k < 10; ++k)
            EXPECT_EQ(response(row.type, row.quality, row.age, knots[k]), row.values[k])
                << "type " << row.type << " quality " << row.quality << " age " << row.age << " point "
                << knots[k];

    // The telling points sit where the table model puts them on the axis.
    const float hz[10] = {20, 48, 114, 272, 650, 1550, 3700, 8800, 13700, 20000};
    // The ratio makes the tolerance 2 % at each point, at 20 Hz as at 20 kHz.
    for (int k = 0; k < 10; ++k)
        EXPECT_NEAR(cassetteFrequencyAxis[knots[k]] / hz[k], 1.0f, 0.02f) << knots[k];
}

TEST(CassetteTable, FlatAt20HzExceptCheapTypeIV)
{
    for (int type = typeI; type <= typeIV; ++type)
        for (int quality = cheap; quality <= master; ++quality)
            for (int age = 0; age <= 10; ++age)
                EXPECT_EQ(response(type, quality, age, 0), type == typeIV && quality == cheap ? -2.5f : 0.0f)
                    << type << " " << quality << " " << age;
}

TEST(CassetteTable, TrebleLossGrowsWithAge)
{
    // Age loss at 8.8 kHz over the ten steps, by type: about 17, 6 and 4 dB.
    const float lossAt8k8[4] = {0, 17, 6, 4};
    for (int type = typeI; type <= typeIV; ++type)
        for (int quality = cheap; quality <= master; ++quality)
        {
            for (int age = 1; age <= 10; ++age)
                for (int point = 0; point < cassetteNumPoints; ++point)
                {
                    // Comparing neighbouring steps is enough: if each step is no louder than the
                    // one before, the order holds from step 0 to 10.
                    const float older = response(type, quality, age, point);
                    const float younger = response(type, quality, age - 1, point);
                    // Never a gain with age; a real loss in the treble (from about 3.7 kHz).
                    if (point >= 96)
                        ASSERT_LT(older, younger) << type << " " << quality << " " << age << " " << point;
                    else
                        ASSERT_LE(older, younger) << type << " " << quality << " " << age << " " << point;
                }
            const float loss = response(type, quality, 0, at8k8) - response(type, quality, 10, at8k8);
            EXPECT_NEAR(loss, lossAt8k8[type], 0.5f) << type << " " << quality;
        }
}

TEST(CassetteTable, TypeIHasTheLargestTrebleLossGrowingTowardsCheap)
{
    for (int age = 0; age <= 10; ++age)
        for (int point = 96; point < cassetteNumPoints; ++point)
        {
            for (int quality = cheap; quality <= master; ++quality)
                for (int other : {typeII, typeIV})
                    EXPECT_LE(response(typeI, quality, age, point), response(other, quality, age, point))
                        << other << " " << quality << " " << age << " " << point;
            // Starts at value, so that quality - 1 is still a valid index. The comparison is
            // strict: two qualities with equal loss would fail.
            for (int quality = value; quality <= master; ++quality)
                EXPECT_LT(response(typeI, quality - 1, age, point), response(typeI, quality, age, point))
                    << quality << " " << age << " " << point;
        }
}

TEST(CassetteTable, GoodTypeIIAndIVStockLiftsTheUpperMids)
{
    // New stock of std and master quality: 1 to 3 dB up between about 1.5 and 9 kHz.
    for (int type : {typeII, typeIV})
        for (int quality : {standard, master})
            for (int point = 0; point < cassetteNumPoints; ++point)
            {
                const float hz = cassetteFrequencyAxis[point];
                // The band is chosen by frequency and not by index, so it follows the axis.
                if (hz < 1500.0f || hz > 9000.0f) continue;
                const float db = response(type, quality, 0, point);
                EXPECT_GE(db, 1.0f) << type << " " << quality << " " << hz;
                // The extra 0.05 leaves room for rows such as type IV master, which reaches 3.03
                // dB at 3.7 kHz.
                EXPECT_LE(db, 3.05f) << type << " " << quality << " " << hz;
            }
    // Cheap type I has no such lift.
    EXPECT_LT(response(typeI, cheap, 0, 96), 0.0f);
}

TEST(CassetteTable, EveryValueIsFiniteAndWithinTheDesignRange)
{
    for (int r = 0; r < cassetteNumResponses; ++r)
        for (int point = 0; point < cassetteNumPoints; ++point)
        {
            // Goes through the rows directly, so the check does not depend on
            // cassetteResponseIndex.
            const float db = cassetteTapeResponses[r][point];
            ASSERT_TRUE(std::isfinite(db)) << r << " " << point;
            ASSERT_GE(db, -100.0f) << r << " " << point;
            ASSERT_LE(db, 6.0f) << r << " " << point;
        }
}

} // namespace BRIZZER_TEST_FILE
