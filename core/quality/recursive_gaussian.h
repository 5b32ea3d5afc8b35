// The recursive Gaussian blur of SSIMULACRA2: the third-order IIR approximation of
// Charalampidis, "Recursive Implementation of the Gaussian Filter Using Truncated Cosine
// Functions" (IEEE TSP 2016), run forwards over each row and then down each column, with zero
// outside the plane.
//
// The filter's three resonators have their poles on the unit circle, so single-precision
// rounding accumulates along a row or column, and the metric's variance terms (differences of
// nearly equal blurred values) magnify it. The published scores come from libjxl's float
// implementation (rows unrolled four outputs at a time, fused multiply-adds), so the arithmetic
// below follows the same operations in the same order to give the same values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace qm {

// Storage of planes: a large one 2 MiB aligned and offered to the kernel for huge pages, so a
// new plane costs a few page faults rather than thousands; from kSmallPlaneBytes up mapped apart
// and kept when freed (below the C library's own).
inline constexpr size_t kSmallPlaneBytes = size_t{64} << 10;
void* allocate_plane_storage(size_t bytes);
void free_plane_storage(void* p, size_t bytes);

// Freed large blocks are kept for the next planes (of any size: a larger one is made of several,
// moved side by side with their pages) up to this many bytes, plus what the live
// PlaneBlockReserves and the last one to end name; past it the oldest go first. The kernel
// counts them in the process's memory until it takes them back under pressure.
inline constexpr size_t kPlaneBlockCacheLimit = size_t{128} << 20;
// Bytes of freed blocks kept.
size_t plane_blocks_held();
// How many bytes of freed blocks may be kept now.
size_t plane_block_limit();
// Gives every kept block back to the system, the last ended reserve's bytes too.
void release_plane_blocks();

// A job whose memory estimate counts `bytes` of planes lets the cache keep that much more while
// it runs; once it ends, its bytes stay kept for the next job (a lane's next photo, of the same
// size most often, finds its planes warm) until another reserve ends or the blocks are released.
class PlaneBlockReserve {
 public:
  explicit PlaneBlockReserve(size_t bytes);
  ~PlaneBlockReserve();
  PlaneBlockReserve(const PlaneBlockReserve&) = delete;
  PlaneBlockReserve& operator=(const PlaneBlockReserve&) = delete;

 private:
  size_t bytes_;
};

// Leaves new elements uninitialised (planes are always written before they are read) and takes
// large blocks from allocate_plane_storage.
template <class T>
struct UninitAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitAllocator<U>;
  };
  UninitAllocator() = default;
  template <class U>
  UninitAllocator(const UninitAllocator<U>&) {}
  T* allocate(size_t n) { return static_cast<T*>(allocate_plane_storage(n * sizeof(T))); }
  void deallocate(T* p, size_t n) { free_plane_storage(p, n * sizeof(T)); }
  template <class U>
  void construct(U* p) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... A>
  void construct(U* p, A&&... a) {
    ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
  }
};

// One float plane, rows of `width` samples without padding.
struct Plane {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<float, UninitAllocator<float>> data;

  Plane() = default;
  Plane(uint32_t w, uint32_t h) : width(w), height(h), data(size_t{w} * h) {}
  float* row(uint32_t y) { return data.data() + size_t{y} * width; }
  const float* row(uint32_t y) const { return data.data() + size_t{y} * width; }
  // Another size, keeping the storage when it is large enough (contents undefined).
  void reshape(uint32_t w, uint32_t h) {
    width = w;
    height = h;
    data.resize(size_t{w} * h);
  }
};

// True when the metric's vector code runs: the processor has it (see fast_target_available)
// and the tests have not switched it off. Both forms give scores within 1e-9 of each other.
bool metric_vector_math();
// Tests only: true keeps the metric on its portable code.
void set_metric_portable_math(bool portable);

struct GaussianCoefficients {
  int radius = 0;
  float n2[3] = {};  // weight of the two input taps, per resonator
  float d1[3] = {};  // feedback of the previous output
  // Four outputs at once: per resonator and output lane, the weights of the previous output,
  // the one before it and the four inputs.
  float mul_prev[3][4] = {};
  float mul_prev2[3][4] = {};
  float mul_in[3][4] = {};
};

// A plane to blur, or the per-sample product a × b of two planes of one size. `out`, when set,
// receives the blurred rows (it takes the input's size); else they live in scratch.
struct BlurInput {
  const Plane* a = nullptr;
  const Plane* b = nullptr;
  Plane* out = nullptr;
};

// Columns x0 .. x0 + count − 1 of output row y of every input (`rows[k]` points at the row's
// start), in input order. Rows come from y = 0 down, each row's columns in order, but the
// columns of a few rows may be handed over in strips of 128 columns (rows y..y+7 of strip 0,
// then of strip 1).
using BlurRowSink =
    std::function<void(uint32_t y, uint32_t x0, uint32_t count, const float* const* rows)>;

class RecursiveGaussian {
 public:
  static constexpr int kMaxRowInputs = 9;

  explicit RecursiveGaussian(double sigma);

  // out = blur(in); `out` takes the input's size. Not thread-safe (scratch buffers).
  void blur(const Plane& in, Plane& out);
  // out = blur(a × b), the product taken per sample in single precision.
  void blur_product(const Plane& a, const Plane& b, Plane& out);
  // The blurs of up to kMaxRowInputs inputs of one size in one sweep down the planes, each row
  // handed to `sink` as soon as it is done, so only a few rows of each blur are held. The values
  // are the same as blur's and blur_product's.
  void blur_rows(const BlurInput* inputs, int count, const BlurRowSink& sink);

 private:
  void blur_product_or_not(const Plane& a, const Plane* b, Plane& out);

  GaussianCoefficients k_;
  std::vector<float, UninitAllocator<float>> scratch_;
  Plane temp_;
};

}  // namespace qm
