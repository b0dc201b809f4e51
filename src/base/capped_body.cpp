/*
 * Counts an HTTP body against a limit, piece by piece, and after the first refusal refuses every
 * later piece too.
 */
#include "base/base.h"

namespace velquin {

bool CappedBody::count(const HttpBodyPiece& piece) {
  if (over_limit_) return false;
  bool announced_over = piece.content_length >= 0 && static_cast<std::uint64_t>(piece.content_length) > limit_;
  // Comparing with the room left avoids a sum that could overflow; refused pieces are not added to
  // received_.
  over_limit_ = announced_over || piece.data.size() > limit_ - received_;
  if (over_limit_) return false;
  received_ += piece.data.size();
  return true;
}

bool CappedBody::take(const HttpBodyPiece& piece) {
  if (!count(piece)) return false;
  body_.append(piece.data);
  return true;
}

}  // namespace velquin
