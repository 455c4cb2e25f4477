// Prints the number of rows of one table of a SQLite file, for the end-to-end scripts
// (the sqlite3 shell is not part of the set-up).
//   sqlite-count FILE TABLE
#include <sqlite3.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: sqlite-count FILE TABLE\n");
        return 2;
    }
    const std::string table = argv[2];
    for (char c : table) {
        if (!(c == '_' || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) {
            std::fprintf(stderr, "sqlite-count: bad table name\n");
            return 2;
        }
    }
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(argv[1], &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "sqlite-count: %s\n", sqlite3_errmsg(db));
        sqlite3_close(db);
        return 1;
    }
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* stmt = nullptr;
    const std::string sql = "SELECT count(*) FROM " + table;
    int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_step(stmt);
    if (rc != SQLITE_ROW) {
        std::fprintf(stderr, "sqlite-count: %s\n", sqlite3_errmsg(db));
        sqlite3_finalize(stmt);
        sqlite3_close(db);
        return 1;
    }
    std::printf("%lld\n", static_cast<long long>(sqlite3_column_int64(stmt, 0)));
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return 0;
}
