/*
 * Holds the process's single FrontEnd: null until one is provided, and providing another destroys
 * the last, ending earlier pointers.
 */
#include "src/app/front_end.h"

#include <memory>

namespace vorsaline::app {
namespace {
std::unique_ptr<FrontEnd>& slot() {
  static std::unique_ptr<FrontEnd> front_end;
  return front_end;
}
}  // namespace

void provide_front_end(FrontEnd front_end) { slot() = std::make_unique<FrontEnd>(std::move(front_end)); }

const FrontEnd* provided_front_end() { return slot().get(); }

}  // namespace vorsaline::app
