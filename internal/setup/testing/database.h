// SQLite databases for the tests that count the application's users.
#pragma once

#include <string>

namespace quelto::setup::testing {

// A database at path whose users table holds n rows, or n rows more when
// the table is there already.
void writeDatabase(const std::string& path, int n);

}  // namespace quelto::setup::testing
