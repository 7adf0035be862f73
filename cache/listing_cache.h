// The listing cache (placeholder until the cache lands): archive listings by key.
#pragma once

#include <stdint.h>

namespace zemu {

struct ListingCache;

ListingCache *cacheCreate(uint32_t capacity, int32_t mode);
ListingCache *cacheDestroy(ListingCache *cache);

}  // namespace zemu
