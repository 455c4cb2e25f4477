// Writes a copy of a snapshot file without some of its columns, for the end-to-end scripts
// (a stored chain that lacks a column the scanners read).
//   parquet-drop-column IN OUT COLUMN...
#include <cstdio>
#include <exception>

#include "lib/parquet/frame.hpp"

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: parquet-drop-column IN OUT COLUMN...\n");
        return 2;
    }
    try {
        quillon::lib::Table table = quillon::lib::parquet::read_frame(argv[1]);
        for (int i = 3; i < argc; ++i) {
            if (!table.drop_column(argv[i])) {
                std::fprintf(stderr, "parquet-drop-column: no column %s\n", argv[i]);
                return 1;
            }
        }
        quillon::lib::parquet::write_frame(table, argv[2]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "parquet-drop-column: %s\n", e.what());
        return 1;
    }
    return 0;
}
