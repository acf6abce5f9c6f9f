#pragma once
// A stem's first convolution, over one input channel, on the CPU. With one channel a patch is only
// the kernel's few taps: ggml's dot products are too short for them, and as outer products the
// output's planes were each written once per tap (an 8-thread pass of a 30 s window: 19-31 ms for
// 112 M multiply-adds). This kernel keeps a block of patches' taps in cache and writes each output
// value once.
#include "ggml.h"

namespace transcribe {

// Whether single_channel_conv2d takes a kernel of `taps` taps: any count, on a CPU with AVX2 and FMA.
bool single_channel_conv2d_fits(int64_t taps);

// cols [K, OW, OH, N], the patches of one input channel (ggml_im2col's F32 layout), times kernel
// [K, OC] (F32, contiguous), plus bias [OC] when given -> [OW, OH, OC, N].
ggml_tensor* single_channel_conv2d(ggml_context* ctx, ggml_tensor* cols, ggml_tensor* kernel, ggml_tensor* bias);

}  // namespace transcribe
