// QM_ADDRESS_SANITIZER is 1 in builds with AddressSanitizer, under GCC or clang: such builds keep
// their own allocator and reserve terabytes of shadow memory.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define QM_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QM_ADDRESS_SANITIZER 1
#endif
#endif
#ifndef QM_ADDRESS_SANITIZER
#define QM_ADDRESS_SANITIZER 0
#endif
