/*
 * Turns a picture decoder's failure into one sentence about the file. The FaultWords found in a
 * library's rows choose the sentence, the library's own text is added in parentheses, and the
 * error code joins the finished message last.
 */
#include "imagesource/decoder_fault.h"

namespace qm::imgsrc {

FaultWords fault_by_text(std::span<const FaultRow<std::string_view>> rows, std::string_view text) {
  // Rows are tried in order, so a specific key must stand before a more general one that it
  // contains. An empty key would be found in every text, hence the skip.
  for (const FaultRow<std::string_view>& row : rows)
    if (!row.key.empty() && text.find(row.key) != std::string_view::npos) return row.words;
  return {};
}

std::string fault_message(std::string_view format, const FaultWords& words,
                          std::string_view library, std::string_view text) {
  const std::string f(format);
  std::string out;
  switch (words.fault) {
    case Fault::damaged: out = "The " + f + " file is damaged"; break;
    case Fault::cut_short: out = "The " + f + " file is cut short"; break;
    case Fault::unsupported: out = "The " + f + " file uses a feature that cannot be read"; break;
    case Fault::too_large: out = "The " + f + " picture is too large to process"; break;
    case Fault::no_memory: out = "There was not enough memory to read the " + f + " file"; break;
    case Fault::unreadable: out = "The " + f + " file could not be read"; break;
  }
  if (!words.what.empty()) {
    out += ": ";
    out += words.what;
  }
  // Some libraries end their text with a line break.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
    text.remove_suffix(1);
  // Tested after the trimming, so a text of nothing but line breaks and spaces adds no empty
  // parenthesis.
  if (!text.empty()) {
    out += " (";
    out += library;
    out += ": ";
    out += text;
    out += ')';
  }
  return out;
}

CoreError decoder_fault(ErrorCode code, std::string_view format, const FaultWords& words,
                        std::string_view library, std::string_view text) {
  return core_error(code, fault_message(format, words, library, text));
}

}  // namespace qm::imgsrc
