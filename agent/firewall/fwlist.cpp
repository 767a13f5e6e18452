/*
 * Implements the node lists: each node is one calloc block with a link header, rounded up to 8
 * bytes, followed by the element. The node records both sizes, so it can be read and bounded on
 * its own. Every insert gets its node from KVFWListNewNode, which counts it, then links it in at
 * the head, the tail or beside an anchor. Removal unlinks, frees and uncounts the node. The cursor
 * that First, Next, Prev and Last move is the only iteration state the list keeps, and Remove
 * moves it off a node before freeing it.
 */
#include "firewall/fwlist.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "firewall/fwrecords.h"

namespace kv {
namespace {

// Links plus one spare word (services, networks) or three (rules); the
// element starts 8-aligned right after them.
constexpr int kShortLinks = sizeof(KVFWNode);
// With 8-byte pointers KVFWNode is 24 bytes, so short links take 24 bytes and long ones 32, both
// already multiples of 8.
constexpr int kLongLinks = sizeof(KVFWNode) + 8;

// The list's link size, at least one KVFWNode and rounded up to 8: with 8-byte pointers, 0 or a
// negative size gives 24, and 30 gives 32.
std::size_t link_bytes(const KVFWList* list) {
  const std::size_t n = std::max<std::size_t>(static_cast<std::size_t>(std::max(list->link_size, 0)),
                                               sizeof(KVFWNode));
  return (n + 7) & ~std::size_t{7};
}

// A negative element size counts as 0, so nodes get no element bytes.
std::size_t elem_bytes(const KVFWList* list) { return static_cast<std::size_t>(std::max(list->elem_size, 0)); }

unsigned char* elem_of(KVFWNode* node) { return reinterpret_cast<unsigned char*>(node) + node->link_size; }

// Copies into the element at pos, cut at its end: for a 300-byte element, pos 290 and len 20 copy
// 10 bytes. A pos at or past the end, or no src, copies nothing, and the element keeps calloc's
// zeros.
void copy_into(KVFWNode* node, const void* src, std::size_t len, std::size_t pos) {
  if (node == nullptr || src == nullptr || pos >= node->elem_size) return;
  const std::size_t n = std::min<std::size_t>(len, node->elem_size - pos);
  std::memcpy(elem_of(node) + pos, src, n);
}

// Detaches node, moving head or tail off it, and clears its links; count is left to the caller.
void unlink(KVFWList* list, KVFWNode* node) {
  if (node->prev != nullptr) node->prev->next = node->next;
  if (node->next != nullptr) node->next->prev = node->prev;
  if (list->head == node) list->head = node->next;
  if (list->tail == node) list->tail = node->prev;
  node->prev = node->next = nullptr;
}

}  // namespace

KVFWList* KVFWListInit(KVFWList* list, int link_size, int elem_size) {
  if (list == nullptr) return nullptr;
  // Reset only forgets the node pointers; it frees none of them.
  KVFWListReset(list);
  list->link_size = link_size;
  list->elem_size = elem_size;
  return list;
}

void KVFWListReset(KVFWList* list) {
  if (list == nullptr) return;
  list->head = list->tail = list->cursor = nullptr;
  list->count = 0;
  list->spare = 0;
}

KVFWNode* KVFWListNewNode(KVFWList* list, KVFWNode* prev, KVFWNode* next) {
  if (list == nullptr) return nullptr;
  const std::size_t links = link_bytes(list);
  // One zeroed block holds links and element. The node stores the rounded link size, which elem_of
  // uses as the element's offset.
  void* block = std::calloc(1, links + elem_bytes(list));
  if (block == nullptr) return nullptr;
  auto* node = static_cast<KVFWNode*>(block);
  node->prev = prev;
  node->next = next;
  node->link_size = static_cast<uint32_t>(links);
  node->elem_size = static_cast<uint32_t>(elem_bytes(list));
  // Counted at allocation, so every insert that gets a node has already raised count.
  ++list->count;
  return node;
}

KVFWNode* KVFWListAppend(KVFWList* list, const void* src, std::size_t len, std::size_t pos) {
  if (list == nullptr) return nullptr;
  KVFWNode* node = KVFWListNewNode(list, list->tail, nullptr);
  if (node == nullptr) return nullptr;
  copy_into(node, src, len, pos);
  if (list->tail != nullptr) list->tail->next = node;
  list->tail = node;
  if (list->head == nullptr) list->head = node;
  return node;
}

KVFWNode* KVFWListPrepend(KVFWList* list, const void* src, std::size_t len, std::size_t pos) {
  if (list == nullptr) return nullptr;
  KVFWNode* node = KVFWListNewNode(list, nullptr, list->head);
  if (node == nullptr) return nullptr;
  copy_into(node, src, len, pos);
  if (list->head != nullptr) list->head->prev = node;
  list->head = node;
  if (list->tail == nullptr) list->tail = node;
  return node;
}

KVFWNode* KVFWListInsertAfter(KVFWList* list, KVFWNode* at, const void* src, std::size_t len, std::size_t pos) {
  // A nullptr anchor falls back to an append (a prepend in InsertBefore), so these also fill an
  // empty list.
  if (at == nullptr) return KVFWListAppend(list, src, len, pos);
  if (list == nullptr) return nullptr;
  KVFWNode* node = KVFWListNewNode(list, at, at->next);
  if (node == nullptr) return nullptr;
  copy_into(node, src, len, pos);
  if (at->next != nullptr) at->next->prev = node;
  at->next = node;
  // Only the tail can move here, since at stays ahead of the new node.
  if (list->tail == at) list->tail = node;
  return node;
}

KVFWNode* KVFWListInsertBefore(KVFWList* list, KVFWNode* at, const void* src, std::size_t len, std::size_t pos) {
  if (at == nullptr) return KVFWListPrepend(list, src, len, pos);
  if (list == nullptr) return nullptr;
  KVFWNode* node = KVFWListNewNode(list, at->prev, at);
  if (node == nullptr) return nullptr;
  copy_into(node, src, len, pos);
  if (at->prev != nullptr) at->prev->next = node;
  at->prev = node;
  if (list->head == at) list->head = node;
  return node;
}

KVFWNode* KVFWListFirst(KVFWList* list) { return list == nullptr ? nullptr : (list->cursor = list->head); }
KVFWNode* KVFWListLast(KVFWList* list) { return list == nullptr ? nullptr : (list->cursor = list->tail); }

// Advances the cursor; past the end it becomes nullptr and stays so until First or Last sets it
// again.
KVFWNode* KVFWListNext(KVFWList* list) {
  if (list == nullptr || list->cursor == nullptr) return nullptr;
  return list->cursor = list->cursor->next;
}

KVFWNode* KVFWListPrev(KVFWList* list) {
  if (list == nullptr || list->cursor == nullptr) return nullptr;
  return list->cursor = list->cursor->prev;
}

void* KVFWListElement(KVFWNode* node) { return node == nullptr ? nullptr : elem_of(node); }
const void* KVFWListElement(const KVFWNode* node) {
  return node == nullptr ? nullptr : reinterpret_cast<const unsigned char*>(node) + node->link_size;
}

void KVFWListSetElement(KVFWNode* node, const void* src, std::size_t len) { copy_into(node, src, len, 0); }

void KVFWListRemove(KVFWList* list, KVFWNode* node) {
  if (list == nullptr || node == nullptr) return;
  // The cursor never names a freed node.
  if (list->cursor == node) list->cursor = node->next;
  unlink(list, node);
  std::free(node);
  if (list->count > 0) --list->count;
}

void KVFWListRemoveHead(KVFWList* list) {
  if (list != nullptr) KVFWListRemove(list, list->head);
}
void KVFWListRemoveTail(KVFWList* list) {
  if (list != nullptr) KVFWListRemove(list, list->tail);
}

// Frees every node and empties the header but keeps the sizes, so the list can be filled again
// without a new Init.
void KVFWListClear(KVFWList* list) {
  if (list == nullptr) return;
  KVFWNode* node = list->head;
  while (node != nullptr) {
    KVFWNode* next = node->next;
    std::free(node);
    node = next;
  }
  list->head = list->tail = list->cursor = nullptr;
  list->count = 0;
}

void KVFWListDestroy(KVFWList* list) { KVFWListClear(list); }

int KVFWListCopy(const KVFWList* src, KVFWList* dst) {
  // Copying a list into itself would clear it first, so that case returns 0 and changes nothing.
  if (src == nullptr || dst == nullptr || src == dst) return 0;
  KVFWListClear(dst);
  dst->elem_size = src->elem_size;
  for (const KVFWNode* n = src->head; n != nullptr; n = n->next) {
    // dst keeps its own link size; each element is copied with the source node's size and cut to
    // dst's element.
    if (KVFWListAppend(dst, KVFWListElement(n), n->elem_size, 0) == nullptr) return 0;
  }
  return 1;
}

void KVFWListTakeOver(KVFWList* src, KVFWList* dst) {
  if (src == nullptr || dst == nullptr || src == dst) return;
  KVFWListClear(dst);
  *dst = *src;
  KVFWListReset(src);
}

int KVFWListCompare(const KVFWList* a, const KVFWList* b) {
  if (a == nullptr || b == nullptr) return -1;
  const KVFWNode* x = a->head;
  const KVFWNode* y = b->head;
  for (; x != nullptr && y != nullptr; x = x->next, y = y->next) {
    // Elements of different sizes count as different.
    if (x->elem_size != y->elem_size) return 1;
    if (std::memcmp(KVFWListElement(x), KVFWListElement(y), x->elem_size) != 0) return 1;
  }
  // Equal up to the shorter list: -1 when one list still has nodes.
  return (x == nullptr && y == nullptr) ? 0 : -1;
}

KVFWNode* KVFWListFindBytes(KVFWList* list, const void* data, std::size_t len, std::size_t offset,
                            KVFWNode* start) {
  if (list == nullptr || data == nullptr) return nullptr;
  // A nullptr start means the head, so passing the last node's next starts over at the head; pass
  // found->next to resume after a match.
  for (KVFWNode* n = start != nullptr ? start : list->head; n != nullptr; n = n->next) {
    // Written so offset + len cannot overflow: a node whose element is too small for the range is
    // skipped, not matched.
    if (offset > n->elem_size || len > n->elem_size - offset) continue;
    if (std::memcmp(elem_of(n) + offset, data, len) == 0) return n;
  }
  return nullptr;
}

KVFWNode* KVFWListFindInt(KVFWList* list, int32_t value, std::size_t offset, KVFWNode* start) {
  // value is compared byte for byte in host order at offset.
  return KVFWListFindBytes(list, &value, sizeof value, offset, start);
}

int KVFWListMoveBefore(KVFWList* list, KVFWNode* anchor, KVFWNode* moved) {
  if (list == nullptr || anchor == nullptr || moved == nullptr || anchor == moved) return 0;
  // unlink already moves head or tail off moved, so only the anchor's side needs fixing: the head
  // here, the tail in MoveAfter.
  unlink(list, moved);
  moved->next = anchor;
  moved->prev = anchor->prev;
  if (anchor->prev != nullptr) anchor->prev->next = moved;
  anchor->prev = moved;
  if (list->head == anchor) list->head = moved;
  return 1;
}

int KVFWListMoveAfter(KVFWList* list, KVFWNode* anchor, KVFWNode* moved) {
  if (list == nullptr || anchor == nullptr || moved == nullptr || anchor == moved) return 0;
  unlink(list, moved);
  moved->prev = anchor;
  moved->next = anchor->next;
  if (anchor->next != nullptr) anchor->next->prev = moved;
  anchor->next = moved;
  if (list->tail == anchor) list->tail = moved;
  return 1;
}

KVFWList* KVFWSrvListInit(KVFWList* list) { return KVFWListInit(list, kShortLinks, sizeof(KVFWSrv)); }
KVFWList* KVFWNwkListInit(KVFWList* list) { return KVFWListInit(list, kShortLinks, sizeof(KVFWNwk)); }
// Rules and kernel rules take the longer link header, services and networks the shorter one.
KVFWList* KVFWRuleListInit(KVFWList* list) { return KVFWListInit(list, kLongLinks, sizeof(KVFWFileRule)); }
KVFWList* KVFWKrnListInit(KVFWList* list) { return KVFWListInit(list, kLongLinks, sizeof(KVFWKrnRule)); }
// Each Free only clears the list; the sizes set by Init stay.
void KVFWSrvListFree(KVFWList* list) { KVFWListClear(list); }
void KVFWNwkListFree(KVFWList* list) { KVFWListClear(list); }
void KVFWRuleListFree(KVFWList* list) { KVFWListClear(list); }
void KVFWKrnListFree(KVFWList* list) { KVFWListClear(list); }

}  // namespace kv
