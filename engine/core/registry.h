#pragma once
// The fixed architecture registry, looked up by exact, case-sensitive `general.architecture`.
#include <span>

#include "core/model.h"

namespace transcribe {

// Every table, in lookup order.
std::span<const transcribe_arch_ops* const> arch_registry();
// The first table whose name equals `name`; null for a null or unknown name.
const transcribe_arch_ops* find_arch(const char* name);

}  // namespace transcribe
