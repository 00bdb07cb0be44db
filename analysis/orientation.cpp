// Orientation continuity: half-turn corrections carried along the matches.
#include "stages.h"

namespace velsark {
namespace {

// A raw orientation that jumps by more than this many turns between matched blobs has wrapped.
constexpr double kWrapJump = 0.4;
// "Orientation" is published a quarter turn below the unwrapped value.
constexpr double kOutputOffset = 0.25;

float correctionAlongMatch(float raw, float previousRaw, float previousTurns) {
    float turns = previousTurns;
    const double delta = static_cast<double>(raw) - static_cast<double>(previousRaw);
    if (delta < -kWrapJump)
        turns = static_cast<float>(turns + 0.5);
    else if (delta > kWrapJump)
        turns = static_cast<float>(turns - 0.5);
    return turns;
}

}  // namespace

void continueOrientations(PluginInstance& instance) {
    const size_t blobs = static_cast<size_t>(instance.blobCount);
    float* orientation = instance.outputs[kOrientation].values.data();
    if (instance.firstFrame) {
        for (size_t d = 0; d < blobs; ++d) {
            instance.turns[d] = 0.0f;
            instance.orientationValue[d] = instance.rawOrientation[d];
            orientation[d] = static_cast<float>(instance.orientationValue[d] - kOutputOffset);
        }
        return;
    }
    // Match indices name the previous frame's blobs, whose raw orientations and corrections the
    // history shift left here.
    for (size_t d = 0; d < blobs; ++d) {
        const int32_t m = instance.matchIndex[d];
        if (m < 0) {
            instance.turns[d] = 0.0f;
        } else {
            const size_t i = static_cast<size_t>(m);
            instance.turns[d] =
                correctionAlongMatch(instance.rawOrientation[d], instance.prevRawOrientation[i], instance.prevTurns[i]);
        }
        instance.orientationValue[d] =
            static_cast<float>(static_cast<double>(instance.rawOrientation[d]) + instance.turns[d]);
        orientation[d] = static_cast<float>(instance.orientationValue[d] - kOutputOffset);
    }
}

}  // namespace velsark
