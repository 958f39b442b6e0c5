#pragma once

// Texture module (13): a sample-and-hold rate reduction with an amplitude quantiser ("crush")
// and a cut-record stage of pre-emphasis, soft saturation and de-emphasis with a low lift
// ("vintage"). Works in place on whole blocks; no latency.

// The vintage stage's coefficients for one amount v and rate.
struct TextureVintageCoefficients
{
    float c1 = 0.0f, c2 = 0.0f, c3 = 0.0f, c4 = 0.0f; // one-pole fractions
    float emphasis = 0.0f, deEmphasis = 0.0f, drive = 1.0f, lowCut = 0.0f, lowLift = 0.0f;
};

struct TextureState
{
    double crushPhase[2] = {};     // per channel, in [0, 1) between samples
    float crushHeld[2] = {};       // per channel, the last sample taken and quantised
    float vintageState[2][4] = {}; // per channel: pre-emphasis, low cut, de-emphasis, low lift

    // The block's amounts, from the parameter pass.
    float crush = 0.0f;      // p in [0, 1]
    float vintage = 1.0f;    // v in [1, 2]
    float crushParam = 0.0f; // the raw amount that p scales by the intensity

    // Vintage coefficients of the last block, kept while v and the rate stand still.
    TextureVintageCoefficients coefficients;
    float coefficientsVintage = -1.0f;
    double coefficientsRate = 0.0;
};

// The crush's hold rate in Hz: 44.1 kHz at p = 0 down to 8 kHz at p = 1, logarithmically.
double textureCrushRate(float crush);

// Crush p and vintage v of a block from the raw parameters and the intensity.
void setTextureAmounts(TextureState& state, float crushParam, float vintageParam, float intensity);

TextureVintageCoefficients textureVintageCoefficients(float vintage, double sampleRate);

void prepareTexture(TextureState& state);
void resetTexture(TextureState& state);

// One block of both channels in place at the engine's rate. With an intensity per sample the crush
// takes p = crushParam x intensity sample by sample, so its hold cycle moves the same way however
// the blocks are cut while the intensity glides; without one it uses the block's p.
void processTexture(TextureState& state, double sampleRate, float* left, float* right, int n,
                    const float* intensity = nullptr);
