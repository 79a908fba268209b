// One step of an all-pairs n-body simulation in float (rsqrtf) and in double (1 / sqrt): each
// block stages tiles of bodies in shared memory, each thread sums the softened gravitational
// pull on its body and advances its velocity and position.
#include <cmath>
#include <random>
#include <type_traits>
#include <vector>

#include "sample_check.h"

constexpr int kBlockThreads = 128;

template <typename T> struct Vec4 {
  T x, y, z, w; // position and mass, or velocity and (unused) w
};

template <typename T> __device__ T inverseDistance(T distanceSquared);
template <> __device__ float inverseDistance(float d2) { return rsqrtf(d2); }
template <> __device__ double inverseDistance(double d2) { return 1.0 / sqrt(d2); }

template <typename T>
__global__ void nbodyStep(const Vec4<T> *bodies, Vec4<T> *velocities, Vec4<T> *moved,
                          Vec4<T> *pulls, int count, T softening2, T dt) {
  __shared__ Vec4<T> tile[kBlockThreads];
  int i = blockIdx.x * blockDim.x + threadIdx.x;
  Vec4<T> self = i < count ? bodies[i] : Vec4<T>{0, 0, 0, 0};
  T ax = 0, ay = 0, az = 0;
  for (int start = 0; start < count; start += kBlockThreads) {
    int j = start + threadIdx.x;
    tile[threadIdx.x] = j < count ? bodies[j] : Vec4<T>{0, 0, 0, 0};
    __syncthreads();
    for (int k = 0; k < kBlockThreads && start + k < count; ++k) {
      Vec4<T> other = tile[k];
      T dx = other.x - self.x, dy = other.y - self.y, dz = other.z - self.z;
      T inverse = inverseDistance(dx * dx + dy * dy + dz * dz + softening2);
      T strength = other.w * inverse * inverse * inverse;
      ax += dx * strength;
      ay += dy * strength;
      az += dz * strength;
    }
    __syncthreads();
  }
  if (i >= count)
    return;
  Vec4<T> v = velocities[i];
  v.x += ax * dt;
  v.y += ay * dt;
  v.z += az * dt;
  velocities[i] = v;
  moved[i] = Vec4<T>{self.x + v.x * dt, self.y + v.y * dt, self.z + v.z * dt, self.w};
  pulls[i] = Vec4<T>{ax, ay, az, 0};
}

template <typename T> static int simulate(const char *what, int count, std::mt19937 &random) {
  sample::Mismatches mismatches(what);
  const T softening2 = T(0.01), dt = T(0.001);
  std::uniform_real_distribution<double> position(-1.0, 1.0), mass(0.5, 1.5);
  std::vector<Vec4<T>> bodies(count), velocities(count);
  for (auto &b : bodies)
    b = {T(position(random)), T(position(random)), T(position(random)), T(mass(random))};
  for (auto &v : velocities)
    v = {T(position(random) * 0.1), T(position(random) * 0.1), T(position(random) * 0.1), 0};
  sample::DeviceBuffer<Vec4<T>> dBodies(count), dVelocities(count), dMoved(count), dPulls(count);
  dBodies.upload(bodies);
  dVelocities.upload(velocities);
  int blocks = (count + kBlockThreads - 1) / kBlockThreads;
  nbodyStep<T><<<blocks, kBlockThreads>>>(dBodies.get(), dVelocities.get(), dMoved.get(),
                                          dPulls.get(), count, softening2, dt);
  CUDA_CHECK_LAUNCH();
  std::vector<Vec4<T>> pulls, newVelocities, moved;
  dPulls.download(pulls);
  dVelocities.download(newVelocities);
  dMoved.download(moved);

  // Each pair's term carries a few roundings: the inverse square root (rsqrtf: 2 ulp; in double
  // a correctly rounded sqrt and division), three multiplications, the distance's four
  // operations; 32 u of the term's size covers them. Adding the terms in order (j ascending,
  // as the tiles go) rounds each partial sum once more: at most u |S_j| for the partial sum
  // S_j. So per component |error| <= 32 u sum |term_j| + u sum |S_j|, with u the unit roundoff
  // (2^-24, 2^-53); the reference is computed in long double.
  const long double u =
      std::is_same<T, float>::value ? std::ldexp(1.0L, -24) : std::ldexp(1.0L, -53);
  for (int i = 0; i < count; ++i) {
    long double exact[3] = {0, 0, 0}, bound[3] = {0, 0, 0};
    for (int j = 0; j < count; ++j) {
      long double d[3] = {(long double)bodies[j].x - bodies[i].x,
                          (long double)bodies[j].y - bodies[i].y,
                          (long double)bodies[j].z - bodies[i].z};
      long double d2 = d[0] * d[0] + d[1] * d[1] + d[2] * d[2] + softening2;
      long double strength = bodies[j].w / (d2 * std::sqrt(d2));
      for (int c = 0; c < 3; ++c) {
        exact[c] += d[c] * strength;
        bound[c] += 32 * u * std::fabs(d[c] * strength) + u * std::fabs(exact[c]);
      }
    }
    const T got[3] = {pulls[i].x, pulls[i].y, pulls[i].z};
    const T velocity[3] = {newVelocities[i].x, newVelocities[i].y, newVelocities[i].z};
    const T before[3] = {velocities[i].x, velocities[i].y, velocities[i].z};
    const T place[3] = {moved[i].x, moved[i].y, moved[i].z};
    const T start[3] = {bodies[i].x, bodies[i].y, bodies[i].z};
    for (int c = 0; c < 3; ++c) {
      if (!(std::fabs(got[c] - exact[c]) <= bound[c]))
        mismatches.report("body %d, pull %d: %.17Lg, expected %.17Lg within %.3Lg", i, c,
                          (long double)got[c], exact[c], bound[c]);
      // The step from the pull the device computed: v += a dt and p += v dt, each at most two
      // roundings (or one, fused) of the operands' sizes.
      long double v = before[c] + (long double)got[c] * dt;
      long double vBound = 2 * u * (std::fabs(before[c]) + std::fabs(got[c] * dt));
      if (!(std::fabs(velocity[c] - v) <= vBound))
        mismatches.report("body %d, velocity %d: %.17Lg, expected %.17Lg", i, c,
                          (long double)velocity[c], v);
      long double p = start[c] + (long double)velocity[c] * dt;
      long double pBound = 2 * u * (std::fabs(start[c]) + std::fabs(velocity[c] * dt));
      if (!(std::fabs(place[c] - p) <= pBound))
        mismatches.report("body %d, position %d: %.17Lg, expected %.17Lg", i, c,
                          (long double)place[c], p);
    }
    if (moved[i].w != bodies[i].w)
      mismatches.report("body %d: mass changed", i);
  }
  return mismatches.count();
}

int main() {
  sample::program_name = "nbody";
  std::mt19937 random(42);
  int mismatches = simulate<float>("float, 1024 bodies", 1024, random);
  mismatches += simulate<float>("float, 300 bodies", 300, random);
  mismatches += simulate<double>("double, 1024 bodies", 1024, random);
  mismatches += simulate<double>("double, 77 bodies", 77, random);
  return sample::verdict(mismatches);
}
