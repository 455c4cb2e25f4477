// Runs SQL on a SQLite file as another program would, for the end-to-end scripts (the
// sqlite3 shell is not part of the set-up).
//   sqlite-exec FILE SQL
#include <sqlite3.h>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: sqlite-exec FILE SQL\n");
        return 2;
    }
    sqlite3* db = nullptr;
    char* error = nullptr;
    int rc = sqlite3_open(argv[1], &db);
    if (rc == SQLITE_OK) rc = sqlite3_exec(db, argv[2], nullptr, nullptr, &error);
    if (rc != SQLITE_OK) std::fprintf(stderr, "sqlite-exec: %s\n", error ? error : sqlite3_errmsg(db));
    sqlite3_free(error);
    sqlite3_close(db);
    return rc == SQLITE_OK ? 0 : 1;
}
