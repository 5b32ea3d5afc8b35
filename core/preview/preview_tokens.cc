/*
 * Tracks one current request per item, told apart by sequence number, and cancels the flag of a
 * request that is replaced.
 */
#include "preview/preview_tokens.h"

namespace qm {

SharedCancelToken PreviewTokens::insert(const std::string& item_id, std::uint64_t sequence,
                                        SharedCancelToken flag) {
  std::lock_guard lock(mu_);
  Entry& entry = entries_[item_id];
  // Taken out before the entry is overwritten; null for an item's first request.
  SharedCancelToken old = std::move(entry.flag);
  entry = Entry{sequence, std::move(flag)};
  if (old) old->cancel();
  return old;
}

void PreviewTokens::release(const std::string& item_id, std::uint64_t sequence) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(item_id);
  // If request 8 has replaced request 5, a late release of 5 must leave 8's entry in place.
  if (it != entries_.end() && it->second.sequence == sequence) entries_.erase(it);
}

bool PreviewTokens::is_current(const std::string& item_id, std::uint64_t sequence) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(item_id);
  return it != entries_.end() && it->second.sequence == sequence;
}

void PreviewTokens::cancel_all() {
  std::lock_guard lock(mu_);
  for (auto& [id, entry] : entries_)
    if (entry.flag) entry.flag->cancel();
  entries_.clear();
}

std::size_t PreviewTokens::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace qm
