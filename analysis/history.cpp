// What a frame takes from the one before and leaves for the next: the identifiers of its blobs, the
// "ID" spread, and the shift that makes this frame's blobs the previous frame's.
#include "stages.h"

namespace velsark {

void assignIdentities(PluginInstance& instance, const FrameSettings& settings) {
    if (instance.firstFrame) {
        for (size_t d = 0; d < instance.currIds.size(); ++d) instance.currIds[d] = static_cast<int32_t>(d);
        return;
    }
    matchBlobs(instance.prevCentroids.data(), instance.currCentroids.data(), instance.prevBlobCount,
               instance.blobCount, instance.prevIds.data(), instance.currIds.data(), instance.matchIndex.data(),
               instance.maxId, settings.uniqueIds);
}

void publishIds(PluginInstance& instance) {
    float* ids = instance.outputs[kId].values.data();
    for (size_t d = 0; d < instance.currIds.size(); ++d) ids[d] = static_cast<float>(instance.currIds[d]);
}

// Copy-assignment keeps each array's room, so a steady scene allocates nothing here.
void shiftHistory(PluginInstance& instance) {
    instance.prevCentroids = instance.currCentroids;
    instance.prevIds = instance.currIds;
    instance.prevRawOrientation = instance.rawOrientation;
    instance.prevTurns = instance.turns;
    instance.prevBlobCount = instance.blobCount;
}

}  // namespace velsark
