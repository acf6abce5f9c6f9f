/*
 * Cuts a long recording at quiet moments and later merges the per-piece results into one
 * transcript. Both halves rely on the same list of pieces: the join pairs results with pieces by
 * index and takes each piece's start as its time offset, so the order must be kept.
 */
#include "src/long_audio.h"

#include "src/base/text.h"

namespace vorsaline::long_audio {
namespace {
constexpr std::size_t kMaxPiece = 2'880'000;   // 180 s
constexpr std::size_t kScanStart = 2'400'000;  // 150 s
constexpr std::size_t kWindow = 800;           // 50 ms
constexpr std::size_t kWindows = 600;
}  // namespace

std::vector<Piece> split_long_take(std::span<const float> samples) {
  std::vector<Piece> pieces;
  std::size_t b = 0;
  while (samples.size() - b > kMaxPiece) {
    std::size_t best_start = b + kScanStart;
    float best = 0.0f;
    for (std::size_t k = 0; k < kWindows; ++k) {
      const std::size_t start = b + kScanStart + kWindow * k;
      float energy = 0.0f;
      for (std::size_t i = start; i < start + kWindow; ++i) energy += samples[i] * samples[i];
      // A tie goes to the later window: in pure digital silence the last one wins, starting at
      // 2,879,200, and the first cut lands in its middle at 2,879,600.
      if (k == 0 || energy <= best) {
        best = energy;
        best_start = start;
      }
    }
    const std::size_t cut = best_start + kWindow / 2;
    pieces.push_back({b, cut});
    b = cut;
  }
  pieces.push_back({b, samples.size()});
  return pieces;
}

TakeTranscript join_piece_results(const std::vector<PieceResult>& results, const std::vector<Piece>& pieces) {
  TakeTranscript out;
  for (std::size_t i = 0; i < results.size() && i < pieces.size(); ++i) {
    auto text = trim_unicode_space(results[i].text);
    if (!text.empty()) {
      if (!out.text.empty()) out.text += ' ';
      out.text += text;
    }
    // Sixteen samples make a millisecond, so a piece starting at 2,879,600 shifts by 179,975 ms.
    const std::uint64_t shift = pieces[i].start / 16;
    for (TimedSegment seg : results[i].segments) {
      seg.start_ms += shift;
      seg.end_ms += shift;
      out.segments.push_back(std::move(seg));
    }
  }
  return out;
}

}  // namespace vorsaline::long_audio
