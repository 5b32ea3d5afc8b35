/*
 * Fetches one https address with a blocking libcurl transfer and passes the body to a sink piece
 * by piece. https_fetch sets up the handle and a Transfer on its stack, and libcurl calls on_data
 * for each piece while curl_easy_perform runs. on_data can only abort, so it notes the reason in
 * the Transfer, and https_fetch turns that into an error message afterwards. https_fetch_text is
 * the same transfer with a sink that collects the body in a string.
 */
#include "updater/https_fetch.h"

#include <curl/curl.h>

#include <memory>

namespace qm::app {

namespace {

CoreError fetch_failure(std::string message) { return core_error(ErrorCode::io, std::move(message)); }

// The function-local static runs curl_global_init once, even when several threads make their first
// fetch together.
void curl_ready() {
  static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  (void)ok;
}

struct Transfer {
  CURL* curl = nullptr;
  const FetchSink* sink = nullptr;
  uint64_t received = 0;
  uint64_t max_bytes = 0;
  bool too_large = false;
  bool stopped = false;
  long status = 200;  // another answer stops the transfer before its body is used
};

// A return value other than `len` makes libcurl abort the transfer.
size_t on_data(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  long status = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) {
    t->status = status;
    return CURL_WRITEFUNC_ERROR;
  }
  std::optional<uint64_t> total;
  // libcurl gives -1 for an unknown length, so `total` stays empty then; an announced 0 is kept.
  curl_off_t announced = -1;
  if (curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK &&
      announced >= 0)
    total = static_cast<uint64_t>(announced);
  // Counted before the test: with a limit of 100 and 90 received, a piece of 20 makes 110 and is
  // refused whole.
  t->received += len;
  // An announced length over the limit is refused before the sink sees a byte.
  if (t->max_bytes && (t->received > t->max_bytes || (total && *total > t->max_bytes))) {
    t->too_large = true;
    return CURL_WRITEFUNC_ERROR;
  }
  if (!(*t->sink)(data, len, total)) {
    t->stopped = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return len;
}

}  // namespace

Status https_fetch(const std::string& url, const FetchOptions& options, const FetchSink& sink) {
  if (!url.starts_with("https://")) return fetch_failure("refused a non-https address: " + url);
  curl_ready();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return fetch_failure("the HTTP client could not start");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> connect_to(nullptr,
                                                                         curl_slist_free_all);
  // curl_slist_append returns the list's head, so ownership is released to it and taken back on
  // each turn.
  for (const std::string& entry : options.connect_to)
    connect_to.reset(curl_slist_append(connect_to.release(), entry.c_str()));

  Transfer t;
  t.curl = curl.get();
  t.sink = &sink;
  t.max_bytes = options.max_bytes;
  char error[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // Keeps libcurl from using signals for time-outs, which would disturb a program with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(options.timeout.count()));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 20L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "Quillmark updater");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  if (options.max_bytes)
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.max_bytes));
  if (!options.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, options.ca_file.c_str());
  if (connect_to) curl_easy_setopt(c, CURLOPT_CONNECT_TO, connect_to.get());

  const CURLcode rc = curl_easy_perform(c);
  // An abort by on_data reaches here as a plain write error, so its noted reasons are looked at
  // before the general `rc` message.
  if (t.status != 200)
    return fetch_failure("the server answered " + std::to_string(t.status) + " for " + url);
  if (t.too_large || rc == CURLE_FILESIZE_EXCEEDED)
    return fetch_failure("the download from " + url + " is larger than allowed");
  if (rc != CURLE_OK) {
    if (t.stopped) return fetch_failure("the download from " + url + " was stopped");
    std::string why = error[0] ? error : curl_easy_strerror(rc);
    return fetch_failure("the download from " + url + " failed: " + why);
  }
  // on_data does not run for an empty body, so a 404 without one leaves t.status at 200 and is
  // caught here.
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200)
    return fetch_failure("the server answered " + std::to_string(status) + " for " + url);
  return {};
}

Expected<std::string> https_fetch_text(const std::string& url, const FetchOptions& options) {
  std::string body;
  QM_TRY(https_fetch(url, options, [&](const char* d, size_t n, std::optional<uint64_t>) {
    body.append(d, n);
    return true;
  }));
  return body;
}

}  // namespace qm::app
