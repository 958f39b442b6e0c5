#pragma once

// The model behind the stored tone impulse responses of the echo buss and the vulf (44.1 kHz
// spacing), shared by their table generators.
//
// Both responses are a short direct part followed by a long, slow negative tail: a high-pass
// cut off by the length of the response, so the taps sum to a small DC gain instead of zero.
//
//   h[n] = head[n]                                            for n < head size (fixed values)
//   h[n] = a r^n + d (-rho)^(n - head + 1)                    for n >= head size
//          - c exp(-n / tau - (n / sigma)^2) fade(n)
//
// a r^n is a one-pole low-pass (a low-shelf boost below its corner); d (-rho)^k continues the
// ringing of the head; the third term is the tail. fade(n) is 1 up to the last fadeLength taps
// and then a raised cosine that would reach 0 a sixteenth of fadeLength after the last tap, so
// the last taps are a few millionths. c is solved so that the taps sum to dcGain exactly.
// The constants of each response were fitted once to its stated magnitude response; the
// generators check that response before they write a table.

#include <cmath>
#include <complex>
#include <cstdio>
#include <vector>

namespace tone_model
{
constexpr double pi = 3.14159265358979323846;
constexpr double storedRate = 44100.0;

struct ImpulseModel
{
    int length;
    std::vector<double> head;
    double dcGain;
    double a, r;       // one-pole shelf
    double d, rho;     // alternating continuation of the head's ringing (d = 0: none)
    double tau, sigma; // the tail's decay, in taps
    int fadeLength;
};

inline std::vector<double> buildImpulse(const ImpulseModel& m)
{
    const int headSize = (int)m.head.size();
    std::vector<double> shelf((size_t)m.length, 0.0), tail((size_t)m.length, 0.0);
    const int fadeStart = m.length - m.fadeLength;
    for (int n = headSize; n < m.length; ++n)
    {
        shelf[(size_t)n] = m.a * std::pow(m.r, n) + m.d * std::pow(-m.rho, n - headSize + 1);
        const double fade =
            n < fadeStart ? 1.0 : 0.5 * (1.0 + std::cos(pi * (n - fadeStart + 1) / (m.fadeLength * 1.0625)));
        tail[(size_t)n] = std::exp(-n / m.tau - (n / m.sigma) * (n / m.sigma)) * fade;
    }
    double fixedSum = 0.0, tailSum = 0.0;
    for (int n = 0; n < m.length; ++n)
    {
        fixedSum += n < headSize ? m.head[(size_t)n] : shelf[(size_t)n];
        tailSum += tail[(size_t)n];
    }
    const double c = (fixedSum - m.dcGain) / tailSum;
    std::vector<double> h((size_t)m.length);
    for (int n = 0; n < m.length; ++n)
        h[(size_t)n] = n < headSize ? m.head[(size_t)n] : shelf[(size_t)n] - c * tail[(size_t)n];
    return h;
}

// Magnitude in dB at f Hz of taps at 44.1 kHz spacing.
template <typename T> double magnitudeDb(const std::vector<T>& h, double f)
{
    std::complex<double> sum = 0.0;
    for (size_t n = 0; n < h.size(); ++n)
        sum += (double)h[n] * std::polar(1.0, -2.0 * pi * f * (double)n / storedRate);
    return 20.0 * std::log10(std::abs(sum));
}

struct ResponsePoint
{
    double hz, lowDb, highDb;
};

// --- checks and output ---------------------------------------------------------------------------

inline bool failed = false;
inline const char* generatorName = "generator";

inline void require(bool condition, const char* what)
{
    if (!condition)
    {
        std::fprintf(stderr, "%s: %s\n", generatorName, what);
        failed = true;
    }
}

template <typename T> void requireResponse(const std::vector<T>& h, const std::vector<ResponsePoint>& points)
{
    for (const auto& p : points)
    {
        const double db = magnitudeDb(h, p.hz);
        if (db < p.lowDb || db > p.highDb)
        {
            std::fprintf(stderr, "%s: %.6g dB at %g Hz, outside %g .. %g\n", generatorName, db, p.hz, p.lowDb,
                         p.highDb);
            failed = true;
        }
    }
}

inline std::vector<float> toFloat(const std::vector<double>& v)
{
    return std::vector<float>(v.begin(), v.end());
}

// One array (rows of columns when columns > 0) as an initialiser of the given declaration.
inline void writeFloats(FILE* out, const char* declaration, const std::vector<float>& values, int columns = 0)
{
    std::fprintf(out, "%s = {\n", declaration);
    const int perLine = columns > 0 ? columns : 8;
    for (size_t i = 0; i < values.size(); ++i)
    {
        const bool rowStart = columns > 0 && i % (size_t)columns == 0;
        const bool rowEnd = columns > 0 && (i + 1) % (size_t)columns == 0;
        std::fprintf(out, "%s%.9g%s%s", rowStart ? "{" : "", (double)values[i], rowEnd ? "}" : "",
                     ((i + 1) % (size_t)perLine == 0 || i + 1 == values.size()) ? ",\n" : ", ");
    }
    std::fprintf(out, "};\n\n");
}
} // namespace tone_model
