// The one list of the firewall code: a doubly linked list of fixed-size
// element records. The header is the caller's (usually a local); the list
// owns its nodes, each one zero-filled heap block of link header plus
// element. Every copy into an element is bounded by the element size.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kv {

struct KVFWNode {
  KVFWNode* prev;
  KVFWNode* next;
  // The node's own sizes, so an element can be reached and bounded from the
  // node alone; the spare link words follow and stay zero.
  uint32_t link_size;
  uint32_t elem_size;
};

struct KVFWList {
  KVFWNode* head = nullptr;
  KVFWNode* tail = nullptr;
  KVFWNode* cursor = nullptr;
  int32_t count = 0;
  int32_t elem_size = 0;
  int32_t link_size = 0;
  uint32_t spare = 0;
};

KVFWList* KVFWListInit(KVFWList* list, int link_size, int elem_size);
void KVFWListReset(KVFWList* list);
// A zero-filled node linked to prev and next (the neighbours and the header
// are not touched), counted; nullptr when it cannot be allocated.
KVFWNode* KVFWListNewNode(KVFWList* list, KVFWNode* prev, KVFWNode* next);

// Inserts: when src is given, len bytes of it go into the new element at
// pos (cut to the element). nullptr when no node could be made.
KVFWNode* KVFWListAppend(KVFWList* list, const void* src, std::size_t len, std::size_t pos);
KVFWNode* KVFWListPrepend(KVFWList* list, const void* src, std::size_t len, std::size_t pos);
KVFWNode* KVFWListInsertAfter(KVFWList* list, KVFWNode* node, const void* src, std::size_t len, std::size_t pos);
KVFWNode* KVFWListInsertBefore(KVFWList* list, KVFWNode* node, const void* src, std::size_t len, std::size_t pos);

KVFWNode* KVFWListFirst(KVFWList* list);
KVFWNode* KVFWListLast(KVFWList* list);
KVFWNode* KVFWListNext(KVFWList* list);
KVFWNode* KVFWListPrev(KVFWList* list);

void* KVFWListElement(KVFWNode* node);
const void* KVFWListElement(const KVFWNode* node);
void KVFWListSetElement(KVFWNode* node, const void* src, std::size_t len);

void KVFWListRemove(KVFWList* list, KVFWNode* node);
void KVFWListRemoveHead(KVFWList* list);
void KVFWListRemoveTail(KVFWList* list);
void KVFWListClear(KVFWList* list);
void KVFWListDestroy(KVFWList* list);

// Clears dst and appends a copy of every element of src (dst takes src's
// element size). 1, or 0 when a node could not be made.
[[nodiscard]] int KVFWListCopy(const KVFWList* src, KVFWList* dst);
// Clears dst and moves src's nodes into it; src is left empty, so every
// node keeps one owner.
void KVFWListTakeOver(KVFWList* src, KVFWList* dst);
// 1 at the first pair of elements that differ; when one list ends first -1;
// 0 when both end together.
[[nodiscard]] int KVFWListCompare(const KVFWList* a, const KVFWList* b);

KVFWNode* KVFWListFindBytes(KVFWList* list, const void* data, std::size_t len, std::size_t offset,
                            KVFWNode* start);
KVFWNode* KVFWListFindInt(KVFWList* list, int32_t value, std::size_t offset, KVFWNode* start);

// 1 when moved; 0 (nothing done) when either is nullptr or both are one node.
[[nodiscard]] int KVFWListMoveBefore(KVFWList* list, KVFWNode* anchor, KVFWNode* moved);
[[nodiscard]] int KVFWListMoveAfter(KVFWList* list, KVFWNode* anchor, KVFWNode* moved);

// The four lists of the subsystem (sizes only).
KVFWList* KVFWSrvListInit(KVFWList* list);
KVFWList* KVFWNwkListInit(KVFWList* list);
KVFWList* KVFWRuleListInit(KVFWList* list);
KVFWList* KVFWKrnListInit(KVFWList* list);
void KVFWSrvListFree(KVFWList* list);
void KVFWNwkListFree(KVFWList* list);
void KVFWRuleListFree(KVFWList* list);
void KVFWKrnListFree(KVFWList* list);

// Typed element of a node, for the lists above.
template <typename T>
T* fw_elem(KVFWNode* node) {
  return static_cast<T*>(KVFWListElement(node));
}

// Frees a list when it goes out of scope.
class FwListGuard {
 public:
  explicit FwListGuard(KVFWList& list) : list_(list) {}
  ~FwListGuard() { KVFWListClear(&list_); }
  FwListGuard(const FwListGuard&) = delete;
  FwListGuard& operator=(const FwListGuard&) = delete;

 private:
  KVFWList& list_;
};

}  // namespace kv
