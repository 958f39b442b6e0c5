#pragma once

#include "Decap.h"

#include <array>
#include <cmath>

// Drive module (12): twelve saturation types over whole blocks. Types 0 to 9 are small chains of
// one-poles around a static curve, "Zener THD" reads a measured curve family through an
// asinh-scaled index, "Decap E" is the convolution-and-curve model of Decap.h. Every type
// reports two samples of latency: types 0 to 10 through an output delay, Decap E through its
// model, blended against its input two samples back.
constexpr int driveLatencySamples = 2;

enum DriveType : int
{
    driveTape = 0,
    driveTwoInch,
    driveThirtyIps,
    driveTransistor,
    driveTransformer,
    driveIron,
    driveV72,
    driveRatty,
    driveGrumpy,
    driveInflate,
    driveZener,
    driveDecap,
    numDriveTypes
};

// Block coefficients of types 0 to 9: what processDriveModels derives once per block from the
// type, the amount A, the tweaks and the rate.
struct DriveCoefficients
{
    float amount = 0.0f;       // A
    float gain = 1.0f;         // G, the drive gain
    float compensation = 1.0f; // E
    float blend = 0.0f;        // B
    float lp[6] = {};          // one-pole coefficients, in the order of the type's states
    float k[8] = {};           // the type's own constants
    float tw[6] = {};          // the tweaks the type reads per sample
};

struct ZenerDriveState
{
    float sampleRate = 44100.0f;
    float gain = 1.0f;
    float inverseGain = 1.0f;
    // The DC-blocking high-pass; 1 and 1 (an identity) until a preparation designs it.
    float feedback = 1.0f;
    float feedForward = 1.0f;
    float calibrationSeen = 1.0e9f;
    float indexScale = 1.0f / std::asinh(4800.0f);
    std::array<float, 1025> curve{};
    float lastShaped[2] = {};
    float lastOutput[2] = {};
};

struct DriveState
{
    struct Channel
    {
        float s[6] = {};
    };
    Channel channels[2];

    ZenerDriveState zener;
    DecapModel decap;
    float decapHistory[2][2] = {}; // per channel the last two inputs: Decap E's dry reference

    // Block values, written by the parameter pass.
    int type = driveTape;
    float amount = 0.0f;
    float blend = 0.0f;
    DriveCoefficients coefficients;

    // What the coefficients were derived from; a block with the same inputs reuses them.
    struct Key
    {
        int type = -1;
        float amount = 0.0f, fs = 0.0f;
        float tweaks[6] = {};
    } key;
};

// Preparation: every stage state cleared; the Zener high-pass designed for fs when the Zener
// type is enabled; the Decap E model built when its type is enabled (allocates).
void prepareDrive(DriveState& state, double sampleRate, bool withZener, bool withDecap);
// A type change: clears the stages of types 0 to 9, the Zener history, and the Decap E model
// and its blending history when the model is prepared.
void resetDriveStages(DriveState& state);

// Coefficients of type 0..9 for the amount A, the six tweaks and the rate.
DriveCoefficients designDrive(int type, float amount, const float tweaks[6], float sampleRate);

// Types 0 to 9 in place. The plain form designs the coefficients itself.
void processDriveModels(DriveState& state, float* left, float* right, int n, int type, const float tweaks[6],
                        float sampleRate, float amount);
void processDriveModels(DriveState& state, const DriveCoefficients& coefficients, int type, float* left,
                        float* right, int n);

// The Inflate curve (before compensation) for a gained input c and curve setting k.
float inflateCurve(float c, float k);

// Zener THD block values: the gain for the amount, the curve for the calibration (rebuilt only
// when the calibration changes).
void setZenerBlock(ZenerDriveState& state, float amount, float calibration);
// The curve at a normalised input (the input over the gain), read as the kernel reads it.
float readZenerCurve(const ZenerDriveState& state, float normalisedInput);
void processZenerDrive(ZenerDriveState& state, float* left, float* right, int n, float blend);

// Decap E over a block, blended against the input two samples back.
void processDecapDrive(DriveState& state, float* left, float* right, int n);
