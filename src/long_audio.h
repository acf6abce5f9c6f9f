#pragma once
// Long takes in pieces: a take longer than 180 s is cut at the quietest 50 ms between 150 s and
// 180 s of each piece, and the pieces' results are joined with their times shifted into the take.
#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "src/take_transcript.h"

namespace vorsaline::long_audio {

// Sample indices, start inclusive, end exclusive.
struct Piece {
  std::size_t start = 0;
  std::size_t end = 0;
  bool operator==(const Piece&) const = default;
};

// What one piece gave, with times relative to the piece.
struct PieceResult {
  std::string text;
  std::vector<TimedSegment> segments;
};

std::vector<Piece> split_long_take(std::span<const float> samples);
TakeTranscript join_piece_results(const std::vector<PieceResult>& results, const std::vector<Piece>& pieces);

}  // namespace vorsaline::long_audio
