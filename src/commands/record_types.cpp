/*
 * Collects the described field tables of three record types and adds them to the shared page types
 * in one step.
 */
#include "src/commands/record_types.h"

#include <stdexcept>

#include "src/base/record_codec.h"
#include "src/ipc/type_registry.h"
#include "src/managers/history.h"
#include "src/managers/model/model_info.h"
#include "src/transcript_export.h"

namespace vorsaline::commands {

void add_record_types() {
  // A function-level static runs its initialiser once, even with several threads; if it throws,
  // the next call tries again.
  static const bool added = [] {
    codec::TypeCollection types;
    codec::describe_record<models::ModelInfo>(types);
    codec::describe_record<HistoryEntry>(types);
    codec::describe_record<TimedSegment>(types);
    if (auto st = ipc::ipc_types().add_described(types); !st) throw std::logic_error(st.error());
    return true;
  }();
  (void)added;
}

}  // namespace vorsaline::commands
