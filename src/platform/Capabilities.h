// What differs between the two systems, named by what it means. Code outside the seam tests these
// macros, never the system itself.
#pragma once

#ifdef _WIN32
// Type libraries, ITypeInfo and the system's own IDispatch machinery exist.
#define QK_COM_NATIVE_DISPATCH 1
// A thread's thread_local block is already gone when its thread-end callbacks run (the toolchain
// emulates thread_local storage), so per-thread records the callbacks use are allocated.
#define QK_THREAD_LOCAL_AT_THREAD_END 0
// Marks a symbol that must stay inside its module; a DLL exports nothing it is not asked to.
#define QK_MODULE_LOCAL
#else
#define QK_COM_NATIVE_DISPATCH 0
#define QK_THREAD_LOCAL_AT_THREAD_END 1
#define QK_MODULE_LOCAL __attribute__((visibility("hidden")))
#endif
