// cpu_features.h - what the processor offers beyond the baseline the engine is built for
#pragma once

#if defined(__x86_64__)
#include <cpuid.h>
#endif

// The shifts of BMI2, which take their count from any register and leave
// the flags alone, with BMI1 and MOVBE beside them: the codec's loops are
// built a second time for them (HFN_TARGET_BMI2 on the copy) and run there
// where HasBmi2() says the processor has them.
#if defined(__x86_64__)
#define HFN_HAS_TARGET_BMI2 1
#define HFN_TARGET_BMI2 [[gnu::target("bmi,bmi2,movbe")]]
#else
#define HFN_HAS_TARGET_BMI2 0
#define HFN_TARGET_BMI2
#endif

namespace cpu_features {

inline bool HasBmi2() {
#if HFN_HAS_TARGET_BMI2
  // Read from cpuid itself: clang's __builtin_cpu_supports knows no "movbe".
  static const bool has = [] {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
    const bool movbe = (ecx & bit_MOVBE) != 0;
    if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) return false;
    return movbe && (ebx & bit_BMI) != 0 && (ebx & bit_BMI2) != 0;
  }();
  return has;
#else
  return false;
#endif
}

}  // namespace cpu_features
