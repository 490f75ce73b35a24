/*
 * Tests THugeSortedList, a sorted list stored as a run of blocks, and the simpler TSortedList.
 * Both are driven through small subclasses that compare items by key, and the huge list's subclass
 * also counts each item it releases. A randomized test applies adds, finds, deletes, destroys,
 * removes and clears to the list and to a plain sorted vector of pointers in step. After each step
 * ExpectMatches checks the block invariants and that Get, ForEach and cursor walking all agree
 * with the vector by pointer identity. Focused tests then pin down split shape, dropping empty
 * blocks, where duplicates go, out-of-range errors and TSortedList's capacity growth.
 */
#include "sites/ListofLists.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

namespace qx {
namespace {

// Key decides the order. Id tells equal-key items apart, so a test can see which of them it got
// back.
struct TItem {
    int Key = 0;
    int Id = 0;
};

// Deliberately not -1/0/1: callers' comparisons return any sign-carrying value.
int CompareKeys(const TItem* item, const TItem* key) {
    // Key 5 against key 2 gives 9, and key 2 against 5 gives -9. The tests' keys stay small, so
    // the subtraction cannot overflow.
    return (item->Key - key->Key) * 3;
}

// Owns its items and counts every release.
class TTestList : public THugeSortedList<TItem> {
  public:
    // A null frees pointer means releases are simply not counted.
    explicit TTestList(int blockSize, int* frees = nullptr) : THugeSortedList(blockSize), Frees(frees) {}
    // Clear runs in this destructor, not in the base one. Only from here does the FreeItem
    // override below still get the virtual call, so every remaining item is counted and deleted.
    ~TTestList() override { Clear(); }

    int Compare(const TItem* item, const TItem* key) const override { return CompareKeys(item, key); }
    // Counting before the delete lets tests prove that each item is released exactly once, and
    // only by the calls that should release it.
    void FreeItem(TItem* item) override {
        if (Frees != nullptr) ++*Frees;
        delete item;
    }

    int* Frees;
};

class TTestSortedList : public TSortedList<TItem, TItem> {
  public:
    // DestroyAll runs here for the same reason as in TTestList: in the base destructor, Compare
    // and the derived overrides are no longer reached.
    ~TTestSortedList() override { DestroyAll(); }
    int Compare(const TItem* item, const TItem* key) const override { return CompareKeys(item, key); }
};

// Lists the keys in ForEach order. Tests use it to compare the visible sequence with a literal
// list.
std::vector<int> Keys(const TTestList& list) {
    std::vector<int> keys;
    list.ForEach([&](const TItem* item) { keys.push_back(item->Key); });
    return keys;
}

// Lists how many items each block holds, in block order. Tests use it to see splits and dropped
// blocks.
std::vector<int> BlockLengths(const TTestList& list) {
    std::vector<int> lengths;
    for (int b = 0; b < list.BlockCount(); ++b) lengths.push_back(list.BlockLength(b));
    return lengths;
}

// Every structural invariant plus agreement with the expected sequence, by identity.
void ExpectMatches(const TTestList& list, const std::vector<TItem*>& model) {
    ASSERT_EQ(list.Count(), static_cast<int>(model.size()));
    int sum = 0;
    // Each block must hold between 1 and BlockSize-1 items. An empty block means a drop was
    // missed, and a full one means a split was missed.
    for (int b = 0; b < list.BlockCount(); ++b) {
        const int length = list.BlockLength(b);
        ASSERT_GE(length, 1) << "empty block " << b;
        ASSERT_LT(length, list.BlockSize) << "block " << b;
        sum += length;
    }
    // The block lengths must add up to Count, so no item is counted twice or lost between blocks.
    ASSERT_EQ(sum, list.Count());

    std::vector<const TItem*> visited;
    list.ForEach([&](const TItem* item) { visited.push_back(item); });
    ASSERT_TRUE(std::equal(visited.begin(), visited.end(), model.begin(), model.end()));

    for (int i = 0; i < list.Count(); ++i) ASSERT_EQ(list.Get(i), model[static_cast<std::size_t>(i)]) << i;

    // A cursor walk from index 0 must visit the same pointers as ForEach and Get. The guard below
    // keeps an empty list from being dereferenced at all.
    std::vector<const TItem*> walked;
    THugeSortedList<TItem>::TCursor cursor;
    list.CursorAt(0, cursor);
    if (!model.empty()) {
        do walked.push_back(list.ItemAtCursor(cursor));
        while (list.Next(cursor));
    }
    ASSERT_TRUE(std::equal(walked.begin(), walked.end(), model.begin(), model.end()));
}

// Where a new item belongs in the expected sequence: before every equal item.
std::size_t ModelPosition(const std::vector<TItem*>& model, int key) {
    // lower_bound on Key < k gives the first slot whose key is not smaller. For keys {1,5,5,9},
    // key 5 gives 1, which is where the list must put a newcomer with equal items present.
    return static_cast<std::size_t>(std::lower_bound(model.begin(), model.end(), key,
                                                     [](const TItem* item, int k) { return item->Key < k; }) -
                                    model.begin());
}

// Random operations against a plain sorted vector, checking everything after every step.
class HugeSortedListModelTest : public ::testing::TestWithParam<std::tuple<int, bool>> {};

TEST_P(HugeSortedListModelTest, AgreesWithSortedVector) {
    // INSTANTIATE below combines block sizes 2, 4 and 7 with duplicates off and on, which makes
    // six runs.
    const auto [blockSize, duplicates] = GetParam();
    // frees is declared before list so that it still exists when the list's destructor runs Clear.
    int frees = 0;
    TTestList list(blockSize, &frees);
    list.SetDuplicates(duplicates);
    std::vector<TItem*> model;
    int expectedFrees = 0;
    int nextId = 0;
    // The seed comes from the parameters, so each run repeats exactly yet differs from the others.
    // For example, block size 4 with duplicates gives seed 9.
    std::mt19937 random(static_cast<unsigned>(blockSize * 2 + (duplicates ? 1 : 0)));
    // A narrow key range with duplicates makes long equal runs that straddle blocks.
    const int keyRange = duplicates ? 12 : 120;
    // pick(n) draws uniformly from 0 to n-1.
    auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(random); };

    // Steps 0–599 grow, 600–1199 shrink, and so on, giving ten phases.
    for (int step = 0; step < 6000; ++step) {
        SCOPED_TRACE(step);
        // Alternately grow and shrink, so that blocks are both split and dropped.
        const bool growing = (step / 600) % 2 == 0;
        // other is drawn on every step, even when the step adds, so both draws advance the
        // generator the same way whatever branch runs.
        const int other = pick(100);
        // An add happens 60% of the time while growing and 20% while shrinking. Otherwise other
        // picks one of the remaining operations.
        if (pick(100) < (growing ? 60 : 20)) {
            auto* item = new TItem{pick(keyRange), nextId++};
            const std::size_t at = ModelPosition(model, item->Key);
            // An equal key already present decides the outcome when duplicates are off: Add must
            // refuse with -1 and must not free the item.
            const bool exists = at < model.size() && model[at]->Key == item->Key;
            const int index = list.Add(item);
            if (exists && !duplicates) {
                ASSERT_EQ(index, -1);
                delete item;  // refused: still ours
            } else {
                // An accepted item must land at the lower_bound position. The list's Cursor must
                // then point at it.
                ASSERT_EQ(index, static_cast<int>(at));
                model.insert(model.begin() + index, item);
                // ItemAtCursor is given a copy because it can move the cursor it is handed, as the
                // iteration test below shows.
                THugeSortedList<TItem>::TCursor cursor = list.Cursor;
                ASSERT_EQ(list.ItemAtCursor(cursor), item);
            }
        } else if (other < 20) {
            // Id -1 marks a probe key that is never stored.
            TItem key{pick(keyRange), -1};
            const std::size_t at = ModelPosition(model, key.Key);
            const bool exists = at < model.size() && model[at]->Key == key.Key;
            // -2 matches no real result, so a Find that skipped writing index would be caught.
            int index = -2;
            // Find reports the lower_bound position whether or not the key is there. Its cursor
            // sits at that position, and past the last item it yields nullptr.
            ASSERT_EQ(list.Find(&key, index), exists);
            ASSERT_EQ(index, static_cast<int>(at));
            THugeSortedList<TItem>::TCursor cursor = list.Cursor;
            ASSERT_EQ(list.ItemAtCursor(cursor), at < model.size() ? model[at] : nullptr);
            ASSERT_EQ(list.FindItem(&key), exists ? model[at] : nullptr);
        } else if (model.empty()) {
            continue;
        } else if (other < 45) {
            const int index = pick(static_cast<int>(model.size()));
            TItem* item = model[static_cast<std::size_t>(index)];
            // Delete takes the item out without releasing it. The test then deletes it itself and
            // frees does not move.
            list.Delete(index);
            model.erase(model.begin() + index);
            delete item;
        } else if (other < 70) {
            const int index = pick(static_cast<int>(model.size()));
            // DestroyAt releases through FreeItem, so the expected release count goes up by one.
            list.DestroyAt(index);
            model.erase(model.begin() + index);
            ++expectedFrees;
        } else if (other < 92) {
            const int index = pick(static_cast<int>(model.size()));
            TItem* item = model[static_cast<std::size_t>(index)];
            // IndexOf and Remove look items up by pointer. A second Remove of the same pointer
            // must find nothing and return -1.
            ASSERT_EQ(list.IndexOf(item), index);
            ASSERT_EQ(list.Remove(item), index);
            ASSERT_EQ(list.Remove(item), -1);
            model.erase(model.begin() + index);
            delete item;
        } else if (other < 98) {
            // The index is either -1 or Count, one step outside the range on each side.
            // ExpectMatches afterwards confirms that the throwing calls changed nothing.
            const int index = pick(2) == 0 ? -1 : static_cast<int>(model.size());
            EXPECT_THROW(list.Delete(index), EListError);
            EXPECT_THROW(list.DestroyAt(index), EListError);
        } else if (pick(10) == 0) {
            expectedFrees += static_cast<int>(model.size());
            list.Clear();
            model.clear();
        }
        ASSERT_EQ(frees, expectedFrees);
        ASSERT_NO_FATAL_FAILURE(ExpectMatches(list, model));
    }
    const int remaining = static_cast<int>(model.size());
    list.Clear();
    // The last Clear releases what is left. The destructor's Clear then finds the list empty, so
    // the count stays as checked.
    EXPECT_EQ(frees, expectedFrees + remaining);
}

// Six parameter combinations in all.
INSTANTIATE_TEST_SUITE_P(BlockSizes, HugeSortedListModelTest,
                         ::testing::Combine(::testing::Values(2, 4, 7), ::testing::Bool()));

// The eighth item into a block of BlockSize 8 splits it 4 + 4 wherever it lands, and the cursor
// follows the new item into the second half.
TEST(HugeSortedListTest, SplitKeepsFirstHalfAndMovesCursorWithNewItem) {
    for (int slot = 0; slot <= 7; ++slot) {
        SCOPED_TRACE(slot);
        TTestList list(8);
        // Keys 10 to 70 fill one block to seven items, one below BlockSize.
        for (int k = 1; k <= 7; ++k) ASSERT_EQ(list.Add(new TItem{k * 10, k}), k - 1);
        ASSERT_EQ(list.BlockCount(), 1);

        // Key slot*10+5 falls just after the slot-th existing key. For example, slot 0 gives key
        // 5, which goes first, and slot 7 gives key 75, which goes last.
        auto* item = new TItem{slot * 10 + 5, 99};
        EXPECT_EQ(list.Add(item), slot);
        EXPECT_EQ(BlockLengths(list), (std::vector<int>{4, 4}));
        EXPECT_EQ(list.Get(slot), item);
        // Slots 0–3 stay in the first half and 4–7 move to the second. For example, slot 5 gives
        // block 1, position 1.
        EXPECT_EQ(list.Cursor.Block, slot < 4 ? 0 : 1);
        EXPECT_EQ(list.Cursor.Position, slot % 4);
        THugeSortedList<TItem>::TCursor cursor = list.Cursor;
        EXPECT_EQ(list.ItemAtCursor(cursor), item);

        std::vector<int> expected{10, 20, 30, 40, 50, 60, 70};
        expected.insert(expected.begin() + slot, slot * 10 + 5);
        EXPECT_EQ(Keys(list), expected);
        for (int i = 0; i < 8; ++i) EXPECT_EQ(list.Get(i)->Key, expected[static_cast<std::size_t>(i)]);
    }
}

TEST(HugeSortedListTest, AddToEmptyListMakesOneBlock) {
    TTestList list(8);
    EXPECT_EQ(list.Add(new TItem{5, 0}), 0);
    EXPECT_EQ(BlockLengths(list), std::vector<int>{1});
    EXPECT_EQ(list.Count(), 1);
}

TEST(HugeSortedListTest, RemovingLastItemOfBlockDropsBlock) {
    int frees = 0;
    TTestList list(4, &frees);
    // With BlockSize 4, the fourth add fills a block, and the block splits 2 + 2.
    for (int k = 0; k < 4; ++k) list.Add(new TItem{k, k});
    ASSERT_EQ(BlockLengths(list), (std::vector<int>{2, 2}));

    list.DestroyAt(0);
    auto* kept = list.Get(0);
    // Delete does not release, so the item is deleted by hand. Only the two DestroyAt calls and
    // the two at the end count, which makes three releases.
    list.Delete(0);
    delete kept;
    EXPECT_EQ(BlockLengths(list), std::vector<int>{2});
    EXPECT_EQ(Keys(list), (std::vector<int>{2, 3}));

    list.DestroyAt(1);
    list.DestroyAt(0);
    EXPECT_EQ(list.BlockCount(), 0);
    EXPECT_EQ(frees, 3);
    // Still usable once emptied.
    EXPECT_EQ(list.Add(new TItem{7, 7}), 0);
    EXPECT_EQ(BlockLengths(list), std::vector<int>{1});
}

TEST(HugeSortedListTest, RefusedDuplicateStaysWithCaller) {
    int frees = 0;
    TTestList list(4, &frees);
    // Duplicates stay off, so every equal key is refused.
    for (int k = 0; k < 6; ++k) list.Add(new TItem{k, k});

    for (int k : {0, 3, 5}) {
        auto* twin = new TItem{k, 100 + k};
        EXPECT_EQ(list.Add(twin), -1);
        EXPECT_EQ(list.IndexOf(twin), -1);
        EXPECT_EQ(twin->Id, 100 + k);  // a freed item would show up here under ASan
        delete twin;
    }
    EXPECT_EQ(list.Count(), 6);
    EXPECT_EQ(frees, 0);
}

TEST(HugeSortedListTest, DuplicatesGoBeforeEqualItemsAcrossBlockBoundary) {
    TTestList list(4);
    list.SetDuplicates(true);
    auto* low = new TItem{1, 0};
    auto* a = new TItem{5, 1};
    auto* b = new TItem{5, 2};
    auto* c = new TItem{5, 3};
    EXPECT_EQ(list.Add(low), 0);
    // Each later 5 goes before the 5s already present. After c, the single block holds low, c, b,
    // a.
    EXPECT_EQ(list.Add(a), 1);
    EXPECT_EQ(list.Add(b), 1);
    EXPECT_EQ(list.Add(c), 1);
    // The split leaves the run of 5s starting at the end of the first block.
    ASSERT_EQ(BlockLengths(list), (std::vector<int>{2, 2}));
    ASSERT_EQ(list.Get(1), c);

    TItem key{5, -1};
    int index = -1;
    // Find stops at the first 5, which is the last one added, even though the run of 5s crosses a
    // block boundary.
    EXPECT_TRUE(list.Find(&key, index));
    EXPECT_EQ(index, 1);
    EXPECT_EQ(list.FindItem(&key), c);

    auto* d = new TItem{5, 4};
    // d also goes in at index 1, ahead of c.
    EXPECT_EQ(list.Add(d), 1);
    std::vector<TItem*> expected{low, d, c, b, a};
    ExpectMatches(list, expected);
}

TEST(HugeSortedListTest, SetDuplicatesReachesExistingBlocks) {
    TTestList list(8);
    auto* first = new TItem{5, 0};
    list.Add(first);
    list.SetDuplicates(true);
    std::vector<TItem*> expected{first};
    // Each accepted 5 goes in front, so the expected order is newest first, with first at the end.
    for (int id = 1; id <= 4; ++id) {
        auto* item = new TItem{5, id};
        EXPECT_EQ(list.Add(item), 0) << id;
        expected.insert(expected.begin(), item);
    }
    ExpectMatches(list, expected);
}

TEST(HugeSortedListTest, FindOnEmptyList) {
    TTestList list(4);
    TItem key{1, 0};
    int index = -1;
    // On an empty list the insertion index is 0 and the cursor rests at block 0, position 0.
    EXPECT_FALSE(list.Find(&key, index));
    EXPECT_EQ(index, 0);
    EXPECT_EQ(list.Cursor.Block, 0);
    EXPECT_EQ(list.Cursor.Position, 0);
    EXPECT_EQ(list.FindItem(&key), nullptr);
}

TEST(HugeSortedListTest, OutOfRangeIndexNamesIndexAndLeavesListAlone) {
    int frees = 0;
    TTestList list(4, &frees);
    for (int k = 0; k < 5; ++k) list.Add(new TItem{k, k});
    const std::vector<int> before = Keys(list);

    struct Case {
        const char* name;
        std::function<void(TTestList&, int)> call;
    };
    const Case cases[] = {
        {"Get", [](TTestList& l, int i) { l.Get(i); }},
        {"Delete", [](TTestList& l, int i) { l.Delete(i); }},
        {"DestroyAt", [](TTestList& l, int i) { l.DestroyAt(i); }},
    };
    for (const Case& c : cases) {
        // 5 equals Count, the first index past the end. The message must name the exact index, and
        // the list and release count must stay untouched.
        for (int index : {5, -1, 1000}) {
            SCOPED_TRACE(std::string(c.name) + " " + std::to_string(index));
            try {
                c.call(list, index);
                ADD_FAILURE() << "no error";
            } catch (const EListError& e) {
                EXPECT_EQ(e.Message, "List index out of bounds (" + std::to_string(index) + ")");
            }
            EXPECT_EQ(Keys(list), before);
        }
    }
    EXPECT_EQ(frees, 0);
}

TEST(HugeSortedListTest, IndexOfMatchesIdentityNotEquality) {
    TTestList list(4);
    list.SetDuplicates(true);
    std::vector<TItem*> items;
    for (int id = 0; id < 6; ++id) items.push_back(new TItem{3, id});
    // Each equal 3 goes before the earlier ones. The 1 is then placed in front and the 9 at the
    // end, so id 0 ends at index 6 and id 5 at index 1.
    for (TItem* item : items) list.Add(item);
    list.Add(new TItem{1, 10});
    list.Add(new TItem{9, 11});

    // Newest first among the equal items, behind the 1.
    for (int id = 0; id < 6; ++id) EXPECT_EQ(list.IndexOf(items[static_cast<std::size_t>(id)]), 6 - id);
    // stranger has an equal key but is a different object, so identity lookups must miss it.
    TItem stranger{3, 0};
    EXPECT_EQ(list.IndexOf(&stranger), -1);
    EXPECT_EQ(list.Remove(&stranger), -1);
    EXPECT_EQ(list.Count(), 8);
}

TEST(HugeSortedListTest, CursorIterationVisitsEachItemOnceInOrder) {
    TTestList list(4);
    std::mt19937 random(7);
    std::vector<int> keys(50);
    for (int i = 0; i < 50; ++i) keys[static_cast<std::size_t>(i)] = i;
    std::shuffle(keys.begin(), keys.end(), random);
    for (int k : keys) list.Add(new TItem{k, k});
    // Blocks hold at most 3 items with BlockSize 4, so 50 items need more than ten blocks and the
    // walk crosses many boundaries.
    ASSERT_GT(list.BlockCount(), 10);

    std::vector<int> seen;
    THugeSortedList<TItem>::TCursor cursor;
    list.CursorAt(0, cursor);
    EXPECT_EQ(cursor.Block, 0);
    EXPECT_EQ(cursor.Position, 0);
    do seen.push_back(list.ItemAtCursor(cursor)->Key);
    while (list.Next(cursor));
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(seen, keys);
    EXPECT_EQ(list.ItemAtCursor(cursor), nullptr);  // past the end

    // Asking for the cursor at Count gives the -1, -1 marker, which yields no item and cannot
    // advance.
    list.CursorAt(list.Count(), cursor);
    EXPECT_EQ(cursor.Block, -1);
    EXPECT_EQ(cursor.Position, -1);
    EXPECT_EQ(list.ItemAtCursor(cursor), nullptr);
    EXPECT_FALSE(list.Next(cursor));

    // A position run off the end of a block continues at the start of the next.
    cursor = {0, list.BlockLength(0)};
    EXPECT_EQ(list.ItemAtCursor(cursor), list.Get(list.BlockLength(0)));
    EXPECT_EQ(cursor.Block, 1);
    EXPECT_EQ(cursor.Position, 0);
}

TEST(HugeSortedListTest, OwningListFreesEachItemOnce) {
    int frees = 0;
    {
        TTestList list(4, &frees);
        for (int k = 0; k < 20; ++k) list.Add(new TItem{k, k});
        // Two releases here. Clear then releases the other 18, making 20, and the destructor
        // releases the 9 added later, making 29.
        list.DestroyAt(3);
        list.DestroyAt(10);
        EXPECT_EQ(frees, 2);
        list.Clear();
        EXPECT_EQ(frees, 20);
        EXPECT_EQ(list.Count(), 0);
        EXPECT_EQ(list.BlockCount(), 0);

        for (int k = 0; k < 9; ++k) list.Add(new TItem{k, k});
    }
    EXPECT_EQ(frees, 29);
}

TEST(SortedListTest, AddFindAndDuplicates) {
    TTestSortedList list;
    for (int k : {30, 10, 20}) list.Add(new TItem{k, k});
    auto* twin = new TItem{20, 99};
    // Duplicates is off by default, so the equal key is refused and stays with the caller.
    EXPECT_EQ(list.Add(twin), -1);
    delete twin;

    TItem key{25, 0};
    int index = -1;
    EXPECT_FALSE(list.Find(&key, index));
    // 25 is absent, and its insertion point lies between 20 and 30.
    EXPECT_EQ(index, 2);
    key.Key = 20;
    EXPECT_TRUE(list.Find(&key, index));
    EXPECT_EQ(index, 1);

    list.Duplicates = true;
    auto* first = new TItem{20, 1};
    auto* second = new TItem{20, 2};
    // With Duplicates on, equal items go before the existing 20, and Find still reports the first
    // of the run.
    EXPECT_EQ(list.Add(first), 1);
    EXPECT_EQ(list.Add(second), 1);
    EXPECT_TRUE(list.Find(&key, index));
    EXPECT_EQ(index, 1);
    EXPECT_EQ(list.Count(), 5);
}

TEST(SortedListTest, IndexOfItemGivesLastOfARun) {
    TTestSortedList list;
    list.Duplicates = true;
    auto* item = new TItem{4, 0};
    list.Add(new TItem{1, 1});
    list.Add(item);
    list.Add(item);  // the same reference twice in a row
    list.Add(new TItem{8, 2});
    // The same pointer sits at indexes 1 and 2, and IndexOfItem reports the later one.
    EXPECT_EQ(list.IndexOfItem(item), 2);
    TItem stranger{4, 0};
    EXPECT_EQ(list.IndexOfItem(&stranger), -1);
    list.Extract(1);  // keep one reference so the item is destroyed once
}

TEST(SortedListTest, DestroyAtOutOfRangeRaises) {
    TTestSortedList list;
    list.Add(new TItem{1, 1});
    for (int index : {1, -1}) {
        try {
            list.DestroyAt(index);
            ADD_FAILURE() << "no error for " << index;
        } catch (const EListError& e) {
            // Unlike the huge list, TSortedList's out-of-range error text is just the method name.
            EXPECT_STREQ(e.what(), "DestroyAt");
        }
    }
    EXPECT_EQ(list.Count(), 1);
}

TEST(SortedListTest, GrowthSteps) {
    struct Case {
        int delta;
        std::vector<int> capacities;
    };
    const Case cases[] = {
        {0, {4, 8, 16, 32, 48, 64}},
        {-1, {4, 8, 16, 32, 48, 64}},
        {5, {5, 10, 15, 20, 25, 30}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.delta);
        TTestSortedList list;
        list.Delta = c.delta;
        std::vector<int> seen;
        // Items are added until six distinct capacities have been seen, so each list records the
        // first six sizes.
        for (int k = 0; static_cast<int>(seen.size()) < 6; ++k) {
            list.Add(new TItem{k, k});
            if (seen.empty() || seen.back() != list.Capacity()) seen.push_back(list.Capacity());
        }
        EXPECT_EQ(seen, c.capacities);
    }
}

}  // namespace
}  // namespace qx
