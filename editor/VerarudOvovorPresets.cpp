#include "../product/BrizzerProcessor.h"
#include "VerarudOvovor.h"

std::vector<BrizzPreset> VerarudOvovor::makeFactoryPresets()
{
    std::vector<BrizzPreset> list;
    BrizzPreset plain;
    plain.name = "DEFAULT";
    list.push_back(plain);
    const char* keys[] = {"BUTTER", "HONEY", "JAM", "CHARRED"};
    for (int f = 0; f < 4; ++f)
    {
        BrizzPreset p;
        p.flavor = f;
        p.name = keys[f];
        p.lever = 0.8f;
        list.push_back(p);
        p.name = juce::String(keys[f]) + "+";
        p.lever = 1.0f;
        p.extra = true;
        list.push_back(p);
    }
    return list;
}

void VerarudOvovor::rebuildPresetList()
{
    presets = makeFactoryPresets();
}

int VerarudOvovor::currentPresetIndex() const
{
    const auto name = presetNameProperty(processor);
    for (size_t i = 0; i < presets.size(); ++i)
        if (presets[i].name == name) return (int)i;
    return -1;
}

void VerarudOvovor::applyPreset(const BrizzPreset& preset)
{
    const std::pair<const char*, float> values[] = {
        {"flavor", (float)preset.flavor}, {"brizz", preset.lever},   {"extra", preset.extra ? 1.0f : 0.0f},
        {"input", preset.input},          {"output", preset.output}, {"mix", preset.mix}};
    for (const auto& [id, plain] : values)
        if (auto* p = param(id))
        {
            p->beginChangeGesture();
            p->setValueNotifyingHost(p->convertTo0to1(plain));
            p->endChangeGesture();
        }
    processor.parameters.state.setProperty("presetName", preset.name, nullptr);
    repaint();
}

BrizzPreset VerarudOvovor::currentSettingsAsPreset(const juce::String& name) const
{
    BrizzPreset p;
    p.name = name;
    p.flavor = (int)rawValue("flavor");
    p.lever = rawValue("brizz");
    p.extra = rawValue("extra") > 0.5f;
    p.input = rawValue("input");
    p.output = rawValue("output");
    p.mix = rawValue("mix");
    p.os = (int)rawValue("os");
    return p;
}

void VerarudOvovor::showPresetMenu()
{
    rebuildPresetList();
}
