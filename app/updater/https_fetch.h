// HTTPS downloads over libcurl: https only (redirects too), the peer's certificate and name
// verified, a whole-request time-out.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "quillmark/error.h"

namespace qm::app {

struct FetchOptions {
  std::chrono::seconds timeout{20};
  uint64_t max_bytes = 0;  // 0: no limit
  // Test-only: a CA bundle in place of the system's, and CURLOPT_CONNECT_TO entries
  // ("host:port:connect-host:connect-port").
  std::string ca_file;
  std::vector<std::string> connect_to;
};

// Receives each piece and the announced length (absent when none or unreadable); false stops
// the transfer.
using FetchSink =
    std::function<bool(const char* data, size_t size, std::optional<uint64_t> total)>;

// GETs `url` and hands the body to `sink`. "io" for a refused address, a transfer failure, an
// answer other than 200, or a body over `max_bytes` (an announced length over it is refused
// before the sink is called).
Status https_fetch(const std::string& url, const FetchOptions& options, const FetchSink& sink);

// The whole body as text.
Expected<std::string> https_fetch_text(const std::string& url, const FetchOptions& options);

}  // namespace qm::app
