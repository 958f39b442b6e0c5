#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

// Designs that depend only on a key (a rate and the settings that shape them), made once per
// process and shared, immutable, by every instance that asks for the same key. For preparation
// only: the audio thread never comes here.
//
// The lock covers only the lookup: the first thread to ask for a key designs it outside the lock,
// and other threads that ask for the same key meanwhile wait for that design instead of repeating
// it; designs for other keys go on at the same time. The last `capacity` keys stay cached; a design
// pushed out of them is still found for as long as anyone holds it, so a key in use is never
// designed twice.
template <typename Key, typename Design> class DesignCache
{
public:
    explicit DesignCache(size_t capacity) : capacity(capacity) {}

    template <typename Make> std::shared_ptr<const Design> get(const Key& key, Make&& make)
    {
        std::shared_future<std::shared_ptr<const Design>> pending;
        std::promise<std::shared_ptr<const Design>> promise;
        {
            const std::lock_guard<std::mutex> lock(mutex);
            for (size_t i = 0; i < entries.size(); ++i)
                if (entries[i].key == key)
                {
                    auto entry = std::move(entries[i]);
                    entries.erase(entries.begin() + (std::ptrdiff_t)i);
                    entries.push_back(entry); // most recently used last
                    pending = entry.design;
                    break;
                }
            if (!pending.valid())
                for (auto& h : held)
                    if (h.key == key)
                        if (auto design = h.design.lock()) return design;
            if (!pending.valid())
            {
                if (entries.size() >= capacity)
                {
                    // Ready designs stay findable through a weak reference while they are held.
                    auto& oldest = entries.front().design;
                    if (oldest.wait_for(std::chrono::seconds(0)) == std::future_status::ready) try
                        {
                            std::erase_if(held, [](const Held& h) { return h.design.expired(); });
                            held.push_back({entries.front().key, oldest.get()});
                        }
                        catch (...)
                        {
                        }
                    entries.erase(entries.begin());
                }
                entries.push_back({key, promise.get_future().share()});
            }
        }
        if (pending.valid()) return pending.get();

        try
        {
            std::shared_ptr<const Design> design = std::make_shared<const Design>(make());
            promise.set_value(design);
            return design;
        }
        catch (...)
        {
            // Those waiting see the failure too; the next request tries again.
            promise.set_exception(std::current_exception());
            forget(key);
            throw;
        }
    }

private:
    struct Entry
    {
        Key key;
        std::shared_future<std::shared_ptr<const Design>> design;
    };
    struct Held
    {
        Key key;
        std::weak_ptr<const Design> design;
    };

    void forget(const Key& key)
    {
        const std::lock_guard<std::mutex> lock(mutex);
        for (size_t i = 0; i < entries.size(); ++i)
            if (entries[i].key == key)
            {
                entries.erase(entries.begin() + (std::ptrdiff_t)i);
                return;
            }
    }

    const size_t capacity;
    std::mutex mutex;
    std::vector<Entry> entries;
    std::vector<Held> held; // pushed out of the entries, found while someone holds them
};
