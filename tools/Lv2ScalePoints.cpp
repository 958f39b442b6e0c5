// Rewrites the scale points of an LV2 bundle's dsp.ttl, as JUCE 7.0.5's wrapper writes it, to plain
// values.
//
// The wrapper declares each parameter with its plain range (lv2:minimum, lv2:maximum) and takes
// plain values from the host, but writes the scale points of choice and toggle parameters at
// normalised positions i / (n - 1). A host that offers the enumeration sends a scale point's value
// as a plain value, so it would select the wrong entry. The wrapper writes the points in order, one
// per step of a linear range, so point i of n lies at minimum + i (maximum - minimum) / (n - 1).
//
// usage: Lv2ScalePoints <dsp.ttl>   (rewrites the file in place; running it twice changes nothing)

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace
{
bool fail(const std::string& message)
{
    std::fprintf(stderr, "Lv2ScalePoints: %s\n", message.c_str());
    return false;
}

std::string trimmed(const std::string& s)
{
    const auto first = s.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    const auto last = s.find_last_not_of(" \t");
    return s.substr(first, last - first + 1);
}

// The number after "key" on a line such as "\tlv2:maximum 2\t ;"; false when the line is another.
bool numberAfter(const std::string& line, const std::string& key, double& value)
{
    const auto text = trimmed(line);
    if (text.rfind(key, 0) != 0) return false;
    const auto rest = text.substr(key.size());
    char* end = nullptr;
    value = std::strtod(rest.c_str(), &end);
    return end != rest.c_str() && std::isfinite(value);
}

std::string formatNumber(double value)
{
    if (value == std::round(value) && std::abs(value) < 1.0e15)
        return std::to_string((long long)std::llround(value));
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.9g", value);
    return buffer;
}

// One statement of the file: the lines between blank lines.
bool rewriteBlock(std::vector<std::string>& lines, size_t first, size_t last)
{
    double minimum = 0.0, maximum = 0.0;
    bool hasMinimum = false, hasMaximum = false, hasScalePoints = false;
    std::vector<size_t> valueLines;
    for (size_t i = first; i < last; ++i)
    {
        double v = 0.0;
        if (numberAfter(lines[i], "lv2:minimum", v))
        {
            minimum = v;
            hasMinimum = true;
        }
        else if (numberAfter(lines[i], "lv2:maximum", v))
        {
            maximum = v;
            hasMaximum = true;
        }
        else if (trimmed(lines[i]).rfind("lv2:scalePoint", 0) == 0)
            hasScalePoints = true;
        else if (trimmed(lines[i]).rfind("rdf:value", 0) == 0)
            valueLines.push_back(i);
    }
    if (!hasScalePoints) return true;

    const size_t n = valueLines.size();
    if (!hasMinimum || !hasMaximum || n < 2 || !(maximum > minimum))
        return fail("a parameter with scale points lacks a usable range or points: " + trimmed(lines[first]));

    for (size_t i = 0; i < n; ++i)
    {
        auto& line = lines[valueLines[i]];
        double written = 0.0;
        if (!numberAfter(line, "rdf:value", written))
            return fail("unreadable scale point value: " + trimmed(line));

        const double normalised = (double)i / (double)(n - 1);
        const double plain = minimum + normalised * (maximum - minimum);
        // Expect the wrapper's normalised position, or the plain value of an earlier run.
        if (std::abs(written - normalised) > 1.0e-5 &&
            std::abs(written - plain) > 1.0e-5 * (maximum - minimum))
            return fail("scale point " + std::to_string(i) + " of " + trimmed(lines[first]) + " lies at " +
                        formatNumber(written) + ", neither its normalised nor its plain position");

        const auto indent = line.substr(0, line.find_first_not_of(" \t"));
        line = indent + "rdf:value " + formatNumber(plain) + " ;";
    }
    return true;
}
} // namespace

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        std::fprintf(stderr, "usage: Lv2ScalePoints <dsp.ttl>\n");
        return 2;
    }

    std::ifstream in(argv[1], std::ios::binary);
    if (!in)
    {
        fail(std::string("cannot read ") + argv[1]);
        return 1;
    }
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    in.close();

    for (size_t first = 0; first < lines.size();)
    {
        size_t last = first;
        while (last < lines.size() && !trimmed(lines[last]).empty())
            ++last;
        if (!rewriteBlock(lines, first, last)) return 1;
        first = last + 1;
    }

    std::ostringstream text;
    for (const auto& line : lines)
        text << line << '\n';
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out << text.str();
    out.close();
    if (!out)
    {
        fail(std::string("cannot write ") + argv[1]);
        return 1;
    }
    return 0;
}
