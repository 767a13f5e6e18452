/*
 * Exercises the doubly linked list that keeps a fixed-size element behind each node. Linking calls
 * must keep head, tail, count and both link directions in step. Node storage is zero-filled, and
 * copies into it are clipped to the element. Compare, copy, take-over, find and move behave as the
 * tables show. IntList owns one list of int32 elements for a test's scope. Most tests end with
 * values(), which walks the list both ways through its cursor and checks the two walks against
 * each other and against the count.
 */
#include "firewall/fwlist.h"

#include <gtest/gtest.h>

#include <cstring>

#include <cstdint>
#include <vector>

#include "firewall/fwrecords.h"

namespace kv {
namespace {

// The values of a list of int32 elements, walked forwards and backwards, so
// a broken prev link shows as well as a broken next link.
std::vector<int32_t> values(KVFWList& l) {
  // The forward walk uses the list's own cursor, so each call of values() moves that cursor; the
  // backward walk inserts at the front so that it comes out in forward order.
  std::vector<int32_t> out;
  for (KVFWNode* n = KVFWListFirst(&l); n != nullptr; n = KVFWListNext(&l)) out.push_back(*fw_elem<int32_t>(n));
  std::vector<int32_t> back;
  for (KVFWNode* n = KVFWListLast(&l); n != nullptr; n = KVFWListPrev(&l)) back.insert(back.begin(), *fw_elem<int32_t>(n));
  EXPECT_EQ(out, back) << "prev links disagree with next links";
  EXPECT_EQ(static_cast<std::size_t>(l.count), out.size());
  return out;
}

struct IntList {
  // Takes a node header size and an element size, so each add copies one int32 into a fresh
  // element.
  IntList() { KVFWListInit(&l, sizeof(KVFWNode), sizeof(int32_t)); }
  ~IntList() { KVFWListClear(&l); }
  KVFWNode* add(int32_t v) { return KVFWListAppend(&l, &v, sizeof v, 0); }
  KVFWList l;
};

TEST(FwList, AppendPrependAndRemoveKeepHeadTailAndCount) {
  IntList a;
  KVFWNode* only = a.add(1);
  EXPECT_EQ(a.l.head, only);
  EXPECT_EQ(a.l.tail, only);
  KVFWListRemove(&a.l, only);
  EXPECT_EQ(a.l.head, nullptr);
  EXPECT_EQ(a.l.tail, nullptr);
  EXPECT_EQ(a.l.count, 0);
  // Removing null leaves the empty list as it was, with its count still 0.
  KVFWListRemove(&a.l, nullptr);
  EXPECT_EQ(a.l.count, 0);

  KVFWNode* two = a.add(2);
  a.add(3);
  int32_t v = 1;
  KVFWListPrepend(&a.l, &v, sizeof v, 0);
  v = 9;
  // Inserting after and before the middle node 2 turns 1,2,3 into 1,8,2,9,3.
  KVFWListInsertAfter(&a.l, two, &v, sizeof v, 0);
  v = 8;
  KVFWListInsertBefore(&a.l, two, &v, sizeof v, 0);
  v = 7;
  KVFWListInsertAfter(&a.l, nullptr, &v, sizeof v, 0);  // = append
  EXPECT_EQ(values(a.l), (std::vector<int32_t>{1, 8, 2, 9, 3, 7}));
  // Dropping both ends and then the middle node leaves 8,9,3, which checks that head and tail are
  // relinked.
  KVFWListRemoveHead(&a.l);
  KVFWListRemoveTail(&a.l);
  KVFWListRemove(&a.l, two);
  EXPECT_EQ(values(a.l), (std::vector<int32_t>{8, 9, 3}));
}

TEST(FwList, NodesAreZeroFilledAndCopiesAreBoundedByTheElement) {
  KVFWList l;
  KVFWSrvListInit(&l);
  FwListGuard g(l);
  KVFWNode* n = KVFWListAppend(&l, nullptr, 0, 0);
  const KVFWSrv zero{};
  EXPECT_EQ(std::memcmp(fw_elem<KVFWSrv>(n), &zero, sizeof zero), 0);
  // A copy that would run past the element is cut at its end.
  std::vector<char> big(1000, 'x');
  // The last argument is an offset into the element. The copy starts 4 bytes before the element's
  // end and takes only those 4 of the 1000 bytes, so the byte just before the offset stays zero.
  KVFWNode* m = KVFWListAppend(&l, big.data(), big.size(), sizeof(KVFWSrv) - 4);
  const auto* bytes = static_cast<const unsigned char*>(KVFWListElement(m));
  EXPECT_EQ(bytes[sizeof(KVFWSrv) - 5], 0);
  EXPECT_EQ(bytes[sizeof(KVFWSrv) - 1], 'x');
  // Setting the element copies from its start, again bounded by the element size.
  KVFWListSetElement(m, big.data(), big.size());
  EXPECT_EQ(bytes[0], 'x');
  EXPECT_EQ(KVFWListElement(static_cast<KVFWNode*>(nullptr)), nullptr);
}

TEST(FwList, CompareTable) {
  struct Case {
    std::vector<int32_t> a, b;
    int want;
  } cases[] = {
      {{}, {}, 0}, {{1}, {}, -1}, {{}, {1}, -1}, {{1, 2}, {1, 2, 3}, -1}, {{1, 2, 3}, {1, 2}, -1},
      {{1, 2}, {1, 5}, 1}, {{1, 2, 3}, {1, 2, 3}, 0}, {{4, 2}, {1, 2, 3}, 1},
  };
  // Shared positions are compared first, and a differing element gives 1, as 4 against 1 does.
  // When every shared position agrees, unequal lengths give -1 whichever list is longer. Only
  // equal lists give 0.
  for (const Case& c : cases) {
    IntList a, b;
    for (int32_t v : c.a) a.add(v);
    for (int32_t v : c.b) b.add(v);
    EXPECT_EQ(KVFWListCompare(&a.l, &b.l), c.want) << c.a.size() << " vs " << c.b.size();
  }
}

TEST(FwList, CopyTakeOverAndFind) {
  IntList a, b, c;
  for (int32_t v : {5, 6, 7, 6}) a.add(v);
  b.add(99);
  // The copy replaces what the destination held, so its 99 is gone.
  ASSERT_EQ(KVFWListCopy(&a.l, &b.l), 1);
  EXPECT_EQ(values(b.l), (std::vector<int32_t>{5, 6, 7, 6}));
  EXPECT_EQ(KVFWListCompare(&a.l, &b.l), 0);

  KVFWNode* first6 = KVFWListFindInt(&a.l, 6, 0, nullptr);
  ASSERT_NE(first6, nullptr);
  // Passing the node after a match as the start resumes the search, which finds the repeated 6.
  KVFWNode* second6 = KVFWListFindInt(&a.l, 6, 0, first6->next);
  ASSERT_NE(second6, nullptr);
  EXPECT_NE(first6, second6);
  EXPECT_EQ(KVFWListFindInt(&a.l, 8, 0, nullptr), nullptr);
  // A find past the element never matches.
  EXPECT_EQ(KVFWListFindInt(&a.l, 6, 2, nullptr), nullptr);

  c.add(1);
  // Take-over likewise drops the destination's own 1.
  KVFWListTakeOver(&b.l, &c.l);
  EXPECT_EQ(values(c.l), (std::vector<int32_t>{5, 6, 7, 6}));
  EXPECT_EQ(b.l.head, nullptr);  // one owner: the source is empty
  EXPECT_EQ(b.l.count, 0);
}

TEST(FwList, MoveBeforeAndAfterRepairEnds) {
  IntList a;
  KVFWNode* n1 = a.add(1);
  KVFWNode* n2 = a.add(2);
  KVFWNode* n3 = a.add(3);
  // MoveBefore puts the second node before the first, turning 1,2,3 into 3,1,2. MoveAfter puts it
  // after, including onto the tail, where n1 ends up last.
  EXPECT_EQ(KVFWListMoveBefore(&a.l, n1, n3), 1);
  EXPECT_EQ(values(a.l), (std::vector<int32_t>{3, 1, 2}));
  EXPECT_EQ(KVFWListMoveAfter(&a.l, n2, n3), 1);
  EXPECT_EQ(values(a.l), (std::vector<int32_t>{1, 2, 3}));
  EXPECT_EQ(KVFWListMoveAfter(&a.l, n3, n1), 1);
  EXPECT_EQ(values(a.l), (std::vector<int32_t>{2, 3, 1}));
  // A node moved relative to itself, or to a null anchor, returns 0 and leaves the order
  // untouched.
  EXPECT_EQ(KVFWListMoveBefore(&a.l, n2, n2), 0);
  EXPECT_EQ(KVFWListMoveBefore(&a.l, nullptr, n2), 0);
  EXPECT_EQ(values(a.l), (std::vector<int32_t>{2, 3, 1}));
}

TEST(FwList, RemovingTheCursorNodeLeavesTheCursorOnALiveNode) {
  IntList a;
  a.add(1);
  KVFWNode* n2 = a.add(2);
  a.add(3);
  // First then Next leaves the cursor on the 2 that is removed; the removal moves it on to the
  // following node.
  KVFWListFirst(&a.l);
  KVFWListNext(&a.l);
  KVFWListRemove(&a.l, n2);
  ASSERT_NE(a.l.cursor, nullptr);
  EXPECT_EQ(*fw_elem<int32_t>(a.l.cursor), 3);
}

}  // namespace
}  // namespace kv
