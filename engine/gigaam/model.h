#pragma once
// The GigaAM model and session classes, the family's operations table and its load.
#include <vector>

#include "core/loader.h"
#include "core/model.h"
#include "core/session.h"
#include "gigaam/frontend.h"
#include "gigaam/hparams.h"
#include "gigaam/weights.h"
#include "parakeet/decoder.h"
#include "runtime/backends.h"
#include "text/tokenizer.h"

namespace transcribe::gigaam {

// The heads are decoded on the host by the transducer and CTC decoders the Parakeet family uses:
// the same greedy searches (blank C - 1, at most 10 symbols a frame, a one-layer LSTM predictor
// fed a zero vector first, a ReLU joint) over float copies of the head's weights.
using GigaamHostDecoder = parakeet::ParakeetDecoder;

struct GigaamModel : transcribe_model {
  Tokenizer vocab;
  GigaamHParams hparams;
  GigaamTensors tensors;
  OneBufferWeights weights;
  GigaamHostFrontend host_frontend;
  GigaamHostDecoder host_decoder;

  const Tokenizer* tokenizer() const override { return &vocab; }
};

struct GigaamSession : transcribe_session {
  ggml_tensor* last_output = nullptr;
  std::vector<float> features;
  std::vector<float> encoder_out;  // D floats a frame, utterance after utterance
  std::vector<parakeet::DecodedToken> decoded;

  void on_run_end() override { last_output = nullptr; }
};

extern const transcribe_arch_ops kGigaamOps;

transcribe_status load(transcribe_gguf_file& file, const transcribe_model_load_params& params, transcribe_model** out);
transcribe_status session_init(transcribe_model* model, const transcribe_session_params& params,
                               transcribe_session** out);
void set_capabilities(GigaamModel& model);
// Float copies of the head's weights, each checked against its expected size: 0 or 4 (logged).
int init_host_decoder(const GigaamTensors& t, const GigaamHParams& hp, GigaamHostDecoder& dec);

}  // namespace transcribe::gigaam
