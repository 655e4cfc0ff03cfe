/*
 * Sets glibc's M_ARENA_MAX through mallopt; an empty MALLOC_ARENA_MAX counts as unset.
 */
#include "core/allocator.h"

#include <cstdlib>

#include <malloc.h>

namespace corvane {

void limit_allocator_arenas() {
  if (const char* chosen = std::getenv("MALLOC_ARENA_MAX"); chosen && *chosen) return;
  mallopt(M_ARENA_MAX, kAllocatorArenas);
}

}  // namespace corvane
