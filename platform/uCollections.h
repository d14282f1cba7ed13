#pragma once
// A shared list of interface references that every holder sees live. Reads hand out
// snapshots, so a reader on one thread never sees the list change under it while
// another thread appends.

#include <QMutex>
#include <functional>
#include <memory>
#include <vector>

template <class T>
class IList {
public:
    using Item = std::shared_ptr<T>;

    void Add(const Item& aItem)
    {
        QMutexLocker lock(&FLock);
        FItems.push_back(aItem);
    }
    int Count() const
    {
        QMutexLocker lock(&FLock);
        return static_cast<int>(FItems.size());
    }
    Item Items(int aIndex) const
    {
        QMutexLocker lock(&FLock);
        return FItems.at(static_cast<size_t>(aIndex));
    }
    Item operator[](int aIndex) const { return Items(aIndex); }
    void Clear()
    {
        std::vector<Item> old;
        {
            QMutexLocker lock(&FLock);
            old.swap(FItems);
        }
    }
    std::vector<Item> ToVector() const
    {
        QMutexLocker lock(&FLock);
        return FItems;
    }
    std::vector<Item> Where(const std::function<bool(const Item&)>& aPredicate) const
    {
        std::vector<Item> r;
        for (const Item& i : ToVector()) {
            if (aPredicate(i))
                r.push_back(i);
        }
        return r;
    }
    // Appends under one lock and returns the new item's index.
    int AddAndIndex(const Item& aItem, const std::function<void(const Item&, int)>& aBeforeAdd)
    {
        QMutexLocker lock(&FLock);
        const int index = static_cast<int>(FItems.size());
        aBeforeAdd(aItem, index);
        FItems.push_back(aItem);
        return index;
    }

private:
    mutable QMutex FLock;
    std::vector<Item> FItems;
};
