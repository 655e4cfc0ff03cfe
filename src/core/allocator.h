// How the program asks the C allocator to keep its memory.
//
// The server runs every connection, and every tool run of a validation, on
// a short-lived thread of its own. glibc gives threads that meet on its
// lock arenas of their own, up to eight per core, and keeps what is freed in
// each for its next use: over a long mixed load the resident size climbs to
// many times what is in use, though nothing leaks. Few arenas keep that
// freed memory where the next thread finds it again.
//
// Failure: none; where the allocator has no such setting it does nothing.
// Thread-safety: call once, at the start of main, before any thread starts.
#pragma once

namespace corvane {

// Bounds the allocator's arenas (kAllocatorArenas), unless the user chose a
// bound of their own through MALLOC_ARENA_MAX, which then stays.
void limit_allocator_arenas();

inline constexpr int kAllocatorArenas = 2;

}  // namespace corvane
