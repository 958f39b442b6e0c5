// Writes the drive module's constant tables (modules/DriveTables.h) as a C++ source file.
//
// Usage: DriveTableGenerator <output.cpp>
//
// Only a few values of each table are fixed (the "anchor" values below, marked where they are
// fixed points of the sound); the rest comes from the models here:
//
// Zener THD curve family (29 x 1025 floats). Each curve is a shape-preserving piecewise cubic
// (Fritsch-Carlson monotone Hermite) through anchor points, taken over w = asinh(u/0.2) of the
// normalised input u: nearly linear in u below 0.1, so small signals see a straight line, and
// logarithmic towards the ends, where the curve changes slowly. The anchors lie at the inputs
// -48, -10, -2, -1, -0.5, -0.1, 0, 0.1, 0.5, 1, 2, 10 and 48; their outputs are given for the
// calibrations -2, 0 and 5 and follow the quadratic through those three for every other
// calibration. A piecewise monotone cubic has its turning points exactly at anchors, so the
// fold-back of the device (output falling again beyond its peak, rising again near the ends)
// happens where the anchors put it, with no overshoot in between.
//
// Decap E grid (6401 doubles): x(j) = s0 j exp(a j + b j^m) for j = |k - 3200|/3200, odd about
// entry 3200. s0 fixes the first step (about 1.085e-4); a, b and m are solved so that the curve
// passes through entries 4800, 6000 and 6400. Every step is larger than the one before it.
//
// Decap E curve family (4 x 6401 doubles): the same monotone cubic over asinh(x/0.2) through
// anchor points, one anchor set per amount row.
//
// Decap E impulse response (13230 doubles): taps 0 to 7 as measured; from tap 8 the ringing of
// taps 3 to 7 continues as an alternating geometric decay (ratio tap7/tap6), plus a slow negative
// sag exp(-(n - 8)/1500) under a raised-cosine fade that reaches 0 at the last tap. The sag's
// depth is solved so that the taps sum to -0.0083 (a transformer-like response with almost no
// DC gain).
//
// Decap E tone rows (10 x 2048 doubles): first-order shelves h[0] = g, h[n] = (D - g)(1 - p)
// p^(n-1)/(1 - p^2047) for n >= 1, so that the taps sum to the DC gain D exactly and the first
// tap is the treble gain g. Tone 0.5 is a unit impulse. The first set has its corner at 400 Hz,
// the second (unused by the model) at 1200 Hz, both at 44.1 kHz spacing.
//
// Values that are fixed points are pinned after the model has been evaluated, so they hold to
// the last bit; where a fixed point lies between table entries, the nearer entry is adjusted so
// that linear interpolation (as the kernels read the tables) passes through it. The generator
// refuses to write a table whose stated shape does not hold.

#include "MonotoneCubic.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace
{
constexpr double pi = 3.14159265358979323846;

// Adjusts the entry of `table` nearer to position p so that linear interpolation at p gives v.
template <typename T> void pinBetweenEntries(T* table, double p, double v)
{
    const int i = (int)std::floor(p);
    const double f = p - i;
    if (f == 0.0)
        table[i] = (T)v;
    else if (f < 0.5)
        table[i] = (T)((v - table[i + 1] * f) / (1.0 - f));
    else
        table[i + 1] = (T)((v - table[i] * (1.0 - f)) / f);
}

// The domain the curves are interpolated over.
double shapingDomain(double input)
{
    return std::asinh(input / 0.2);
}

bool failed = false;
void require(bool condition, const char* what)
{
    if (!condition)
    {
        std::fprintf(stderr, "DriveTableGenerator: %s\n", what);
        failed = true;
    }
}

// --- Zener THD -------------------------------------------------------------------------------

constexpr int zenerRows = 29, zenerPoints = 1025;

struct ZenerAnchor
{
    double input;
    double atCalMinus2, atCal0, atCal5;
};

// Anchors at the calibrations -2, 0 and 5 (rows 0, 8 and 28). Fixed points of the device:
// row 8 at -48, -2, -0.5, -0.1, 0.1, 0.5, 1, 10, 48; row 28 at -2, -0.5, 0.5, 1, 2, 48; row 0
// at 0.5 and 2. The others shape the fold-back around them.
const ZenerAnchor zenerAnchors[] = {{-48.0, -0.5700, -0.643, -0.8350},
                                    {-10.0, -0.6800, -0.7420, -1.0100},
                                    {-2.0, -0.8905, -0.9934, -1.1808},
                                    {-1.0, -0.8870, -0.9650, -0.7655},
                                    {-0.5, -0.7810, -0.85, -0.343},
                                    {-0.1, -0.1590, -0.1459, -0.0688},
                                    {0.0, 0.0, 0.0, 0.0},
                                    {0.1, 0.1598, 0.1462, 0.0690},
                                    {0.5, 0.7948, 0.8653, 0.343},
                                    {1.0, 0.9012, 1.0109, 0.7691},
                                    {2.0, 0.8764, 0.8250, 1.2497},
                                    {10.0, 0.3120, 0.3379, 1.0420},
                                    {48.0, 0.4010, 0.448, 0.9215}};

struct FixedPoint
{
    int row;
    double input, output;
};

const FixedPoint zenerFixed[] = {
    {8, -48.0, -0.643}, {8, -2.0, -0.9934}, {8, -0.5, -0.85},  {8, -0.1, -0.1459}, {8, 0.1, 0.1462},
    {8, 0.5, 0.8653},   {8, 1.0, 1.0109},   {8, 10.0, 0.3379}, {8, 48.0, 0.448},   {28, -2.0, -1.1808},
    {28, -0.5, -0.343}, {28, 0.5, 0.343},   {28, 1.0, 0.7691}, {28, 2.0, 1.2497},  {28, 48.0, 0.9215},
    {0, 0.5, 0.7948},   {0, 2.0, 0.8764}};

double zenerPosition(double input)
{
    return 512.0 * (1.0 + std::asinh(100.0 * input) / std::asinh(4800.0));
}

std::vector<std::vector<float>> makeZener()
{
    std::vector<std::vector<float>> rows(zenerRows, std::vector<float>(zenerPoints));
    for (int r = 0; r < zenerRows; ++r)
    {
        const double c = r / 4.0 - 2.0;
        // Quadratic through the calibrations -2, 0 and 5.
        const double l0 = c * (c - 5.0) / 14.0, l1 = -(c + 2.0) * (c - 5.0) / 10.0, l2 = (c + 2.0) * c / 35.0;
        std::vector<double> xs, ys;
        for (const auto& a : zenerAnchors)
        {
            xs.push_back(shapingDomain(a.input));
            ys.push_back(a.input == 0.0 ? 0.0 : l0 * a.atCalMinus2 + l1 * a.atCal0 + l2 * a.atCal5);
        }
        const MonotoneCubic curve(xs, ys);
        for (int k = 0; k < zenerPoints; ++k)
        {
            const double input = std::sinh((2.0 * k / 1024.0 - 1.0) * std::asinh(4800.0)) / 100.0;
            rows[r][k] = (float)curve(shapingDomain(std::clamp(input, -48.0, 48.0)));
        }
        rows[r][512] = 0.0f;
    }
    for (const auto& f : zenerFixed)
        pinBetweenEntries(rows[f.row].data(), zenerPosition(f.input), f.output);

    for (const auto& row : rows)
        require(row[512] == 0.0f, "a Zener curve misses zero");
    // Asymmetric and folding back.
    require(rows[8][zenerPoints - 1] < rows[8][(int)zenerPosition(1.0)], "Zener row 8 does not fold back");
    require(std::abs(rows[8][0] + rows[8][zenerPoints - 1]) > 0.05, "Zener row 8 is symmetric");
    return rows;
}

// --- Decap E grid ------------------------------------------------------------------------------

constexpr int gridPoints = 6401, gridCentre = 3200;
constexpr double gridAt4800 = 0.804117485581163, gridAt6000 = 10.878910245861054,
                 gridEnd = 112.21775047080042;
constexpr double gridSlope = 1.085e-4 * gridCentre; // s0: the first step, per unit of j

struct GridModel
{
    double a = 0.0, b = 0.0, m = 0.0;

    double operator()(double j) const { return gridSlope * j * std::exp(a * j + b * std::pow(j, m)); }

    // a and b for an exponent m, from the points j = 0.5 and j = 1; returns the miss at j = 0.875.
    double fit(double exponent)
    {
        m = exponent;
        const double p1 = std::log(gridAt4800 / (gridSlope * 0.5));
        const double p3 = std::log(gridEnd / gridSlope);
        const double h = std::pow(0.5, m);
        const double det = 0.5 - h;
        a = (p1 - h * p3) / det;
        b = (0.5 * p3 - p1) / det;
        return a * 0.875 + b * std::pow(0.875, m) - std::log(gridAt6000 / (gridSlope * 0.875));
    }

    GridModel()
    {
        double lo = 2.0, hi = 20.0;
        for (int i = 0; i < 200; ++i)
        {
            const double mid = 0.5 * (lo + hi);
            (fit(mid) > 0.0 ? lo : hi) = mid;
        }
        fit(0.5 * (lo + hi));
    }
};

std::vector<double> makeGrid(const GridModel& model)
{
    std::vector<double> grid(gridPoints);
    grid[gridCentre] = 0.0;
    for (int i = 1; i <= gridCentre; ++i)
    {
        const double v = model((double)i / gridCentre);
        grid[gridCentre + i] = v;
        grid[gridCentre - i] = -v;
    }
    require(std::abs(grid[4800] / gridAt4800 - 1.0) < 1e-12 &&
                std::abs(grid[6000] / gridAt6000 - 1.0) < 1e-12 &&
                std::abs(grid[6400] / gridEnd - 1.0) < 1e-12,
            "the grid model misses its fixed points");
    grid[4800] = gridAt4800;
    grid[1600] = -gridAt4800;
    grid[6000] = gridAt6000;
    grid[400] = -gridAt6000;
    grid[6400] = gridEnd;
    grid[0] = -gridEnd;
    for (int i = 0; i + 1 < gridPoints; ++i)
        require(grid[i + 1] > grid[i], "the grid is not strictly increasing");
    for (int i = gridCentre + 1; i + 1 < gridPoints; ++i)
        require(grid[i + 1] - grid[i] > grid[i] - grid[i - 1], "the grid is not densest at its centre");
    return grid;
}

// --- Decap E curves ----------------------------------------------------------------------------

// Anchors per amount row at the inputs below. Fixed points: row 0.25 at -112.2 (the end), -1,
// -0.1, 0.1, 1 and 20; row 0.5 at -1, 0.1, 1, 5 and 20. Rows 0.75 and 1 continue the trend of
// the first two (lower gain near zero, lower ceiling, earlier fold-back).
const double decapAnchorInputs[] = {-gridEnd, -20.0, -5.0, -1.0, -0.1, 0.0, 0.1, 1.0, 5.0, 20.0, gridEnd};
const double decapAnchorOutputs[4][11] = {
    {-0.3893, -0.4610, -0.5540, -0.5976, -0.1417, 0.0, 0.1342, 0.468, 0.5790, 0.6119, 0.6230},
    {-0.3050, -0.4010, -0.4460, -0.4228, -0.1010, 0.0, 0.0956, 0.3314, 0.4083, 0.3873, 0.3420},
    {-0.2350, -0.3100, -0.3350, -0.3050, -0.0720, 0.0, 0.0690, 0.2450, 0.2950, 0.2700, 0.2200},
    {-0.1700, -0.2300, -0.2480, -0.2250, -0.0520, 0.0, 0.0500, 0.1800, 0.2150, 0.1950, 0.1550}};

const FixedPoint decapFixed[] = {{0, -1.0, -0.5976}, {0, -0.1, -0.1417}, {0, 0.1, 0.1342}, {0, 1.0, 0.468},
                                 {0, 20.0, 0.6119},  {1, -1.0, -0.4228}, {1, 0.1, 0.0956}, {1, 1.0, 0.3314},
                                 {1, 5.0, 0.4083},   {1, 20.0, 0.3873}};

// The fractional index of x on the stored grid, as the model's lookup finds it.
double gridIndex(const std::vector<double>& grid, double x)
{
    int lo = 0, hi = gridPoints - 1;
    while (hi - lo > 1)
    {
        const int mid = (lo + hi) / 2;
        (x >= grid[mid] ? lo : hi) = mid;
    }
    return lo + (x - grid[lo]) / (grid[hi] - grid[lo]);
}

std::vector<std::vector<double>> makeDecapCurves(const std::vector<double>& grid)
{
    std::vector<std::vector<double>> rows(4, std::vector<double>(gridPoints));
    for (int r = 0; r < 4; ++r)
    {
        std::vector<double> xs, ys;
        for (int a = 0; a < 11; ++a)
        {
            xs.push_back(shapingDomain(decapAnchorInputs[a]));
            ys.push_back(decapAnchorOutputs[r][a]);
        }
        const MonotoneCubic curve(xs, ys);
        for (int k = 0; k < gridPoints; ++k)
            rows[r][k] = curve(shapingDomain(std::clamp(grid[k], -gridEnd, gridEnd)));
        rows[r][gridCentre] = 0.0;
        rows[r][0] = decapAnchorOutputs[r][0];
        rows[r][gridPoints - 1] = decapAnchorOutputs[r][10];
    }
    for (const auto& f : decapFixed)
        pinBetweenEntries(rows[f.row].data(), gridIndex(grid, f.input), f.output);

    for (const auto& row : rows)
    {
        require(row[gridCentre] == 0.0, "a Decap E curve misses zero");
        for (int k = 1; k < gridCentre; ++k)
            require(row[gridCentre + k] > 0.0 && row[gridCentre - k] < 0.0,
                    "a Decap E curve is not odd-like");
        // Rising through zero, and not a mirror image.
        require(row[gridCentre + 1] > 0.0 && std::abs(row[0] + row[gridPoints - 1]) > 0.01,
                "a Decap E curve is symmetric");
    }
    return rows;
}

// --- Decap E impulse response ------------------------------------------------------------------

constexpr int impulseLength = 13230;
const double impulseHead[8] = {-0.0315037681, 0.1598706635,  1.240743432,  -0.5596092186,
                               0.2739574935,  -0.1632284729, 0.1049141783, -0.06027082378};
constexpr double impulseSum = -0.0083;
constexpr double sagTaps = 1500.0;

std::vector<double> makeImpulse()
{
    std::vector<double> h(impulseLength, 0.0), sag(impulseLength, 0.0);
    const double ratio = impulseHead[7] / impulseHead[6];
    const int last = impulseLength - 1;
    for (int n = 0; n < 8; ++n)
        h[n] = impulseHead[n];
    double ring = impulseHead[7];
    for (int n = 8; n < last; ++n)
    {
        ring *= ratio;
        h[n] = ring;
        sag[n] = -std::exp(-(n - 8) / sagTaps) * 0.5 * (1.0 + std::cos(pi * (n - 8) / (last - 8)));
    }
    double fixedSum = 0.0, sagSum = 0.0;
    for (int n = 0; n < impulseLength; ++n)
    {
        fixedSum += h[n];
        sagSum += sag[n];
    }
    const double depth = (impulseSum - fixedSum) / sagSum;
    for (int n = 8; n < last; ++n)
        h[n] += depth * sag[n];
    h[last] = 0.0;

    double sum = 0.0, energy = 0.0;
    for (double v : h)
    {
        sum += v;
        energy += v * v;
    }
    require(std::abs(sum - impulseSum) < 1e-9, "the impulse response misses its sum");
    require(std::abs(energy - 2.0) < 0.01, "the impulse response misses its energy");
    for (int n = 0; n < impulseLength; ++n)
        require(n == 2 || std::abs(h[n]) < h[2], "the impulse response peaks elsewhere");
    return h;
}

// --- Decap E tone rows -------------------------------------------------------------------------

constexpr int toneTaps = 2048;

struct ToneShelf
{
    double firstTap, dcGain;
};

// Tones 0, 0.25, 0.5, 0.75 and 1. The first taps of 0.75 and 1 and all DC gains are fixed
// points; below 0.5 the treble falls about as much as the bass rises.
const ToneShelf toneShelves[5] = {{0.55, 1.725}, {0.78, 1.311}, {1.0, 1.0}, {1.254, 0.338}, {1.611, 0.120}};

std::vector<double> makeToneRow(const ToneShelf& shelf, double cornerHz)
{
    std::vector<double> h(toneTaps, 0.0);
    h[0] = shelf.firstTap;
    if (shelf.dcGain != shelf.firstTap)
    {
        const double p = std::exp(-2.0 * pi * cornerHz / 44100.0);
        const double norm = (shelf.dcGain - shelf.firstTap) * (1.0 - p) / (1.0 - std::pow(p, toneTaps - 1));
        double w = 1.0;
        for (int n = 1; n < toneTaps; ++n)
        {
            h[n] = norm * w;
            w *= p;
        }
    }
    double sum = 0.0;
    for (double v : h)
        sum += v;
    require(std::abs(sum - shelf.dcGain) < 1e-12, "a tone row misses its DC gain");
    return h;
}

// --- output ------------------------------------------------------------------------------------

void writeArray(FILE* out, const double* values, int count)
{
    for (int i = 0; i < count; ++i)
        std::fprintf(out, "%.17g,%s", values[i], (i % 6 == 5 || i + 1 == count) ? "\n" : " ");
}

void writeArray(FILE* out, const float* values, int count)
{
    for (int i = 0; i < count; ++i)
        std::fprintf(out, "%.9g,%s", (double)values[i], (i % 8 == 7 || i + 1 == count) ? "\n" : " ");
}
// One table: a single row is written flat, several as nested braces.
template <typename T>
void writeTable(FILE* out, const char* declaration, const std::vector<std::vector<T>>& rows)
{
    std::fprintf(out, "%s = {\n", declaration);
    for (const auto& row : rows)
    {
        if (rows.size() > 1) std::fprintf(out, "{\n");
        writeArray(out, row.data(), (int)row.size());
        if (rows.size() > 1) std::fprintf(out, "},\n");
    }
    std::fprintf(out, "};\n\n");
}
} // namespace

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        std::fprintf(stderr, "usage: DriveTableGenerator <output.cpp>\n");
        return 2;
    }

    const auto zener = makeZener();
    const GridModel gridModel;
    const auto grid = makeGrid(gridModel);
    const auto curves = makeDecapCurves(grid);
    const auto impulse = makeImpulse();
    std::vector<std::vector<double>> tones;
    for (double corner : {400.0, 1200.0})
        for (const auto& shelf : toneShelves)
            tones.push_back(makeToneRow(shelf, corner));
    if (failed) return 1;

    FILE* out = std::fopen(argv[1], "w");
    if (out == nullptr)
    {
        std::fprintf(stderr, "DriveTableGenerator: cannot write %s\n", argv[1]);
        return 1;
    }
    std::fprintf(
        out, "// Generated by tools/DriveTableGenerator.cpp; do not edit.\n#include \"DriveTables.h\"\n\n");
    writeTable(out, "const float zenerCurveFamily[zenerRows][zenerPoints]", zener);
    writeTable(out, "const double decapImpulse[decapImpulseLength]",
               std::vector<std::vector<double>>{impulse});
    writeTable(out, "const double decapCurveFamily[decapCurveRows][decapCurvePoints]", curves);
    writeTable(out, "const double decapGrid[decapCurvePoints]", std::vector<std::vector<double>>{grid});
    writeTable(out, "const double decapToneRows[decapToneRowCount][decapToneTaps]", tones);
    return std::fclose(out) == 0 ? 0 : 1;
}
