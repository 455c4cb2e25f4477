// Writes a Parquet file of one required column "t" of legacy INT96 times, which only other
// writers make, for the end-to-end scripts.
//   parquet-int96 OUT NANOS:DAY...   (signed nanoseconds of the day, then a Julian day)
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "lib/parquet/format_internal.hpp"

namespace format = quillon::lib::parquet::format;

namespace {

template <class T>
void put(std::vector<uint8_t>& out, T v) {
    uint8_t b[sizeof(T)];
    std::memcpy(b, &v, sizeof(T));
    out.insert(out.end(), b, b + sizeof(T));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: parquet-int96 OUT NANOS:DAY...\n");
        return 2;
    }
    try {
        std::vector<uint8_t> values;
        for (int i = 2; i < argc; ++i) {
            const std::string v = argv[i];
            const size_t colon = v.find(':');
            if (colon == std::string::npos) throw std::invalid_argument(v);
            put<int64_t>(values, std::stoll(v.substr(0, colon)));
            put<int32_t>(values, static_cast<int32_t>(std::stol(v.substr(colon + 1))));
        }
        const int32_t rows = argc - 2;
        std::vector<uint8_t> file = {'P', 'A', 'R', '1'};
        format::PageHeader page;
        page.type = format::kDataPage;
        page.uncompressed_page_size = page.compressed_page_size = static_cast<int32_t>(values.size());
        page.data_page = format::DataPageHeader{rows, format::kPlain, format::kRle, format::kRle};
        format::serialize_page_header(page, file);
        file.insert(file.end(), values.begin(), values.end());

        format::FileMetaData md;
        format::SchemaElement root;
        root.name = "schema";
        root.num_children = 1;
        format::SchemaElement t;
        t.name = "t";
        t.type = format::kInt96;
        t.repetition = format::kRequired;
        md.schema = {root, t};
        md.num_rows = rows;
        format::RowGroup& g = md.row_groups.emplace_back();
        g.num_rows = rows;
        format::ColumnChunk& c = g.columns.emplace_back();
        c.file_offset = 4;
        c.meta = std::make_unique<format::ColumnMetaData>();
        c.meta->type = format::kInt96;
        c.meta->encodings = {format::kPlain};
        c.meta->path = {"t"};
        c.meta->codec = format::kUncompressed;
        c.meta->num_values = rows;
        c.meta->data_page_offset = 4;
        c.meta->total_compressed_size = c.meta->total_uncompressed_size = static_cast<int64_t>(file.size() - 4);
        const size_t start = file.size();
        format::serialize_file_metadata(md, file);
        put<uint32_t>(file, static_cast<uint32_t>(file.size() - start));
        file.insert(file.end(), {'P', 'A', 'R', '1'});
        std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
        if (!out.flush()) throw std::runtime_error(std::string("cannot write ") + argv[1]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "parquet-int96: %s\n", e.what());
        return 1;
    }
    return 0;
}
