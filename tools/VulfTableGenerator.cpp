// Writes the vulf module's constant tables (modules/VulfTables.h) as a C++ source.
//
// Usage: VulfTableGenerator <output.cpp>
//
// Impulse response: 1008 taps at 44.1 kHz from the model in ToneImpulseModel.h. The six fixed
// taps are a gentle low-pass (-3.4 dB at 15 kHz); an alternating continuation of their ringing
// deepens the notch towards 20 kHz, a one-pole shelf (corner about 200 Hz) lifts 50 to 100 Hz by
// about 1.2 dB, and the tail turns the DC gain negative (-0.2364), which cuts below 30 Hz.
//
// Calibration table: 101 rows of 14 columns, row i for "vulf_comp" i/100. The five telling rows
// (0, 32, 50, 75, 100) are fixed; every column passes through them on a shape-preserving
// piecewise cubic (Fritsch-Carlson monotone Hermite) over the row number, so a column never
// overshoots between two telling rows and stays constant where two neighbours agree (rows 0 to
// 32 of the time and level columns). Two columns follow switch-like rules instead:
// - column 9 (fast threshold) is 1000000 (never) up to row 32; from row 33 it falls, as the
//   logarithm of the value on the same cubic through rows 50, 75 and 100 and a row 33 that
//   continues the log-linear fall of rows 50 to 75;
// - column 11 (pump depth) is 0 up to row 80 and rises from row 81 as the square of
//   (row - 80) / 20, reaching row 100's value.

#include "MonotoneCubic.h"
#include "ToneImpulseModel.h"

#include <algorithm>

using namespace tone_model;

namespace
{
constexpr int rows = 101, columns = 14;
constexpr int tellingRowNumbers[5] = {0, 32, 50, 75, 100};
constexpr float tellingRows[5][columns] = {
    {0.912344754f, 0.0297564752f, 0.754483402f, 3.13521457f, 0.962595999f, 1.62715888f, 0.0507000014f,
     0.420172364f, 0.3829f, 1000000.0f, 4.73600006f, 0.0f, 2.99699998f, 9.72500038f},
    {0.589990377f, 0.0490140691f, 0.811310947f, 7.00383997f, 0.962595999f, 1.62715888f, 0.0507000014f,
     0.420172364f, 0.3829f, 1000000.0f, 4.73600006f, 0.0f, 2.99699998f, 9.72500038f},
    {0.603499711f, 0.0933043882f, 0.816282988f, 13.1220045f, 0.965887725f, 1.88594878f, 0.981999993f,
     0.608676672f, 0.579699993f, 1.45200002f, 4.99900007f, 0.0f, 1.05199997e-05f, 1.41400003f},
    {0.313052207f, 0.198053464f, 0.823526978f, 25.0640545f, 0.971130311f, 2.13378978f, 1.03100002f,
     0.289770365f, 0.611599982f, 0.458700001f, 2.29099989f, 0.0f, 0.332500011f, 1.08500004f},
    {0.00532997819f, 0.272453219f, 0.83629f, 32.3059616f, 0.975358725f, 1.91691089f, 0.994224668f,
     0.743589044f, 1.80279517f, 0.326210439f, 0.230332762f, 0.0629791319f, 0.228107601f, 0.373879284f}};
constexpr int fastThresholdColumn = 9, pumpDepthColumn = 11;

std::vector<float> makeCalibration()
{
    std::vector<float> table((size_t)(rows * columns), 0.0f);
    auto at = [&](int row, int column) -> float& { return table[(size_t)(row * columns + column)]; };

    for (int c = 0; c < columns; ++c)
    {
        std::vector<double> xs, ys;
        for (int t = 0; t < 5; ++t)
        {
            xs.push_back(tellingRowNumbers[t]);
            ys.push_back(tellingRows[t][c]);
        }
        if (c == fastThresholdColumn)
        {
            const double fall = std::log(ys[2] / ys[3]) / (xs[3] - xs[2]);
            const MonotoneCubic logCurve(
                {33.0, xs[2], xs[3], xs[4]},
                {std::log(ys[2]) + fall * (xs[2] - 33.0), std::log(ys[2]), std::log(ys[3]), std::log(ys[4])});
            for (int row = 0; row < rows; ++row)
                at(row, c) = row <= 32 ? 1000000.0f : (float)std::exp(logCurve(row));
        }
        else if (c == pumpDepthColumn)
        {
            for (int row = 0; row < rows; ++row)
            {
                const double u = std::max(0.0, (row - 80) / 20.0);
                at(row, c) = (float)(ys[4] * u * u);
            }
        }
        else
        {
            const MonotoneCubic curve(xs, ys);
            for (int row = 0; row < rows; ++row)
                at(row, c) = (float)curve(row);
        }
        for (int t = 0; t < 5; ++t)
            at(tellingRowNumbers[t], c) = tellingRows[t][c];
    }

    for (int t = 0; t < 5; ++t)
        for (int c = 0; c < columns; ++c)
            require(at(tellingRowNumbers[t], c) == tellingRows[t][c], "a telling row moved");
    for (int row = 0; row < rows; ++row)
    {
        require(at(row, 0) >= 0.0f, "a negative parallel gain");
        for (int c = 1; c < columns; ++c)
            if (c != pumpDepthColumn) require(at(row, c) > 0.0f, "a scale, level or time is not positive");
        require(row <= 32 ? at(row, fastThresholdColumn) == 1000000.0f
                          : at(row, fastThresholdColumn) < at(row - 1, fastThresholdColumn),
                "the fast threshold does not switch on at row 33 and fall");
        require(row <= 80 ? at(row, pumpDepthColumn) == 0.0f
                          : at(row, pumpDepthColumn) > at(row - 1, pumpDepthColumn),
                "the pump does not start at row 81 and rise");
    }
    return table;
}

std::vector<float> makeImpulse()
{
    const ImpulseModel model{.length = 1008,
                             .head = {0.597987, 0.509605, -0.12171, -0.000632899, 0.0213347, -0.00963238},
                             .dcGain = -0.2364,
                             .a = 0.008367474958,
                             .r = 0.954265744,
                             .d = -0.01213240503,
                             .rho = 0.6508523611,
                             .tau = 844.1152955,
                             .sigma = 648.6763329,
                             .fadeLength = 200};
    const auto taps = buildCheckedImpulse(model);
    for (size_t n = 1; n < taps.size(); ++n)
        require(std::abs(taps[n]) < taps[0], "the first tap is not the largest");

    std::vector<ResponsePoint> response = {
        {20, -1.7, -1.3}, {1000, -0.1, 0.1}, {10000, -0.8, -0.6}, {15000, -3.5, -3.3}, {20000, -15.7, -15.3}};
    for (double hz = 50.0; hz <= 100.0; hz += 1.0)
        response.push_back({hz, 1.1, 1.3});
    requireResponse(taps, response);
    return taps;
}
} // namespace

int main(int argc, char** argv)
{
    generatorName = "VulfTableGenerator";
    const auto impulse = makeImpulse();
    const auto calibration = makeCalibration();
    if (failed) return 1;

    FILE* out = openTableSource(argc, argv, "VulfTables.h");
    if (out == nullptr) return 1;
    writeFloats(out, "const float vulfImpulseResponse[vulfImpulseLength]", impulse);
    writeFloats(out, "const float vulfCalibrationTable[vulfCalibrationRows][vulfCalibrationColumns]",
                calibration, columns);
    return std::fclose(out) == 0 ? 0 : 1;
}
