#pragma once

#include <juce_graphics/juce_graphics.h>

#include <array>

// Everything the product editor, its look-and-feel and the artwork generator share: the palette,
// the layout rectangles in base units (1200 by 900) and the affine frames of the painted parts.
namespace brizz
{
constexpr int baseWidth = 1200;
constexpr int baseHeight = 900;

inline const juce::Colour inkColour{0xff2a2724};
inline const juce::Colour creamColour{0xfff0ede1};
inline const juce::Colour redColour{0xffb03a30};
inline const juce::Colour amberColour{0xffe0a040};
inline const juce::Colour paperColour{0xfffffdf6};
inline const juce::Colour hoverColour = creamColour.interpolatedWith(amberColour, 0.22f);

inline const juce::Rectangle<int> bypassArea{28, 40, 46, 46};
inline const juce::Rectangle<int> presetNameArea{130, 44, 168, 36};
inline const juce::Rectangle<int> presetPrevArea{298, 40, 34, 22};
inline const juce::Rectangle<int> presetNextArea{298, 62, 34, 22};
inline const juce::Rectangle<int> mixKnobArea{414, 32, 48, 48};
inline const juce::Rectangle<int> osOffArea{537, 43, 62, 38};
inline const juce::Rectangle<int> os2xArea{599, 43, 63, 38};
inline const juce::Rectangle<int> os4xArea{662, 43, 63, 38};
inline const juce::Rectangle<int> sizeButtonArea{1079, 45, 87, 33};
inline const juce::Rectangle<float> logoArea{1012.9303f, 40.8f, 49.569706f, 36.0f};
inline const juce::Rectangle<int> inputKnobArea{55, 698, 112, 112};
inline const juce::Rectangle<int> outputKnobArea{211, 698, 112, 112};

// Flavour rows: row k starts at y = 284 + 74 k, 58 units high, x from 55 to 343.
constexpr int flavourRowX = 55, flavourRowWidth = 288, flavourRowTop = 284, flavourRowStep = 74,
              flavourRowHeight = 58;
inline juce::Rectangle<int> flavourRow(int k)
{
    return {flavourRowX, flavourRowTop + flavourRowStep * k, flavourRowWidth, flavourRowHeight};
}
inline const std::array<const char*, 4> flavourLabels{"BUTTER", "HONEY", "JAM", "CHARRED"};

// Frames: local units of a painted part to base units.
inline const juce::AffineTransform heatingFrame{1.12f, 0.0f, 337.6f, 0.0f, 1.12f, -72.4f};
inline const juce::AffineTransform backSliceFrame{1.034096f, 0.0f, 738.112f, 0.429632f, 1.12f, 305.376f};
inline const juce::AffineTransform frontSliceFrame{1.034096f, 0.0f, 625.776f, 0.429632f, 1.12f, 360.592f};
inline const juce::AffineTransform leverFrame{1.005312f, 0.0f, 882.704f, -0.493808f, 1.12f, 523.216f};
inline const juce::AffineTransform panelFrame{1.034096f, 0.0f, 525.984f, 0.429632f, 1.12f, 374.928f};

// The lever law: handle height in the lever frame for a macro amount, and back.
inline float leverHeightFor(float v)
{
    return v * 180.0f + 21.0f + 17.0f;
}
inline float leverValueAt(float ly)
{
    return (ly - 17.0f - 21.0f) / 180.0f;
}

// Inverse of the lever frame, with the coefficients the hit tests use.
inline juce::Point<float> leverLocal(juce::Point<float> p)
{
    return {0.99471611f * p.x - 878.03986f, 0.43857035f * p.x + 0.89285713f * p.y - 854.28485f};
}
inline bool inLeverSlot(juce::Point<float> local)
{
    return local.x > 40.0f && local.x < 150.0f && local.y > 8.0f && local.y < 252.0f;
}

// Handle frames follow the lever: pivot (px, py) is the lever frame applied to (102.5, ly).
inline juce::Point<float> handlePivot(float leverY)
{
    return {103.04448f + 882.704f, 1.12f * leverY - 50.615318f + 523.21594f};
}
inline juce::AffineTransform handleFrame(juce::Point<float> pivot)
{
    return {1.2910115f, 0.3947018f, pivot.x - 49.206406f, -0.3947018f, 1.2910115f, pivot.y - 13.189772f};
}
inline juce::AffineTransform handleBackFrame(juce::Point<float> pivot)
{
    return {1.2332864f,  0.5490944f, pivot.x - 49.206406f - 1.2442476f,
            -0.5490944f, 1.2332864f, pivot.y - 13.189772f + 0.7103378f};
}
inline juce::AffineTransform handleFrontFrame(juce::Point<float> pivot)
{
    return {1.2332864f,  0.5490944f, pivot.x - 49.206406f - 1.60766f,
            -0.5490944f, 1.2332864f, pivot.y - 13.189772f + 1.8628924f};
}

// Buttons on the device's panel, in the panel frame.
inline const juce::Rectangle<float> extraButtonEllipse{159.0f, 173.0f, 34.0f, 34.0f};
inline const juce::Rectangle<float> panelBypassEllipse{49.0f, 173.0f, 34.0f, 34.0f};

// Knob pointer centres (the centres of the two large knob areas) and the mix pointer's centre.
inline const juce::Point<float> inputKnobCentre{111.0f, 754.0f};
inline const juce::Point<float> outputKnobCentre{267.0f, 754.0f};
inline const juce::Point<float> mixKnobCentre{438.0f, 56.0f};

// The version text shown on the size button and in the logo menu.
constexpr const char* versionText = "v1.0.1";

// Device outlines in the heating frame, shared by the editor (glow) and the artwork generator.
juce::Path heatingOutline(int index); // 0..3, already mapped to base units
juce::Path steamWisp(int index);      // 0..3, already mapped to base units
juce::Path sliceOutline(float h);     // local slice units
juce::Path sliceInnerLine(float h);   // local slice units
} // namespace brizz
