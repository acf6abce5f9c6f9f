#pragma once
// A Whisper model built from the legacy single-file format: hyper-parameters from its header, the
// tokenizer and special tokens the format does not store, every tensor under its catalogue name.
#include <vector>

#include "core/model.h"
#include "runtime/whisper_bin.h"
#include "transcribe.h"

namespace transcribe::whisper {

struct BinMapping;

struct BinTensorName {
  const char* bin_name;
  const char* catalog_name;
  bool flatten;
};

transcribe_status load_whisper_bin(const char* path, const transcribe_model_load_params* params,
                                   transcribe_model** out);

int map_bin_tensor(BinMapping& state, const BinTensorName& name);
int map_bin_block_tensor(BinMapping& state, const char* bin_format, const char* catalog_format, int index);

// w[i] = 0.5·(1 − cos(2πi/n)).
std::vector<float> hann_window_periodic(int n);

}  // namespace transcribe::whisper
