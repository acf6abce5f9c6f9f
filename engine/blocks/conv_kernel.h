#pragma once
// The convolutions of the audio stems, and the conformer's depthwise one, on the CPU, as custom ggml
// ops.
#include "ggml.h"

namespace transcribe {

// A stem's first convolution, over one input channel. With one channel a patch is only the kernel's
// few taps: ggml's dot products are too short for them, and as outer products the output's planes
// were each written once per tap (an 8-thread pass of a 30 s window: 19-31 ms for 112 M
// multiply-adds). This kernel keeps a block of patches' taps in cache and writes each output value
// once.

// Whether single_channel_conv2d takes a kernel of `taps` taps: any count, on a CPU with AVX2 and FMA.
bool single_channel_conv2d_fits(int64_t taps);

// cols [K, OW, OH, N], the patches of one input channel (ggml_im2col's F32 layout), times kernel
// [K, OC] (F32, contiguous), plus bias [OC] when given -> [OW, OH, OC, N].
ggml_tensor* single_channel_conv2d(ggml_context* ctx, ggml_tensor* cols, ggml_tensor* kernel, ggml_tensor* bias);

// The stems' 3 x 3, stride-2 stages on the CPU, each row of output written once from a few padded
// rows of input held in cache. ggml's direct depthwise kernel read a 30 s window's first-stage output
// (100 MB) at 4 GB/s, and the first stage itself was written once and read twice more (ReLU, bias).
// Padding: 1 zero row and column on each side, or with `causal` 2 in front and 1 after.

// Whether the kernels below take these weights: kernels [3, 3, 1, C] of F16 or F32 and biases [C]
// of F32, in host memory, on a CPU with AVX2 and FMA.
bool strided_conv_fits(const ggml_tensor* kernel, const ggml_tensor* bias);

// The first two stages of a stem in one pass: x [W, H, 1, 1] (any strides) convolved with
// `first` (one input channel, C outputs) plus its bias, ReLU, then the depthwise `depthwise` plus its
// bias -> [W'', H'', C, 1]. The first stage's output is never stored.
ggml_tensor* relu_depthwise_stem(ggml_context* ctx, ggml_tensor* x, ggml_tensor* first, ggml_tensor* first_bias,
                                 ggml_tensor* depthwise, ggml_tensor* depthwise_bias, bool causal);

// A depthwise stage: x [W, H, C, 1] (any strides) convolved per channel with `kernel`, plus
// `bias` -> [W', H', C, 1].
ggml_tensor* strided_depthwise_conv2d(ggml_context* ctx, ggml_tensor* x, ggml_tensor* kernel, ggml_tensor* bias,
                                      bool causal);

// A stem's pointwise convolution on the CPU: x [W, H, C, 1] (contiguous planes) times `kernel`
// [1, 1, C, OC] (F16 or F32, converted as it is read) plus `bias` [OC] (F32), ReLU'd when asked ->
// [W, H, OC, 1], the planes as they lie. As ggml's product it took a transpose of the planes, a cast
// of the kernel for every graph, and a pass each for the bias and the ReLU.
bool pointwise_conv_fits(const ggml_tensor* kernel, const ggml_tensor* bias);
ggml_tensor* pointwise_conv2d(ggml_context* ctx, ggml_tensor* x, ggml_tensor* kernel, ggml_tensor* bias, bool relu);

// A stem's first convolution over raw samples, with its tanh: x [N] (F32, contiguous) convolved with
// `kernel` [K, 1, C] (F16 or F32, no bias, no padding) at `stride` -> tanh of [C, T_out], channels
// fastest. As ggml's outer product and tanh it was two passes over the output, the tanh one value
// at a time, and a transposed F32 copy of the kernel in every graph.
bool sample_conv_fits(const ggml_tensor* x, const ggml_tensor* kernel);
ggml_tensor* sample_conv_tanh(ggml_context* ctx, ggml_tensor* x, ggml_tensor* kernel, int stride);

// The depthwise convolution along time of a convolution module: x [T, C, B] (each channel's T
// frames contiguous) convolved per channel with its K taps of `kernel` (F16 or F32, contiguous, K
// after K, in host memory), `padding` zeros on each side, stride and dilation 1 ->
// [T + 2 padding - K + 1, C, B]. ggml's direct kernel summed an output value at a time with a call
// per tap to convert it: a 14-frame chunk of 1,024 channels took 67 µs a layer on 8 threads.
bool depthwise_conv1d_fits(const ggml_tensor* x, const ggml_tensor* kernel, int stride, int dilation);
ggml_tensor* depthwise_conv1d(ggml_context* ctx, ggml_tensor* x, ggml_tensor* kernel, int padding);

}  // namespace transcribe
