#pragma once
// A small insertion-ordered map. Several records keep maps whose order is
// visible (lookups take "the first in map order", and the JSON forms must
// read back byte for byte), which std::map and QMap would sort away.
#include <algorithm>
#include <utility>
#include <vector>

namespace qv {

template <class K, class V>
class OrderedMap {
public:
    using value_type = std::pair<K, V>;
    using const_iterator = typename std::vector<value_type>::const_iterator;
    using iterator = typename std::vector<value_type>::iterator;

    OrderedMap() = default;
    OrderedMap(std::initializer_list<value_type> init) {
        for (const auto &kv : init) set(kv.first, kv.second);
    }

    bool empty() const { return items_.empty(); }
    std::size_t size() const { return items_.size(); }
    const_iterator begin() const { return items_.begin(); }
    const_iterator end() const { return items_.end(); }
    iterator begin() { return items_.begin(); }
    iterator end() { return items_.end(); }

    const V *find(const K &key) const {
        auto it = std::find_if(items_.begin(), items_.end(),
                               [&](const value_type &kv) { return kv.first == key; });
        return it == items_.end() ? nullptr : &it->second;
    }
    V *find(const K &key) {
        auto it = std::find_if(items_.begin(), items_.end(),
                               [&](const value_type &kv) { return kv.first == key; });
        return it == items_.end() ? nullptr : &it->second;
    }
    bool contains(const K &key) const { return find(key) != nullptr; }
    V value(const K &key, const V &def = V{}) const {
        const V *v = find(key);
        return v ? *v : def;
    }
    // Replaces the value in place (keeping the key's position) or appends.
    void set(const K &key, const V &value) {
        if (V *v = find(key))
            *v = value;
        else
            items_.emplace_back(key, value);
    }
    V &operator[](const K &key) {
        if (V *v = find(key)) return *v;
        items_.emplace_back(key, V{});
        return items_.back().second;
    }
    bool remove(const K &key) {
        auto it = std::find_if(items_.begin(), items_.end(),
                               [&](const value_type &kv) { return kv.first == key; });
        if (it == items_.end()) return false;
        items_.erase(it);
        return true;
    }
    void clear() { items_.clear(); }

    bool operator==(const OrderedMap &) const = default;

private:
    std::vector<value_type> items_;
};

} // namespace qv
