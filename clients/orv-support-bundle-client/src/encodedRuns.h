// Runs of script output that can carry encoded bytes, judged by their shape
// rather than by a list of the forms a secret may take: hexadecimal digits
// in any grouping and with any separators (a hex dump, xxd, od -x, 0x, \x,
// %, \u or U+ groups), the backslash escapes of C, JSON and Python, percent
// encoding, quoted-printable, base64 and base64url, each also across line
// breaks. The text is outside bytes: nothing here logs, and every index is
// checked against what is left.
#ifndef SBUNDLE_ENCODED_RUNS_H
#define SBUNDLE_ENCODED_RUNS_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace OrvSb {

// A piece of a secret this long is enough for a run to go.
constexpr size_t kPieceBytes = 4;

// The byte strings a decoded run is searched for: every kPieceBytes piece
// of each, or the whole of one that is shorter.
class Pieces {
 public:
  explicit Pieces(const std::vector<std::string> &strings);
  bool Empty() const { return _windows.empty() && _short.empty(); }
  // Calls 'hit' with the offset and length of every piece in 'bytes'.
  void Find(const std::string &bytes, const std::function<void(size_t, size_t)> &hit) const;

 private:
  bool Has(uint32_t window) const;

  // Sorted; a bit of _filter for each, so that most lookups end there.
  std::vector<uint32_t> _windows;
  std::vector<uint64_t> _filter;
  std::vector<std::string> _short;
};

// A half-open stretch [first, second) of a text.
using Span = std::pair<size_t, size_t>;

// The stretches of 'text' that must not be shown: each run that decodes,
// in one of the ways above, to bytes holding a piece; where escapes stand
// among plain characters, the stretch around the pieces that holds an
// escape or a line break. Sorted and disjoint; empty when nothing holds a
// piece.
std::vector<Span> EncodedSpans(const std::string &text, const Pieces &pieces);

// Appends code point 'cp' as UTF-8 (a lone surrogate as its three bytes).
void AppendUtf8(std::string *out, uint32_t cp);

}  // namespace OrvSb

#endif
