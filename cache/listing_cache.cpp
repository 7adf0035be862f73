#include "cache/listing_cache.h"

namespace zemu {

ListingCache *cacheCreate(uint32_t, int32_t) { return nullptr; }
ListingCache *cacheDestroy(ListingCache *) { return nullptr; }

}  // namespace zemu
