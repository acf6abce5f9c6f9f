#pragma once
// Session checks the families share: the flash-attention choice under the environment's switches,
// and the refusal of a model whose operations are another family's.
#include <gtest/gtest.h>

#include <cstdlib>
#include <initializer_list>

#include "core/model.h"
#include "transcribe.h"

namespace engine_test {

// TRANSCRIBE_NO_FLASH and TRANSCRIBE_FORCE_FLASH (null: unset), and whether a session made under
// them takes flash attention in its encoder and decoder.
struct FlashSetting {
  const char* no_flash;
  const char* force_flash;
  bool on;
};

// A session of the model under each setting; both variables are unset afterwards.
template <class Session>
void expect_flash_settings(transcribe_model* model, std::initializer_list<FlashSetting> settings) {
  for (const FlashSetting& e : settings) {
    e.no_flash != nullptr ? setenv("TRANSCRIBE_NO_FLASH", e.no_flash, 1) : unsetenv("TRANSCRIBE_NO_FLASH");
    e.force_flash != nullptr ? setenv("TRANSCRIBE_FORCE_FLASH", e.force_flash, 1) : unsetenv("TRANSCRIBE_FORCE_FLASH");
    transcribe_session* s = nullptr;
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    ASSERT_EQ(transcribe_session_init(model, &sp, &s), TRANSCRIBE_STATUS_OK);
    auto* fs = static_cast<Session*>(s);
    EXPECT_EQ(fs->flash_encoder, e.on);
    EXPECT_EQ(fs->flash_decoder, e.on);
    transcribe_session_free(s);
  }
  unsetenv("TRANSCRIBE_NO_FLASH");
  unsetenv("TRANSCRIBE_FORCE_FLASH");
}

// The family's session_init refuses the model while another family's operations claim it.
template <class SessionInit>
void expect_foreign_model_refused(transcribe_model* model, SessionInit session_init) {
  transcribe_session* other = nullptr;
  transcribe_session_params sp;
  transcribe_session_params_init(&sp);
  const transcribe_arch_ops* own = model->ops;
  static const transcribe_arch_ops kOther = {.name = "other"};
  model->ops = &kOther;
  EXPECT_EQ(session_init(model, sp, &other), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
  model->ops = own;
  EXPECT_EQ(other, nullptr);
}

}  // namespace engine_test
