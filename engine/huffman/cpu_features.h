// cpu_features.h - what the processor offers beyond the baseline the engine is built for
#pragma once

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
  static const bool has =
      __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("bmi") && __builtin_cpu_supports("movbe");
  return has;
#else
  return false;
#endif
}

}  // namespace cpu_features
