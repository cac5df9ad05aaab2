// Case and accent folding for message search, and the SQL function that applies it.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/sql.h"

struct sqlite3;

namespace brimsel::bridge {

// Lower-cases s rune by rune (Unicode simple mapping) and folds the Latin-1 accented letters and
// œ/æ to their base letters; a byte that is not valid UTF-8 reads as U+FFFD.
std::string plier(std::string_view s);
// The same into out (cleared first), reusing its storage.
void plierInto(std::string& out, std::string_view s);

// The LIKE pattern (escape character backslash) that finds `folded` anywhere in a text.
std::string motifLike(std::string_view folded);

// Registers on a connection brimsel_plier(x): plier of a TEXT or BLOB argument, NULL otherwise;
// and brimsel_contient(x, folded): 1 when brimsel_plier(x) LIKE motifLike(folded) ESCAPE '\',
// else 0 (NULL when either argument is not TEXT or BLOB). Both read x up to its first NUL; a
// NUL in folded matches nothing (LIKE would end the pattern there), and folded has no length
// limit (LIKE refuses patterns past 50,000 bytes).
Error registerPlier(sqlite3* db);

// Makes (once, filled from the cached rows) the time-ordered copy of the message texts that the
// message search reads, and the triggers that keep it in step with brimsel_msg.
Error prepareSearchTable(sql::Database& db, const Context& ctx);

}  // namespace brimsel::bridge
