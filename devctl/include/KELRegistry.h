#ifndef DEVCTL_KELREGISTRY_H
#define DEVCTL_KELREGISTRY_H

// The one registry behind every plug-in point of the library and the server
// (board, loop-controller and networked-device models, device wires,
// interpreter device kinds, engines): a key to an entry, filled by
// registrations during static initialisation and read afterwards, from any
// thread. What happens to a key registered twice is the Duplicate argument:
//   KELRefuseDuplicates  the first registration stays, Add answers false;
//   KELReplaceDuplicates the later registration wins.
// An entry keeps its place in memory until it is removed or replaced, so the
// pointer Find answers stays valid in a registry that does neither; the others
// read with Get, which answers a copy.
//
// Own the registry in a function-local static made by the first call (and
// never destroyed), so registrations from any translation unit find it:
//   Models& TheModels() { static Models* models = new Models; return *models; }

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

struct KELRefuseDuplicates {
  static constexpr bool kReplace = false;
};

struct KELReplaceDuplicates {
  static constexpr bool kReplace = true;
};

template <typename Key, typename Entry, typename Duplicate, typename Less = std::less<Key>>
class KELRegistry {
 public:
  // False when the rule refuses a second registration of the key.
  bool Add(const Key& key, Entry entry) {
    return Add(key, std::move(entry), [](const Entry&) { return false; });
  }

  // As Add, and false as well when clashes(other) holds for an entry already
  // there: a second field that must be unique too (a type code beside a name).
  template <typename Clash>
  bool Add(const Key& key, Entry entry, Clash clashes) {
    std::lock_guard<std::mutex> guard(m_mutex);
    for (const auto& other : m_entries)
      if (!(Duplicate::kReplace && SameKey(other.first, key)) && clashes(other.second))
        return false;
    auto found = m_entries.find(key);
    if (found != m_entries.end()) {
      if (!Duplicate::kReplace) return false;
      found->second = std::move(entry);
      return true;
    }
    m_entries.emplace(key, std::move(entry));
    m_order.push_back(key);
    return true;
  }

  // False when nothing was registered under the key.
  bool Remove(const Key& key) {
    std::lock_guard<std::mutex> guard(m_mutex);
    if (m_entries.erase(key) == 0) return false;
    for (auto it = m_order.begin(); it != m_order.end(); ++it) {
      if (SameKey(*it, key)) {
        m_order.erase(it);
        break;
      }
    }
    return true;
  }

  const Entry* Find(const Key& key) const {
    std::lock_guard<std::mutex> guard(m_mutex);
    auto found = m_entries.find(key);
    return found == m_entries.end() ? nullptr : &found->second;
  }

  std::optional<Entry> Get(const Key& key) const {
    std::lock_guard<std::mutex> guard(m_mutex);
    auto found = m_entries.find(key);
    if (found == m_entries.end()) return std::nullopt;
    return found->second;
  }

  bool Contains(const Key& key) const { return Find(key) != nullptr; }

  // The first entry, in registration order, for which match(entry) holds.
  template <typename Match>
  const Entry* FindIf(Match match) const {
    std::lock_guard<std::mutex> guard(m_mutex);
    for (const Key& key : m_order) {
      const Entry& entry = m_entries.find(key)->second;
      if (match(entry)) return &entry;
    }
    return nullptr;
  }

 private:
  static bool SameKey(const Key& a, const Key& b) { return !Less()(a, b) && !Less()(b, a); }

  mutable std::mutex m_mutex;
  std::map<Key, Entry, Less> m_entries;
  std::vector<Key> m_order;  // registration order, for FindIf
};

#endif
