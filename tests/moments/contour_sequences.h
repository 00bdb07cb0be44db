// Builds OpenCV point sequences for the contour tests: integer or float points, any flags, and
// optionally small sequence blocks so that the reader has to wrap from the last block to the first.
#pragma once

#include <opencv2/core/core_c.h>
#include <opencv2/core/types.hpp>

#include <memory>
#include <vector>

namespace momtest {

struct StorageRelease {
    void operator()(CvMemStorage* s) const { cvReleaseMemStorage(&s); }
};

class PointSequence {
public:
    template <class P>
    PointSequence(const std::vector<P>& points, int flags, int blockElems = 0)
        : storage_(cvCreateMemStorage(0)) {
        seq_ = cvCreateSeq(flags, sizeof(CvContour), sizeof(P), storage_.get());
        if (blockElems > 0) cvSetSeqBlockSize(seq_, blockElems);
        int pushed = 0;
        for (const P& p : points) {
            cvSeqPush(seq_, &p);
            // Taking storage between blocks keeps the sequence from growing its last block in place.
            if (blockElems > 0 && ++pushed % blockElems == 0) cvMemStorageAlloc(storage_.get(), 16);
        }
    }
    CvSeq* seq() const { return seq_; }
    bool hasSeveralBlocks() const { return seq_->first != nullptr && seq_->first->next != seq_->first; }

private:
    std::unique_ptr<CvMemStorage, StorageRelease> storage_;
    CvSeq* seq_;
};

inline constexpr int kIntPolygon = CV_SEQ_KIND_CURVE | CV_SEQ_FLAG_CLOSED | CV_32SC2;
inline constexpr int kFloatPolygon = CV_SEQ_KIND_CURVE | CV_SEQ_FLAG_CLOSED | CV_32FC2;

}  // namespace momtest
