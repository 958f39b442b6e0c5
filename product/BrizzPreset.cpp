/*
 * Stores a preset as attributes of one XML element and reads the user's default preset back under
 * strict checks. The writer and the loader share the root tag and the attribute names, so a change
 * to either has to be made on both sides. The loader passes its numbers through one range-checking
 * helper and fills the caller's struct only after the last check.
 */
#include "BrizzPreset.h"

#include "../engine/OutsideData.h"
#include "../platform/OutsideFile.h"

#include <cmath>

juce::File presetsFolder()
{
    return juce::File::getSpecialLocation(juce::File::userMusicDirectory)
        .getChildFile("Ostrel")
        .getChildFile("Vidu Brizzer")
        .getChildFile("Presets");
}

juce::File defaultPresetFile()
{
    return presetsFolder().getChildFile("Default.bzpreset");
}

bool writePresetFile(const juce::File& file, const BrizzPreset& preset)
{
    // The name and version attributes are written but not read back by loadDefaultPreset. Values
    // go out unchecked, so an input of 13 is saved here and refused there.
    juce::XmlElement xml(presetRootTag);
    xml.setAttribute("name", preset.name);
    xml.setAttribute("version", "v1.0.1");
    xml.setAttribute("flavor", preset.flavor);
    xml.setAttribute("lever", (double)preset.lever);
    xml.setAttribute("extra", preset.extra ? 1 : 0);
    xml.setAttribute("input", (double)preset.input);
    xml.setAttribute("output", (double)preset.output);
    xml.setAttribute("mix", (double)preset.mix);
    xml.setAttribute("os", preset.os);

    if (!file.getParentDirectory().createDirectory().wasOk()) return false;
    return xml.writeTo(file, {});
}

bool readPresetNumber(const juce::XmlElement& attributes, const juce::String& name, double& value, double min,
                      double max)
{
    if (!attributes.hasAttribute(name)) return false;
    const auto text = attributes.getStringAttribute(name);
    // The character filter keeps out spaces, hex and words such as "nan" or "inf" before any
    // parsing.
    if (text.isEmpty() || !text.containsOnly("0123456789+-.eE")) return false;
    value = readLeadingNumber(text); // the framework's reading overflows on long exponents
    return std::isfinite(value) && min <= value && value <= max;
}

bool loadDefaultPreset(BrizzPreset& out)
{
    juce::MemoryBlock bytes;
    if (!readOutsideFile(defaultPresetFile(), maxPresetBytes, bytes)) return false;

    // The framework's parser forgives a document cut short; the strict reader does not.
    juce::String parseError;
    const auto xml = parseOutsideXml(textFromBytes(bytes.getData(), bytes.getSize()), &parseError);
    if (xml == nullptr || parseError.isNotEmpty() || !xml->getTagName().equalsIgnoreCase(presetRootTag))
        return false;

    // Parsed into locals because readPresetNumber stores a value even when it refuses it; out must
    // stay untouched on failure.
    double flavor = 0, lever = 0, input = 0, output = 0, mix = 0, os = 0;
    if (!readPresetNumber(*xml, "flavor", flavor, 0, 3) || !readPresetNumber(*xml, "lever", lever, 0, 1) ||
        !readPresetNumber(*xml, "input", input, -12, 12) ||
        !readPresetNumber(*xml, "output", output, -12, 12) || !readPresetNumber(*xml, "mix", mix, 0, 1) ||
        !readPresetNumber(*xml, "os", os, 0, 2))
        return false;

    // Tolerates tiny decimal error: 1.9999999999 passes and 1.5 fails. The range check ran first,
    // so 3.0000000001 is already refused as a flavor.
    auto integral = [](double v) { return std::abs(v - std::round(v)) <= 1e-9; };
    if (!integral(flavor) || !integral(os)) return false;

    if (!xml->hasAttribute("extra")) return false;
    const auto extraText = xml->getStringAttribute("extra");
    bool extra = false;
    if (extraText == "1" || extraText.equalsIgnoreCase("true"))
        extra = true;
    else if (extraText == "0" || extraText.equalsIgnoreCase("false"))
        extra = false;
    else
        return false;

    out.name = "DEFAULT";
    // Rounded before the cast, which would otherwise truncate 1.9999999999 to 1 instead of 2.
    out.flavor = (int)std::round(flavor);
    out.lever = (float)lever;
    out.extra = extra;
    out.input = (float)input;
    out.output = (float)output;
    out.mix = (float)mix;
    out.os = (int)std::round(os);
    out.file = {};
    return true;
}
