// The cancel tokens of the itemsAdd calls still walking or probing: `stop` of every job and
// `itemsClear` cancel them all, and so does the core's exit.
#pragma once

#include <mutex>
#include <vector>

#include "base/cancel_token.h"

namespace qm {

class ScanTokens {
 public:
  // A fresh token, cancelled by cancel_all until `end` takes it back.
  SharedCancelToken begin();
  void end(const SharedCancelToken& token);
  void cancel_all();

 private:
  std::mutex mu_;
  std::vector<SharedCancelToken> running_;
};

// begin() on construction, end() on destruction.
class ScanTokenScope {
 public:
  explicit ScanTokenScope(ScanTokens& tokens) : tokens_(tokens), token_(tokens.begin()) {}
  ScanTokenScope(const ScanTokenScope&) = delete;
  ScanTokenScope& operator=(const ScanTokenScope&) = delete;
  ~ScanTokenScope() { tokens_.end(token_); }
  const CancelToken& token() const { return *token_; }

 private:
  ScanTokens& tokens_;
  SharedCancelToken token_;
};

}  // namespace qm
