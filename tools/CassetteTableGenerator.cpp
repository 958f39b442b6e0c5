// Writes the cassette's 132 tape responses (3 tape types x 4 qualities x 11 age steps, 128 dB
// values each on the cassette frequency axis, type-major, then quality, then age) as a C++ table.
//
// usage: CassetteTableGenerator <output.cpp>
//
// The model. Six measured rows are known at ten axis points (the knots 0, 16, 32, 48, 64, 80,
// 96, 112, 120 and 127, about 20 Hz, 48 Hz, 114 Hz, 272 Hz, 650 Hz, 1.55 kHz, 3.7 kHz, 8.8 kHz,
// 13.7 kHz and 20 kHz). Every curve below is a shape-preserving monotone cubic (Fritsch-Carlson)
// through knot values in axis-index space, so it never overshoots its knots and passes exactly
// through them. A response is the sum, in dB, of
//
//   master(type)                         the type's master row at age 0 (measured, all three types)
//   + cheapness(quality) x penalty(type) what a lower quality loses against master
//   + sensitivity, cheap type IV only    that stock's own broadband level, at most -2.5 dB
//   + (step / 10) x ageLoss(type)        the wear of step 0 .. 10, linear in the step
//
// with cheapness 1, 0.4, 0.1 and 0 for cheap, value, std and master, and
//
//   ageLoss(I)  = the measured type I master row at age 10 less the one at age 0, 17.14 dB at
//                 8.8 kHz and growing with frequency;
//   ageLoss(II) = -6 x r^1.5 and ageLoss(IV) = -4 x r^1.5, r = ageLoss(I) / ageLoss(I) at 8.8 kHz:
//                 the better formulations lose 6 and 4 dB at 8.8 kHz, their wear concentrated
//                 higher up;
//   penalty(I)  = the measured type I cheap row less the master row, at age 0;
//   penalty(IV) = from the measured cheap type IV row at age 10: less its age loss and the master
//                 row it is the cheap stock's deficit; up to 2.5 dB of it is that stock's lower
//                 sensitivity, the excess is the penalty the better stocks keep a share of;
//   penalty(II) = no measured row: half the type I penalty, 16 axis points (1.25 octaves) higher,
//                 as a chrome stock holds its treble further up.
//
// The generator checks the telling rows (bit for bit) and the trends before it writes anything;
// a violation fails the build.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace
{
constexpr int numPoints = 128;
constexpr int numKnots = 10;
constexpr int knots[numKnots] = {0, 16, 32, 48, 64, 80, 96, 112, 120, 127};
constexpr int knot8k8 = 112; // axis point of about 8.8 kHz

enum Type
{
    typeI,
    typeII,
    typeIV
};
enum Quality
{
    cheap,
    value,
    standard,
    master
};

using Knots = std::array<double, numKnots>;
using Curve = std::array<double, numPoints>;

// The measured rows.
constexpr Knots typeICheap0 = {0, -0.01, -0.03, -0.18, -1.03, -5.69, -14.53, -28.57, -24.13, -34.73};
constexpr Knots typeIMaster0 = {0, 0, 0, -0.01, -0.05, -0.46, -2.58, -6.3, -6.31, -24.93};
constexpr Knots typeIMaster10 = {0, 0, -0.01, -0.05, -0.27, -1.62, -7.93, -23.44, -34.68, -79.64};
constexpr Knots typeIIMaster0 = {0, 0, 0.02, 0.08, 0.4, 1.19, 1.74, 2.62, 3.57, -18.2};
constexpr Knots typeIVMaster0 = {0, 0.01, 0.04, 0.23, 1.06, 2.45, 3.03, 2.93, 0.93, -9.61};
constexpr Knots typeIVCheap10 = {-2.5, -2.5, -2.47, -2.35, -1.76, -0.32, 0.19, -2.07, -8.14, -52.98};

struct TellingRow
{
    Type type;
    Quality quality;
    int age;
    const Knots* values;
};
constexpr TellingRow tellingRows[] = {
    {typeI, cheap, 0, &typeICheap0},     {typeI, master, 0, &typeIMaster0},
    {typeI, master, 10, &typeIMaster10}, {typeII, master, 0, &typeIIMaster0},
    {typeIV, master, 0, &typeIVMaster0}, {typeIV, cheap, 10, &typeIVCheap10},
};

constexpr double cheapness[4] = {1.0, 0.4, 0.1, 0.0};
constexpr double ageLossAt8k8[3] = {0.0, 6.0, 4.0}; // types II and IV; type I is measured
constexpr double ageLossExponent = 1.5;
constexpr double cheapIVSensitivity = -2.5;
constexpr double chromePenaltyScale = 0.5;
constexpr int chromePenaltyShift = 16;

int sign(double v)
{
    return (v > 0) - (v < 0);
}

// Fritsch-Carlson monotone cubic through (knots[k], y[k]), evaluated at every axis point.
Curve monotoneCubic(const Knots& y)
{
    double h[numKnots - 1], delta[numKnots - 1], d[numKnots];
    for (int k = 0; k < numKnots - 1; ++k)
    {
        h[k] = knots[k + 1] - knots[k];
        delta[k] = (y[k + 1] - y[k]) / h[k];
    }
    for (int k = 1; k < numKnots - 1; ++k)
    {
        if (sign(delta[k - 1]) * sign(delta[k]) <= 0)
            d[k] = 0.0;
        else
        {
            const double w1 = 2.0 * h[k] + h[k - 1], w2 = h[k] + 2.0 * h[k - 1];
            d[k] = (w1 + w2) / (w1 / delta[k - 1] + w2 / delta[k]);
        }
    }
    // Ends: the three-point estimate, kept shape-preserving.
    auto endSlope = [](double h0, double h1, double d0, double d1)
    {
        double s = ((2.0 * h0 + h1) * d0 - h0 * d1) / (h0 + h1);
        if (sign(s) != sign(d0))
            s = 0.0;
        else if (sign(d0) != sign(d1) && std::abs(s) > 3.0 * std::abs(d0))
            s = 3.0 * d0;
        return s;
    };
    d[0] = endSlope(h[0], h[1], delta[0], delta[1]);
    d[numKnots - 1] = endSlope(h[numKnots - 2], h[numKnots - 3], delta[numKnots - 2], delta[numKnots - 3]);

    Curve out{};
    for (int k = 0; k < numKnots - 1; ++k)
        for (int i = knots[k]; i <= knots[k + 1]; ++i)
        {
            if (i == knots[k])
            {
                out[(size_t)i] = y[k];
                continue;
            }
            if (i == knots[k + 1])
            {
                out[(size_t)i] = y[k + 1];
                continue;
            }
            const double t = (i - knots[k]) / h[k];
            const double t2 = t * t, t3 = t2 * t;
            out[(size_t)i] = (2 * t3 - 3 * t2 + 1) * y[k] + (t3 - 2 * t2 + t) * h[k] * d[k] +
                             (-2 * t3 + 3 * t2) * y[k + 1] + (t3 - t2) * h[k] * d[k + 1];
        }
    return out;
}

Knots difference(const Knots& a, const Knots& b)
{
    Knots out{};
    for (int k = 0; k < numKnots; ++k)
        out[(size_t)k] = a[(size_t)k] - b[(size_t)k];
    return out;
}

struct Model
{
    Curve masterRow[3];
    Curve ageLoss[3];
    Curve penalty[3];
    Curve sensitivity{}; // cheap type IV only

    Model()
    {
        masterRow[typeI] = monotoneCubic(typeIMaster0);
        masterRow[typeII] = monotoneCubic(typeIIMaster0);
        masterRow[typeIV] = monotoneCubic(typeIVMaster0);

        ageLoss[typeI] = monotoneCubic(difference(typeIMaster10, typeIMaster0));
        const double reference = ageLoss[typeI][knot8k8];
        for (int t : {typeII, typeIV})
            for (int i = 0; i < numPoints; ++i)
                ageLoss[t][(size_t)i] =
                    -ageLossAt8k8[t] * std::pow(ageLoss[typeI][(size_t)i] / reference, ageLossExponent);

        penalty[typeI] = monotoneCubic(difference(typeICheap0, typeIMaster0));

        const Curve cheapIV10 = monotoneCubic(typeIVCheap10);
        for (int i = 0; i < numPoints; ++i)
        {
            const double deficit =
                cheapIV10[(size_t)i] - ageLoss[typeIV][(size_t)i] - masterRow[typeIV][(size_t)i];
            sensitivity[(size_t)i] = std::max(deficit, cheapIVSensitivity);
            penalty[typeIV][(size_t)i] = deficit - sensitivity[(size_t)i];
        }

        for (int i = 0; i < numPoints; ++i)
            penalty[typeII][(size_t)i] =
                chromePenaltyScale * penalty[typeI][(size_t)std::max(i - chromePenaltyShift, 0)];
    }

    double at(int type, int quality, int age, int i) const
    {
        double v = masterRow[type][(size_t)i] + cheapness[quality] * penalty[type][(size_t)i];
        if (type == typeIV && quality == cheap) v += sensitivity[(size_t)i];
        return v + age / 10.0 * ageLoss[type][(size_t)i];
    }
};

int failures = 0;
void check(bool ok, const char* what, int type, int quality, int age, int i)
{
    if (!ok && failures++ < 20)
        std::fprintf(stderr, "CassetteTableGenerator: %s (type %d, quality %d, age %d, point %d)\n", what,
                     type, quality, age, i);
}

// The trends the responses must honour, on the float values as stored.
void checkTable(const std::vector<float>& table)
{
    auto v = [&](int type, int quality, int age, int i)
    { return (double)table[(size_t)((((type * 4) + quality) * 11 + age) * numPoints + i)]; };

    for (const auto& row : tellingRows)
        for (int k = 0; k < numKnots; ++k)
            check(v(row.type, row.quality, row.age, knots[k]) == (double)(float)(*row.values)[(size_t)k],
                  "telling value not reproduced", row.type, row.quality, row.age, knots[k]);

    for (int type = 0; type < 3; ++type)
        for (int quality = 0; quality < 4; ++quality)
        {
            const double at20 = type == typeIV && quality == cheap ? -2.5 : 0.0;
            for (int age = 0; age <= 10; ++age)
            {
                check(v(type, quality, age, 0) == (double)(float)at20, "level at 20 Hz", type, quality, age,
                      0);
                for (int i = 0; i < numPoints; ++i)
                {
                    check(std::isfinite(v(type, quality, age, i)), "not finite", type, quality, age, i);
                    if (age > 0)
                        check(v(type, quality, age, i) <= v(type, quality, age - 1, i),
                              "loss shrinks with age", type, quality, age, i);
                    // Treble: from about 3.7 kHz up.
                    if (age > 0 && i >= 96)
                        check(v(type, quality, age, i) < v(type, quality, age - 1, i),
                              "no treble loss with age", type, quality, age, i);
                    if (type == typeI && quality > cheap)
                        check(v(type, quality - 1, age, i) <= v(type, quality, age, i),
                              "type I quality order", type, quality, age, i);
                    if (type != typeI && i >= 96)
                        check(v(typeI, quality, age, i) <= v(type, quality, age, i),
                              "type I not the lossiest", type, quality, age, i);
                }
            }
            const double loss = v(type, quality, 0, knot8k8) - v(type, quality, 10, knot8k8);
            const double expected = type == typeI ? 17.0 : ageLossAt8k8[type];
            check(std::abs(loss - expected) < 0.5, "age loss at 8.8 kHz", type, quality, 10, knot8k8);

            // The lift of the good type II and IV stocks, between about 1.5 and 9 kHz.
            if (type != typeI && quality >= standard)
                for (int i = 80; i <= 112; ++i)
                    check(v(type, quality, 0, i) >= 1.0 && v(type, quality, 0, i) <= 3.05,
                          "lift of good stock", type, quality, 0, i);
        }
}
// Shortest text that reads back as the same float, as a float literal.
std::string floatLiteral(float value)
{
    char text[48];
    for (int digits = 1; digits <= 9; ++digits)
    {
        std::snprintf(text, sizeof text, "%.*g", digits, (double)value);
        if (std::strtof(text, nullptr) == value) break;
    }
    std::string literal(text);
    if (literal.find_first_of(".e") == std::string::npos) literal += ".0";
    return literal + "f";
}
} // namespace

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        std::fprintf(stderr, "usage: CassetteTableGenerator <output.cpp>\n");
        return 2;
    }

    const Model model;
    std::vector<float> table;
    table.reserve(132 * numPoints);
    for (int type = 0; type < 3; ++type)
        for (int quality = 0; quality < 4; ++quality)
            for (int age = 0; age <= 10; ++age)
                for (int i = 0; i < numPoints; ++i)
                    table.push_back((float)model.at(type, quality, age, i));

    checkTable(table);
    if (failures > 0)
    {
        std::fprintf(stderr, "CassetteTableGenerator: %d check(s) failed\n", failures);
        return 1;
    }

    std::FILE* out = std::fopen(argv[1], "w");
    if (out == nullptr)
    {
        std::fprintf(stderr, "CassetteTableGenerator: cannot write %s\n", argv[1]);
        return 1;
    }
    std::fprintf(out, "// Generated by tools/CassetteTableGenerator. Do not edit.\n\n"
                      "#include \"CassetteTables.h\"\n\n"
                      "const float cassetteTapeResponses[cassetteNumResponses][cassetteNumPoints] = {\n");
    for (int r = 0; r < 132; ++r)
    {
        std::fprintf(out, "    {");
        for (int i = 0; i < numPoints; ++i)
            std::fprintf(out, "%s%s", i == 0 ? "" : (i % 8 == 0 ? ",\n     " : ", "),
                         floatLiteral(table[(size_t)(r * numPoints + i)]).c_str());
        std::fprintf(out, "},\n");
    }
    std::fprintf(out, "};\n");
    const bool ok = std::fclose(out) == 0;
    return ok ? 0 : 1;
}
