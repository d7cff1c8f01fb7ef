// Backtraces as S-expressions: a frame is the record
// ((process P) (filename F) (line N)), a backtrace the list of its frames.
#pragma once

#include "backtrace/lib/backtrace.h"
#include "backtrace/lib/sexp.h"

namespace q4::backtrace {

// The fields in declaration order. Symbolises captured addresses.
sexp::t sexp_of_frame(const frame& f);
sexp::t sexp_of_t(const t& bt);

// The fields may come in any order. Throws sexp::Of_sexp_error, naming the
// type by where it is declared ("backtrace/lib/backtrace.h.frame_of_sexp: ..."),
// for an atom where a record or list belongs, a field that is not a pair
// (name value) with an atom for name, duplicate fields, unexpected fields and
// missing fields, checked in that order once every field has been seen; a
// field value that does not convert is refused at once
// ("string_of_sexp: ...", "int_of_sexp: ...").
frame frame_of_sexp(const sexp::t& s);
t t_of_sexp(const sexp::t& s);

}  // namespace q4::backtrace
