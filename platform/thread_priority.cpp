/*
 * Converts between service classes with a relative priority and nice values, both ways through one
 * table of band tops.
 */
#include "platform/thread_priority.h"

namespace vorsaline::platform {
namespace {

int band_top(std::uint32_t qos_class) {
  switch (qos_class) {
    case kQosUserInteractive: return -10;
    case kQosUserInitiated: return -5;
    case kQosUtility: return 5;
    case kQosBackground: return 10;
    default: return 0;
  }
}

}  // namespace

int nice_for(std::uint32_t qos_class, std::int32_t relative_priority) { return band_top(qos_class) - relative_priority; }

// Nice -7 falls in the band from -10 and gives relative priority -10 - -7 = -3; nice_for turns
// that back into -7.
ThreadClass class_for_nice(int nice) {
  std::uint32_t c = kQosBackground;
  if (nice < -5) c = kQosUserInteractive;
  else if (nice < 0) c = kQosUserInitiated;
  else if (nice < 5) c = kQosDefault;
  else if (nice < 10) c = kQosUtility;
  return {c, band_top(c) - nice};
}

}  // namespace vorsaline::platform
