/*
 * Formats every row of a query as its columns joined by '|', with NULL shown as NULL; a query
 * error fails the test, yet the rows read so far are returned.
 */
#include "testutil.h"

#include <algorithm>

namespace talvex::store::testing {

std::vector<std::string> Rows(const brimsel::sql::DatabasePtr& db, std::string_view query) {
  std::vector<std::string> rows;
  auto err = db->query(brimsel::Context(), query, [&](const brimsel::sql::Row& r) {
    std::string line;
    for (int i = 0; i < r.columns(); ++i) {
      if (i) line += '|';
      if (r.isNull(i)) {
        line += "NULL";
      } else {
        auto b = r.blob(i);
        auto t = r.text(i);
        // A byte below 32 or equal to 127 prints the value as x plus its hex; bytes from 128 up
        // pass as printable.
        bool printable = std::all_of(t.begin(), t.end(), [](char c) { return static_cast<unsigned char>(c) >= 32 && c != 127; });
        line += printable ? t : "x" + brimsel::hexEncode(b);
      }
    }
    rows.push_back(line);
    return brimsel::Error();
  });
  EXPECT_FALSE(err) << err.message() << ": " << query;
  return rows;
}

}  // namespace talvex::store::testing
