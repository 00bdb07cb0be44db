// The integer tile kernels in their fast form (temporarily the scalar twins).
#include "moments_internal.h"

namespace cvmod {
namespace moments_detail {

int tileKernel8u(const unsigned char* p, int s, int w, int h, int n, int c, double* o) { return scalarTileKernel8u(p, s, w, h, n, c, o); }
int tileKernel16u(const unsigned char* p, int s, int w, int h, int n, int c, double* o) { return scalarTileKernel16u(p, s, w, h, n, c, o); }
int tileKernel16s(const unsigned char* p, int s, int w, int h, int n, int c, double* o) { return scalarTileKernel16s(p, s, w, h, n, c, o); }
int binaryTileKernel8(const unsigned char* p, int s, int w, int h, int n, int c, double* o) { return scalarBinaryTileKernel8(p, s, w, h, n, c, o); }
int binaryTileKernel16(const unsigned char* p, int s, int w, int h, int n, int c, double* o) { return scalarBinaryTileKernel16(p, s, w, h, n, c, o); }
int binaryTileKernel32f(const unsigned char* p, int s, int w, int h, int n, int c, double* o) { return scalarBinaryTileKernel32f(p, s, w, h, n, c, o); }

}  // namespace moments_detail
}  // namespace cvmod
