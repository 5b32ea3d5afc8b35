// Row filtering of PNG image data by whole-image strategies: every row gets one of the five PNG
// filters, chosen by a fixed type or by a per-row heuristic.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qm::pngopt {

enum class FilterStrategy : uint8_t {
  none,            // type 0 everywhere
  sub,             // type 1 everywhere
  up,              // type 2 everywhere
  average,         // type 3 everywhere
  paeth,           // type 4 everywhere
  min_sum,         // per row: the smallest sum of the filtered bytes as signed values
  entropy,         // per row: the lowest Shannon entropy of the filtered bytes
  bigrams,         // per row: the fewest distinct byte pairs
  bigram_entropy,  // per row: the lowest entropy of the byte pairs
  brute_force,     // per row: the smallest Deflate output of the row after the previous lines
};

inline constexpr FilterStrategy kAllStrategies[] = {
    FilterStrategy::none,    FilterStrategy::sub,         FilterStrategy::up,
    FilterStrategy::average, FilterStrategy::paeth,       FilterStrategy::min_sum,
    FilterStrategy::entropy, FilterStrategy::bigrams,     FilterStrategy::bigram_entropy,
    FilterStrategy::brute_force};

// The filter type a strategy gives every row (0 to 4), or -1 for a per-row choice.
int fixed_filter(FilterStrategy strategy);

// Lines of context the brute-force strategy compresses with each trial row.
inline constexpr int kBruteForceLines = 3;

// The filtered data of every pass (a filter byte before each row), concatenated. `bpp` is the
// filter distance in bytes. `types`, when given, gets each row's filter type in order: the
// filtering's whole choice, from which filter_rows builds it again. Nothing when `stop` was
// raised along the way.
std::string filter_image(const std::vector<std::vector<std::string>>& passes, int bpp,
                         FilterStrategy strategy, std::vector<uint8_t>* types = nullptr,
                         const std::atomic<bool>* stop = nullptr);

// Each row's filter type under `strategy`, in order, as filter_image gives them, without keeping
// the filtering; none when `stop` was raised along the way.
std::optional<std::vector<uint8_t>> choose_filters(const std::vector<std::vector<std::string>>& passes,
                                                   int bpp, FilterStrategy strategy,
                                                   const std::atomic<bool>* stop = nullptr);

// Rows [begin, end) of one pass filtered with their types (one per row of the pass), appended
// to `out`: a piece of filter_rows' answer.
void filter_rows_into(const std::vector<std::string>& rows, int bpp, const std::vector<uint8_t>& types,
                      size_t begin, size_t end, std::string& out);
// The same written at `at`, which has room for them.
void filter_rows_to(const std::vector<std::string>& rows, int bpp, const std::vector<uint8_t>& types,
                    size_t begin, size_t end, uint8_t* at);

// The filtered data of every pass with the rows' filter types given (one per row, in order).
std::string filter_rows(const std::vector<std::vector<std::string>>& passes, int bpp,
                        const std::vector<uint8_t>& types);

}  // namespace qm::pngopt
