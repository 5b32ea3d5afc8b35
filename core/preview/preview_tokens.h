// The newest preview request of each item, so that a newer request can tell an older one that
// it was superseded. The superseded flag is that request's cancel token.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "base/cancel_token.h"

namespace qm {

class PreviewTokens {
 public:
  // Records (sequence, flag) as the item's newest request and marks the request it replaced as
  // superseded (under the mutex). Returns the replaced request's flag, or null.
  SharedCancelToken insert(const std::string& item_id, std::uint64_t sequence,
                           SharedCancelToken flag);
  // Removes the item's entry only while it still carries `sequence`.
  void release(const std::string& item_id, std::uint64_t sequence);
  // Whether the key's entry carries `sequence`.
  bool is_current(const std::string& item_id, std::uint64_t sequence) const;
  // Sets every recorded flag and forgets them all (exit path).
  void cancel_all();
  std::size_t size() const;

 private:
  struct Entry {
    std::uint64_t sequence = 0;
    SharedCancelToken flag;
  };
  mutable std::mutex mu_;
  std::map<std::string, Entry> entries_;
};

inline SharedCancelToken preview_token_insert(PreviewTokens& tokens, const std::string& item_id,
                                              std::uint64_t sequence, SharedCancelToken flag) {
  return tokens.insert(item_id, sequence, std::move(flag));
}

inline void preview_token_release(PreviewTokens& tokens, const std::string& item_id,
                                  std::uint64_t sequence) {
  tokens.release(item_id, sequence);
}

}  // namespace qm
