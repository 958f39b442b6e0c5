#include "OutsideData.h"
#include "SketchProcessor.h"

#include "../platform/OutsideFile.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace
{
// Five decimals, point as separator whatever the locale, correctly rounded.
juce::String formatFiveDecimals(double value)
{
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::fixed, 5);
    return juce::String(buffer, (size_t)(result.ptr - buffer));
}

// Single precision, with numbers beyond its range as infinities rather than an undefined cast.
float toSinglePrecision(double value)
{
    if (value > (double)std::numeric_limits<float>::max()) return std::numeric_limits<float>::infinity();
    if (value < -(double)std::numeric_limits<float>::max()) return -std::numeric_limits<float>::infinity();
    return (float)value;
}

bool onlyNumericCharacters(const juce::String& value)
{
    return value.containsOnly("0123456789.-");
}
} // namespace

juce::String SketchProcessor::createSketchText() const
{
    const auto& table = engineParameterTable();
    juce::String text;
    text.preallocateBytes(6000);
    text << "# Tessarin state\n";

    for (size_t i = 0; i < parameterList.size(); ++i)
    {
        auto* p = parameterList[i];
        if (p == nullptr || p == bypassParameter) continue;

        const auto& row = table[i];
        const float real = p->convertFrom0to1(p->getValue());
        text << p->paramID << " = ";
        if (row.kind == ParamKind::Choice)
        {
            const int index = juce::jlimit(0, (int)row.choices.size() - 1, juce::roundToInt(real));
            text << juce::String(row.choices[(size_t)index]);
        }
        else
        {
            text << formatFiveDecimals((double)real);
        }
        text << "\n";
    }
    return text;
}

void SketchProcessor::applySketchText(const juce::String& text)
{
    const auto& table = engineParameterTable();

    // Texts from before "flt_follow" existed meant a filter that follows the texture.
    if (text.contains("flt_hz") && !text.contains("flt_follow"))
        if (auto* follow = parameters.getParameter("flt_follow")) follow->setValueNotifyingHost(1.0f);

    juce::StringArray lines;
    lines.addLines(text); // splits at LF, CR and CR LF

    for (auto line : lines)
    {
        const int hash = line.indexOfChar('#');
        if (hash >= 0) line = line.substring(0, hash);
        line = line.trim();

        const int equals = line.indexOfChar('=');
        if (equals < 0) continue;

        const auto key = line.substring(0, equals).trim();
        const auto value = line.substring(equals + 1).trim();

        const int index = engineParameterIndex(key);
        if (index < 0 || index >= (int)parameterList.size()) continue;
        auto* p = parameterList[(size_t)index];
        if (p == nullptr || p == bypassParameter) continue;

        const auto& row = table[(size_t)index];
        if (row.kind == ParamKind::Choice)
        {
            int choice = -1;
            for (size_t c = 0; c < row.choices.size(); ++c)
                if (value == juce::String(row.choices[c]))
                {
                    choice = (int)c;
                    break;
                }

            if (choice < 0)
            {
                if (!onlyNumericCharacters(value)) continue;
                const float number = toSinglePrecision(readLeadingNumber(value));
                if (std::isnan(number)) continue;
                // Clamped while still a float: an index beyond int's range would not convert.
                const float last = (float)(row.choices.size() - 1);
                choice = (int)juce::jlimit(0.0f, last, std::trunc(number));
            }
            p->setValueNotifyingHost(p->convertTo0to1((float)choice));
            continue;
        }

        const double number = readLeadingNumber(value);
        // A value that is not a number at all would leave the signal path in no sound state;
        // infinities clamp like any other number out of range.
        if (std::isnan(number)) continue;

        if (row.kind == ParamKind::Switch)
        {
            p->setValueNotifyingHost(number >= 0.5 ? 1.0f : 0.0f);
        }
        else
        {
            const float clamped = (float)juce::jlimit((double)row.start, (double)row.end, number);
            p->setValueNotifyingHost(p->convertTo0to1(clamped));
        }
    }
}

void SketchProcessor::loadSketchText(const juce::String& text)
{
    for (auto* p : parameterList)
    {
        if (p == nullptr || p == bypassParameter) continue;
        const float defaultValue = p->getDefaultValue();
        if (!(p->getValue() == defaultValue))
        {
            p->beginChangeGesture();
            p->setValueNotifyingHost(defaultValue);
            p->endChangeGesture();
        }
    }
    applySketchText(text);
}

void SketchProcessor::loadSketchFile(const juce::File& file)
{
    if (file.getFullPathName().isEmpty() || !file.existsAsFile()) return;

    // A file that cannot be read, or is far larger than any state text, gives an empty text.
    juce::MemoryBlock bytes;
    readOutsideFile(file, maxStateTextBytes, bytes);
    loadSketchText(textFromBytes(bytes.getData(), bytes.getSize()));

    // The name is everything before the last dot, so a file named only ".sketch" has none.
    auto name = file.getFileName();
    if (const int dot = name.lastIndexOfChar('.'); dot >= 0) name = name.substring(0, dot);
    setCurrentSketch(name, file.getFullPathName(), true);
}
