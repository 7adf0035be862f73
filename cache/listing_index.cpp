// The joined-name index of a listing: slots of (hash, record number + 1), a power of two at least
// twice the record count, so every probe sequence reaches an empty slot. Of records with equal joined
// names only the first is indexed, so the index and the scan in order give the same record.
#include "cache/listing_index.h"

#include <string.h>

#include "base/memory.h"

namespace zemu {

namespace {

struct IndexSlot {
  uint32_t hash;
  uint32_t record;  // record number + 1; 0 marks an empty slot
};

constexpr uint32_t kFnvBasis = 2166136261u;  // 32-bit FNV-1a
constexpr uint32_t kFnvPrime = 16777619u;

uint32_t hashText(const char *text, size_t length) {
  uint32_t h = kFnvBasis;
  for (size_t i = 0; i < length; ++i) {
    h ^= static_cast<unsigned char>(text[i]);
    h *= kFnvPrime;
  }
  return h;
}

const char *recordAt(const void *bytes, uint32_t number) {
  return static_cast<const char *>(bytes) + static_cast<size_t>(number) * kEntrySize;
}

// Slot of the first record indexed under name with hash h, or of the empty slot where it belongs.
IndexSlot *probe(IndexSlot *slots, uint32_t count, const void *bytes, const char *name,
                 uint32_t h) {
  uint32_t mask = count - 1;
  char joined[kJoinedNameSize];
  for (uint32_t i = h & mask;; i = (i + 1) & mask) {
    IndexSlot *s = &slots[i];
    if (!s->record) return s;
    if (s->hash == h) {
      recordName(recordAt(bytes, s->record - 1), joined);
      if (strcmp(joined, name) == 0) return s;
    }
  }
}

}  // namespace

uint32_t listingRecords(const void *bytes, uint32_t size) {
  uint32_t whole = size / kEntrySize;
  uint32_t n = 0;
  while (n < whole && recordAt(bytes, n)[0] != '\0') ++n;
  return n;
}

size_t recordName(const void *record, char *out) {
  const char *r = static_cast<const char *>(record);
  return joinedName(r + kPathField, r + kNameField, out);
}

uint32_t scanFind(const void *bytes, uint32_t size, const char *name) {
  if (strlen(name) >= kJoinedNameSize) return kNoRecord;
  uint32_t n = listingRecords(bytes, size);
  char joined[kJoinedNameSize];
  for (uint32_t r = 0; r < n; ++r) {
    recordName(recordAt(bytes, r), joined);
    if (strcmp(joined, name) == 0) return r;
  }
  return kNoRecord;
}

void *indexBuild(const void *bytes, uint32_t size, uint32_t *slotsOut) {
  *slotsOut = 0;
  uint32_t n = listingRecords(bytes, size);
  if (!n) return nullptr;
  uint32_t count = 1;
  while (count < 2 * n) count *= 2;  // n is below 2^24 (size / kEntrySize), so this cannot wrap
  IndexSlot *slots = static_cast<IndexSlot *>(lockedAlloc(count * sizeof(IndexSlot)));
  if (!slots) return nullptr;
  char joined[kJoinedNameSize];
  for (uint32_t r = 0; r < n; ++r) {
    size_t length = recordName(recordAt(bytes, r), joined);
    uint32_t h = hashText(joined, length);
    IndexSlot *s = probe(slots, count, bytes, joined, h);
    if (s->record) continue;  // an earlier record has this joined name and wins
    s->hash = h;
    s->record = r + 1;
  }
  *slotsOut = count;
  return slots;
}

uint32_t indexFind(const void *index, uint32_t slots, const void *bytes, const char *name) {
  size_t length = strlen(name);
  if (!index || !slots || length >= kJoinedNameSize) return kNoRecord;
  IndexSlot *s = probe(static_cast<IndexSlot *>(const_cast<void *>(index)), slots, bytes, name,
                       hashText(name, length));
  return s->record ? s->record - 1 : kNoRecord;
}

}  // namespace zemu
