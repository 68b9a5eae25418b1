#pragma once

// For a thread that waits a few microseconds on the processor rather than sleeping: waking a
// sleeping thread costs far more than that.

#include <thread>

namespace zelkova {

// One pause in a spin-wait: tells the processor that the loop waits (and frees resources for a
// sibling hyperthread); elsewhere gives the processor away.
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#else
  std::this_thread::yield();
#endif
}

}  // namespace zelkova
