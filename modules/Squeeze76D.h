#pragma once

#include <vector>

// Squeeze type "76D": a modelled feedback compressor with a log-domain gain computer built from
// softplus terms, program-dependent attack and release, a level-dependent even-order bias with
// a damped ripple, a hard input ceiling, a soft output clip and two output high-pass stages. Both
// channels share one detector and one gain; everything runs in double precision.
struct Model76D
{
    double levelOffset = 0.0, kneeSoftness = 1.0, grLinear = 0.0, grQuadratic = 0.0;
    double attackMs = 1.0, releaseMs = 100.0, makeupDb = 0.0, biasBase = 0.0, releaseProgram = 0.0;
    double thresholdShift = 0.0, attackProgram = 0.0;
    double kneeGain[4] = {};
    double kneeSpacing = 8.0;
    double detectorExp = 1.9405209060850257;
    double inputCeilingDb = 10.489, clipDb = 8.918, clipExp = 17.7;
    double feedbackBias = 0.0, releaseLeak = 1.0;
    double sigmoid1Amp = 0.023025722903655593, sigmoid1Centre = -15.385719233421689,
           sigmoid1Width = 2.7269756136137;
    double sigmoid2Amp = -0.020894692577693094, sigmoid2Centre = 1.117689508890837,
           sigmoid2Width = 1.6430407134855427;
    double slowGain = 0.39270341204021525, slowOffset = -0.5816875582745785;
    double slowRiseMs = 0.31009338046102347, slowFallMs = 71.46018341688985;
    double rippleCentre = 0.0;
    double rippleGain = 0.21068984329051277, rippleGrowth = 1.4405209885715258,
           rippleLevel = 0.06884260026868833;
    double rippleOffset = 2.5990009741233795, ripplePeriod = 0.4748284440248889,
           ripplePhase = 7.393593912537256;
    double peakHoldMs = 20.0, rippleOnset = 0.050532945310593075;
    double sampleRate = 44100.0;

    // Derived from the fields above and the rate.
    double inScale = 1.0, inputCeiling = 1.0, clipLevel = 1.0, makeup = 1.0, attackCoeff = 1.0;
    double slowRiseCoeff = 1.0, slowFallCoeff = 1.0, peakDecay = 0.0;

    // Running state.
    double detector = 1.0e-30, slowDetector = 1.0e-30;
    double feedbackL = 0.0, feedbackR = 0.0;
    double bias = 0.0;
    double peakL = 0.0, peakR = 0.0;
    double grDb = 0.0;

    // Output filters: a high-pass biquad and a one-pole high-pass.
    double hpB0 = 1.0, hpB1 = 0.0, hpB2 = 0.0, hpA1 = 0.0, hpA2 = 0.0;
    double dcGain = 1.0, dcPole = 0.0;
    double biquad[2][2] = {};  // per channel: s1, s2
    double onePole[2][2] = {}; // per channel: previous input, previous output
};

struct Controls76D
{
    float threshold = -28.0789f;
    int ratio = 0; // "4:1", "8:1", "12:1", "20:1"
    float attack = 0.6894843f, release = 0.5613513f, makeup = 13.226035f, q = -1.6861334f;
};

struct Squeeze76DState
{
    Model76D model;
    Controls76D cached;
    bool cachedValid = false;
    float wetMix = 0.0f;
    std::vector<float> scratchL, scratchR; // the model's run when the wet path is blended
    bool prepared = false;
};

void prepare76D(Squeeze76DState& state, double sampleRate, int maximumBlockSize);
void reset76D(Squeeze76DState& state);

// The parameter update: the model is rebuilt only when a control changed; the mix follows every
// block.
void set76DControls(Squeeze76DState& state, const Controls76D& controls, float wetMix);

// Attack and release times and programs read from their tables at a control value (0..1).
void lookup76DAttack(double attack, double& ms, double& program);
void lookup76DRelease(double release, double& ms, double& program);

// The static gain reduction in dB of the gain computer at detector level o (dB above the
// level offset), without the slow detector term.
double gainReduction76D(const Model76D& model, double o);

// The model on a stereo block in place.
void process76DBlock(Model76D& model, float* left, float* right, int n);
// The type inside the squeeze: in place at full mix, else blended against the input.
void process76D(Squeeze76DState& state, float* left, float* right, int n);
