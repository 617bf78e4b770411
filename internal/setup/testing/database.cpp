/*
 * Writes rows named u0, u1 and so on in one batch of SQL. SQLite picks the ids, so a second call
 * on the same file repeats names without clashing on the key.
 */
#include "internal/setup/testing/database.h"

#include <sqlite3.h>

#include <gtest/gtest.h>

namespace quelto::setup::testing {

void writeDatabase(const std::string& path, int n) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  std::string sql = "CREATE TABLE IF NOT EXISTS users (id INTEGER PRIMARY KEY, name TEXT);";
  for (int i = 0; i < n; ++i)
    sql += "INSERT INTO users (name) VALUES ('u" + std::to_string(i) + "');";
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
}

}  // namespace quelto::setup::testing
