/*
 * Keeps a locked list of running scans' cancel tokens, so another thread can cancel them all.
 */
#include "service/scan_tokens.h"

#include <algorithm>

namespace qm {

SharedCancelToken ScanTokens::begin() {
  SharedCancelToken token = make_cancel_token();
  std::lock_guard lock(mu_);
  running_.push_back(token);
  return token;
}

void ScanTokens::end(const SharedCancelToken& token) {
  std::lock_guard lock(mu_);
  // Compares pointers, so just this scan's token goes; an unknown one changes nothing.
  running_.erase(std::remove(running_.begin(), running_.end(), token), running_.end());
}

void ScanTokens::cancel_all() {
  std::lock_guard lock(mu_);
  for (const SharedCancelToken& token : running_) token->cancel();
}

}  // namespace qm
