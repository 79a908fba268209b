// CUB's device-wide scan, select and run-length encode over inputs of many tiles, whose blocks
// pass partial results to each other through tile status words (decoupled look-back); each
// result checked against the host's.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <cub/cub.cuh>

#include "sample_check.h"

int main() {
  sample::program_name = "cub_device_ops";
  const int n = 1 << 20;
  std::vector<int> values(n), flags(n);
  unsigned seed = 12345;
  for (int i = 0; i < n; ++i) {
    seed = seed * 1103515245u + 12345u;
    values[i] = static_cast<int>((seed >> 16) % 4); // runs of equal values for the encode
    flags[i] = (seed >> 8) & 1;
  }
  sample::Mismatches wrong("cub");
  sample::DeviceBuffer<int> in(n), out(n), flag(n), count(1), lengths(n);
  in.upload(values);
  flag.upload(flags);

  // Inclusive sum.
  size_t temp_bytes = 0;
  CUDA_CHECK(cub::DeviceScan::InclusiveSum(nullptr, temp_bytes, in.get(), out.get(), n));
  sample::DeviceBuffer<char> temp(temp_bytes);
  CUDA_CHECK(cub::DeviceScan::InclusiveSum(temp.get(), temp_bytes, in.get(), out.get(), n));
  std::vector<int> result;
  out.download(result);
  long long running = 0;
  for (int i = 0; i < n; ++i) {
    running += values[i];
    if (result[i] != static_cast<int>(running)) {
      wrong.report("inclusive sum [%d] = %d, expected %lld", i, result[i], running);
      break;
    }
  }

  // Select the flagged values.
  temp_bytes = 0;
  CUDA_CHECK(cub::DeviceSelect::Flagged(nullptr, temp_bytes, in.get(), flag.get(), out.get(),
                                        count.get(), n));
  sample::DeviceBuffer<char> temp2(temp_bytes);
  CUDA_CHECK(cub::DeviceSelect::Flagged(temp2.get(), temp_bytes, in.get(), flag.get(), out.get(),
                                        count.get(), n));
  std::vector<int> selected, selected_count;
  out.download(selected);
  count.download(selected_count);
  std::vector<int> expected;
  for (int i = 0; i < n; ++i)
    if (flags[i])
      expected.push_back(values[i]);
  if (selected_count[0] != static_cast<int>(expected.size()))
    wrong.report("selected %d values, expected %zu", selected_count[0], expected.size());
  else
    for (size_t i = 0; i < expected.size(); ++i)
      if (selected[i] != expected[i]) {
        wrong.report("selected [%zu] = %d, expected %d", i, selected[i], expected[i]);
        break;
      }

  // Run-length encode.
  temp_bytes = 0;
  CUDA_CHECK(cub::DeviceRunLengthEncode::Encode(nullptr, temp_bytes, in.get(), out.get(),
                                                lengths.get(), count.get(), n));
  sample::DeviceBuffer<char> temp3(temp_bytes);
  CUDA_CHECK(cub::DeviceRunLengthEncode::Encode(temp3.get(), temp_bytes, in.get(), out.get(),
                                                lengths.get(), count.get(), n));
  std::vector<int> unique, run_lengths, runs;
  out.download(unique);
  lengths.download(run_lengths);
  count.download(runs);
  std::vector<int> expected_unique, expected_lengths;
  for (int i = 0; i < n; ++i) {
    if (i == 0 || values[i] != values[i - 1]) {
      expected_unique.push_back(values[i]);
      expected_lengths.push_back(0);
    }
    ++expected_lengths.back();
  }
  if (runs[0] != static_cast<int>(expected_unique.size()))
    wrong.report("%d runs, expected %zu", runs[0], expected_unique.size());
  else
    for (size_t r = 0; r < expected_unique.size(); ++r)
      if (unique[r] != expected_unique[r] || run_lengths[r] != expected_lengths[r]) {
        wrong.report("run %zu is %d x %d, expected %d x %d", r, run_lengths[r], unique[r],
                     expected_lengths[r], expected_unique[r]);
        break;
      }
  return sample::verdict(wrong.count());
}
