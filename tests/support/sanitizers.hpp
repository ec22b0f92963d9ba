// Whether this build runs under AddressSanitizer or ThreadSanitizer (GCC and clang say so differently). Their
// run-times keep memory and descriptors of their own, so resident size and descriptor starvation mean nothing
// under them.
#pragma once

namespace tolvane::testing {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool sanitizer_build = true;
#elif defined(__has_feature)
inline constexpr bool sanitizer_build = __has_feature(address_sanitizer) || __has_feature(thread_sanitizer);
#else
inline constexpr bool sanitizer_build = false;
#endif

}  // namespace tolvane::testing
