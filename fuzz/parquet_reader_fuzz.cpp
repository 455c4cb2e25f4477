// libFuzzer entry point for the Parquet reader: any input must either decode or end in
// ParquetError; a decoded table is then turned into the program's values, as a reload does,
// where a time past what they hold ends in TimeOutOfRange. Build and run with fuzz/run.sh.

#include <cstddef>
#include <cstdint>
#include <span>

#include "lib/clock.hpp"
#include "lib/parquet/frame.hpp"
#include "lib/parquet/parquet.hpp"
#include "lib/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    namespace pq = quillon::lib::parquet;
    namespace lib = quillon::lib;
    std::span<const uint8_t> bytes(data, size);
    try {
        pq::read_schema_from_buffer(bytes);
        const lib::Table table = pq::from_column_table(pq::read_table_from_buffer(bytes));
        for (std::size_t c = 0; c < table.num_columns(); ++c) {
            for (const lib::Value& v : table.column_at(c)) {
                if (v.is_datetime() && lib::written_wall_us(v.datetime())) lib::iso8601(v.datetime());
            }
        }
    } catch (const pq::ParquetError&) {
    } catch (const pq::TimeOutOfRange&) {
    }
    return 0;
}
