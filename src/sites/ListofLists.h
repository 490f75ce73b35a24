#pragma once
// Sorted containers of object references. THugeSortedList keeps its items in blocks of fewer than
// BlockSize references, so an insertion into a list of many thousands moves at most one block.

#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/Exceptions.h"

namespace qx {

[[noreturn]] void RaiseListIndexError(int index);  // "List index out of bounds (%d)"

// A sorted array of references with binary search. Compare(item, key) orders an item against a key.
template <typename Item, typename Key>
class TSortedList {
public:
    TSortedList() = default;
    // Items are released by owners through DestroyAll: a base destructor cannot reach FreeItem.
    virtual ~TSortedList() = default;
    TSortedList(const TSortedList&) = delete;
    TSortedList& operator=(const TSortedList&) = delete;

    virtual int Compare(const Item* item, const Key* key) const = 0;
    virtual void FreeItem(Item* item) { delete item; }

    // Binary search: whether an equal item exists and where the key belongs. With Duplicates the
    // index is that of the first equal item.
    virtual bool Find(const Key* key, int& index) const {
        int low = 0, high = Count() - 1;
        bool found = false;
        while (low <= high) {
            const int middle = (low + high) / 2;
            const int r = Compare(List[static_cast<std::size_t>(middle)], key);
            if (r < 0) {
                low = middle + 1;
            } else {
                high = middle - 1;
                if (r == 0) {
                    found = true;
                    if (!Duplicates) low = middle;
                }
            }
        }
        index = low;
        return found;
    }

    virtual void DestroyAt(int index) {
        if (index < 0 || index >= Count()) throw EListError("DestroyAt");
        Item* item = List[static_cast<std::size_t>(index)];
        List.erase(List.begin() + index);
        FreeItem(item);
    }

    // Inserts in order; -1 when an equal item exists and duplicates are refused (item not stored).
    int Add(Item* item)
        requires std::is_convertible_v<Item*, const Key*>
    {
        int index = 0;
        if (Find(item, index) && !Duplicates) return -1;
        Insert(index, item);
        return index;
    }

    void DestroyAll() {
        for (int i = Count() - 1; i >= 0; --i) DestroyAt(i);
        Clear();
    }

    // The index of the reference itself; of the last of a run when it occurs several times.
    int IndexOfItem(const Item* item) const {
        for (int i = 0; i < Count(); ++i) {
            if (List[static_cast<std::size_t>(i)] != item) continue;
            if (Duplicates) {
                while (i + 1 < Count() && List[static_cast<std::size_t>(i) + 1] == item) ++i;
            }
            return i;
        }
        return -1;
    }

    void Insert(int index, Item* item) {
        Grow();
        List.insert(List.begin() + index, item);
    }
    void Append(Item* item) {
        Grow();
        List.push_back(item);
    }
    // Removes without releasing.
    Item* Extract(int index) {
        Item* item = List[static_cast<std::size_t>(index)];
        List.erase(List.begin() + index);
        return item;
    }
    void Clear() { List.clear(); }

    int Count() const { return static_cast<int>(List.size()); }
    int Capacity() const { return static_cast<int>(List.capacity()); }
    void SetCapacity(int capacity) { List.reserve(static_cast<std::size_t>(capacity)); }
    Item* Get(int index) const {
        if (index < 0 || index >= Count()) RaiseListIndexError(index);
        return List[static_cast<std::size_t>(index)];
    }
    Item* First() const { return List.front(); }
    Item* Last() const { return List.back(); }

    // Moves the items from index on to the end of target, in order.
    void MoveTailTo(int index, TSortedList& target) {
        target.List.insert(target.List.end(), List.begin() + index, List.end());
        List.erase(List.begin() + index, List.end());
    }

    int Delta = 0;  // growth step; 0 or less: 4, 8 or 16 by the current capacity
    bool Duplicates = false;

private:
    void Grow() {
        if (List.size() < List.capacity()) return;
        const int capacity = Capacity();
        const int step = Delta > 0 ? Delta : capacity > 8 ? 16 : capacity > 4 ? 8 : 4;
        List.reserve(static_cast<std::size_t>(capacity + step));
    }

    std::vector<Item*> List;
};

template <typename T>
class THugeSortedList;

// One block of a huge list: compares and releases through its owner.
template <typename T>
class TSubSortedList : public TSortedList<T, T> {
public:
    explicit TSubSortedList(THugeSortedList<T>* owner) : Owner(owner) {}
    int Compare(const T* item, const T* key) const override { return Owner->Compare(item, key); }
    void FreeItem(T* item) override { Owner->FreeItem(item); }

    THugeSortedList<T>* Owner;
};

// The blocks of a huge list, ordered by their first items.
template <typename T>
class TListOfLists : public TSortedList<TSubSortedList<T>, T> {
public:
    explicit TListOfLists(THugeSortedList<T>* owner) : Owner(owner) {}
    ~TListOfLists() override { this->DestroyAll(); }
    int Compare(const TSubSortedList<T>* block, const T* key) const override {
        return Owner->Compare(block->First(), key);
    }
    void FreeItem(TSubSortedList<T>* block) override { delete block; }

    THugeSortedList<T>* Owner;
};

template <typename T>
class THugeSortedList {
public:
    struct TCursor {
        int Block = -1;
        int Position = -1;
    };

    explicit THugeSortedList(int blockSize) : BlockSize(blockSize), Blocks(this) {}
    // Frees the blocks only. Owning subclasses call Clear() in their own destructor, where FreeItem
    // still reaches their override.
    virtual ~THugeSortedList() = default;
    THugeSortedList(const THugeSortedList&) = delete;
    THugeSortedList& operator=(const THugeSortedList&) = delete;

    virtual int Compare(const T* item, const T* key) const = 0;
    virtual void FreeItem(T* item) { delete item; }

    virtual void DestroyAt(int index) {
        T* item = Get(index);
        Delete(index);
        FreeItem(item);
    }

    int Count() const { return FCount; }
    bool Duplicates() const { return FDuplicates; }
    void SetDuplicates(bool flag) {
        FDuplicates = flag;
        Blocks.Duplicates = flag;
        for (int b = 0; b < Blocks.Count(); ++b) Blocks.Get(b)->Duplicates = flag;
    }

    T* Get(int index) const {
        TCursor at;
        if (!Locate(index, at)) RaiseListIndexError(index);
        return Blocks.Get(at.Block)->Get(at.Position);
    }

    // Inserts in order; the global index, or -1 when refused as a duplicate (item not stored).
    int Add(T* item) {
        if (FCount == 0) {
            TSubSortedList<T>* block = NewBlock();
            block->Append(item);
            Blocks.Append(block);
            Cursor = {0, 0};
            FCount = 1;
            return 0;
        }
        TSubSortedList<T>* last = Blocks.Last();
        if (Compare(last->Last(), item) < 0) {  // arriving in order
            last->Append(item);
            Cursor = {Blocks.Count() - 1, last->Count() - 1};
            const int index = FCount;
            Rebalance();
            ++FCount;
            return index;
        }
        int index = 0;
        if (Find(item, index) && !FDuplicates) return -1;
        Blocks.Get(Cursor.Block)->Insert(Cursor.Position, item);
        Rebalance();
        ++FCount;
        return index;
    }

    // Whether an equal item exists; index gets its global index or the insertion point. Sets Cursor.
    bool Find(const T* key, int& index) {
        Cursor = {0, 0};
        index = 0;
        if (FCount == 0) return false;
        int b = 0, p = 0;
        bool found = Blocks.Find(key, b);
        if (found) {
            if (FDuplicates) {
                // The run of equal items may begin at the end of the previous block.
                if (b > 0 && Compare(Blocks.Get(b - 1)->Last(), key) == 0) --b;
                Blocks.Get(b)->Find(key, p);
            }
        } else {
            if (b > 0) --b;
            found = Blocks.Get(b)->Find(key, p);
        }
        Cursor = {b, p};
        index = GlobalIndex(Cursor);
        return found;
    }

    T* FindItem(const T* key) {
        int index = 0;
        if (!Find(key, index)) return nullptr;
        return Blocks.Get(Cursor.Block)->Get(Cursor.Position);
    }

    // Removes without releasing.
    void Delete(int index) {
        if (!Locate(index, Cursor)) RaiseListIndexError(index);
        Blocks.Get(Cursor.Block)->Extract(Cursor.Position);
        Rebalance();
        --FCount;
    }

    // Global index of the reference itself, or -1.
    int IndexOf(const T* item) const {
        int base = 0;
        for (int b = 0; b < Blocks.Count(); ++b) {
            const TSubSortedList<T>* block = Blocks.Get(b);
            const int p = block->IndexOfItem(item);
            if (p >= 0) return base + p;
            base += block->Count();
        }
        return -1;
    }

    int Remove(const T* item) {
        const int index = IndexOf(item);
        if (index >= 0) Delete(index);
        return index;
    }

    void Clear() {
        for (int b = 0; b < Blocks.Count(); ++b) {
            TSubSortedList<T>* block = Blocks.Get(b);
            for (int i = 0; i < block->Count(); ++i) FreeItem(block->Get(i));
            block->Clear();
        }
        Blocks.DestroyAll();
        FCount = 0;
        Cursor = {0, 0};
    }

    // Cursor of a global index, (-1, -1) when out of range.
    void CursorAt(int index, TCursor& cursor) const {
        if (!Locate(index, cursor)) cursor = {-1, -1};
    }

    // The item at the cursor, moving it to the next block's start when it has run off its block.
    T* ItemAtCursor(TCursor& cursor) const {
        if (cursor.Block < 0 || cursor.Block >= Blocks.Count() || cursor.Position < 0) return nullptr;
        if (cursor.Position >= Blocks.Get(cursor.Block)->Count()) {
            if (cursor.Block + 1 >= Blocks.Count()) return nullptr;
            cursor = {cursor.Block + 1, 0};
        }
        return Blocks.Get(cursor.Block)->Get(cursor.Position);
    }

    bool Next(TCursor& cursor) const {
        if (cursor.Block < 0 || cursor.Block >= Blocks.Count()) return false;
        if (++cursor.Position < Blocks.Get(cursor.Block)->Count()) return true;
        if (cursor.Block + 1 >= Blocks.Count()) return false;
        cursor = {cursor.Block + 1, 0};
        return true;
    }

    // Calls visit(item) for every item in order.
    template <typename Visit>
    void ForEach(Visit&& visit) const {
        for (int b = 0; b < Blocks.Count(); ++b) {
            const TSubSortedList<T>* block = Blocks.Get(b);
            for (int i = 0; i < block->Count(); ++i) visit(block->Get(i));
        }
    }

    int BlockCount() const { return Blocks.Count(); }
    int BlockLength(int block) const { return Blocks.Get(block)->Count(); }

    const int BlockSize;  // largest block size plus one
    TCursor Cursor;       // scratch position of the last search

private:
    TSubSortedList<T>* NewBlock() {
        auto* block = new TSubSortedList<T>(this);
        block->SetCapacity(BlockSize);
        block->Delta = BlockSize / 4;
        block->Duplicates = FDuplicates;
        return block;
    }

    bool Locate(int index, TCursor& at) const {
        if (index < 0 || index >= FCount) return false;
        int base = 0;
        for (int b = 0; b < Blocks.Count(); ++b) {
            const int size = Blocks.Get(b)->Count();
            if (index < base + size) {
                at = {b, index - base};
                return true;
            }
            base += size;
        }
        return false;
    }

    int GlobalIndex(const TCursor& at) const {
        int index = at.Position;
        for (int b = 0; b < at.Block; ++b) index += Blocks.Get(b)->Count();
        return index;
    }

    // After a change in the cursor's block: drop it when empty, split it when full.
    void Rebalance() {
        const int b = Cursor.Block;
        TSubSortedList<T>* block = Blocks.Get(b);
        if (block->Count() == 0) {
            Blocks.DestroyAt(b);
            return;
        }
        if (block->Count() < BlockSize) return;
        TSubSortedList<T>* tail = NewBlock();
        block->MoveTailTo(BlockSize / 2, *tail);
        Blocks.Insert(b + 1, tail);
        const int left = block->Count();
        if (Cursor.Position >= left) Cursor = {b + 1, Cursor.Position - left};
    }

    int FCount = 0;
    bool FDuplicates = false;
    TListOfLists<T> Blocks;
};

}  // namespace qx
