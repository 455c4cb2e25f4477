/*
 * Turns the Thrift bytes of Parquet footers and page headers into structs and back, and gives text
 * names to the format's numeric codes. On the way in, read_struct hands a field's id and wire type
 * to a lambda, which must consume the value with a typed read or a skip, or the next field would
 * be read from the wrong place. The footer is walked twice, schema first, because the number of
 * leaf columns bounds the chunk lists of the row groups. DecodedSize makes the same two walks but
 * only adds up memory, while metadata_bytes measures a result that is already built. On the way
 * out, a Writer takes the fields in order, and each struct that is begun must be ended before its
 * parent goes on.
 */
#include "lib/parquet/format_internal.hpp"

#include <string>

#include "lib/budget.hpp"
#include "lib/parquet/thrift_internal.hpp"

namespace quillon::lib::parquet::format {

namespace {

using thrift::Reader;
using thrift::Writer;

// The unit is a Thrift union: the id of the member present is the whole answer, and the member's
// own body is skipped.
TimeUnit read_time_unit(Reader& r, uint8_t t) {
    // This starting value cannot be returned by default, because a union with no known member
    // leaves the count at 0 and fails below.
    TimeUnit unit = TimeUnit::Micros;
    int members = 0;
    if (t != thrift::kStruct) r.fail("time unit is not a struct");
    r.read_struct([&](int16_t id, uint8_t ft) {
        switch (id) {
            case 1: unit = TimeUnit::Millis; ++members; break;
            case 2: unit = TimeUnit::Micros; ++members; break;
            case 3: unit = TimeUnit::Nanos; ++members; break;
            default: break;
        }
        r.skip(ft);
    });
    // Exactly one known unit must be present. An unknown id such as 4 leaves the count at 0, ids 1
    // and 3 together make it 2, and both are refused.
    if (members != 1) r.fail("time unit without a unit");
    return unit;
}

// Also a union: the member's field id becomes the kind, known or not, so logical_type_name can
// still report an unknown one by number. If several members are present, the last one sets the
// kind.
LogicalType read_logical_type(Reader& r, uint8_t t) {
    LogicalType lt;
    if (t != thrift::kStruct) r.fail("logical type is not a struct");
    r.read_struct([&](int16_t id, uint8_t ft) {
        lt.kind = id;
        // A member that is not a struct has no inner fields to visit, so its value is skipped by
        // its own wire type and only the kind is kept.
        if (ft != thrift::kStruct) {
            r.skip(ft);
            return;
        }
        switch (id) {
            case kLtDecimal:
                // Scale comes before precision on the wire, the reverse of the printed form: field
                // 1 = 2 and field 2 = 10 is shown as DECIMAL(10,2).
                r.read_struct([&](int16_t f, uint8_t tt) {
                    if (f == 1) lt.scale = r.i32(tt);
                    else if (f == 2) lt.precision = r.i32(tt);
                    else r.skip(tt);
                });
                break;
            case kLtTime:
            case kLtTimestamp:
                // Time and timestamp share one layout, the UTC flag and then a nested unit union,
                // so one branch serves both.
                r.read_struct([&](int16_t f, uint8_t tt) {
                    if (f == 1) lt.utc_adjusted = r.boolean(tt);
                    else if (f == 2) lt.unit = read_time_unit(r, tt);
                    else r.skip(tt);
                });
                break;
            case kLtInteger:
                r.read_struct([&](int16_t f, uint8_t tt) {
                    // The format declares this width as a one-byte integer, unlike the 32-bit
                    // scale and precision, hence the general integer read and the narrowing.
                    if (f == 1) lt.bit_width = static_cast<int32_t>(r.integer(tt));
                    else if (f == 2) lt.is_signed = r.boolean(tt);
                    else r.skip(tt);
                });
                break;
            // Kinds without parameters, such as string or date, land here, and their struct body
            // still has to be consumed.
            default: r.skip(ft); break;
        }
    });
    return lt;
}

// Keeps both generations of bounds apart: ids 1 and 2 are the older max and min, ids 5 and 6 the
// newer pair. Bounds stay raw bytes here, since their meaning depends on the column's type, which
// this function does not know. Every field may be absent.
Statistics read_statistics(Reader& r, uint8_t t) {
    Statistics s;
    if (t != thrift::kStruct) r.fail("statistics is not a struct");
    r.read_struct([&](int16_t id, uint8_t ft) {
        switch (id) {
            case 1: s.max = r.string(ft); break;
            case 2: s.min = r.string(ft); break;
            case 3: s.null_count = r.integer(ft); break;
            case 5: s.max_value = r.string(ft); break;
            case 6: s.min_value = r.string(ft); break;
            default: r.skip(ft); break;
        }
    });
    return s;
}

// Reads one node of the flattened schema tree. Only leaves carry a type, so whether e.type is set
// is what parse_file_metadata later counts as a column.
SchemaElement read_schema_element(Reader& r, uint8_t t) {
    SchemaElement e;
    if (t != thrift::kStruct) r.fail("schema element is not a struct");
    bool has_name = false;
    r.read_struct([&](int16_t id, uint8_t ft) {
        switch (id) {
            case 1: e.type = r.i32(ft); break;
            case 2: e.type_length = r.i32(ft); break;
            case 3: e.repetition = r.i32(ft); break;
            case 4:
                e.name = r.string(ft);
                // A flag, not a test for an empty string, so that a name that is present but empty
                // is accepted.
                has_name = true;
                break;
            case 5: e.num_children = r.i32(ft); break;
            case 6: e.converted_type = r.i32(ft); break;
            case 7: e.scale = r.i32(ft); break;
            case 8: e.precision = r.i32(ft); break;
            case 10: e.logical = read_logical_type(r, ft); break;
            default: r.skip(ft); break;
        }
    });
    // Required, and it makes each element take bytes: an empty struct is one byte.
    if (!has_name) r.fail("schema element without a name");
    return e;
}

// Collects the fields in whatever order they come and checks at the end that the needed ones were
// seen. Encodings, path, dictionary offset and statistics may be missing without an error.
ColumnMetaData read_column_meta(Reader& r, uint8_t t) {
    ColumnMetaData m;
    if (t != thrift::kStruct) r.fail("column metadata is not a struct");
    // The fields the reader relies on; each takes at least two bytes, so a footer cannot
    // list more chunk structs than its bytes can hold.
    unsigned required = 0;
    r.read_struct([&](int16_t id, uint8_t ft) {
        switch (id) {
            // Each needed field sets a bit of its own, so a field given twice cannot stand in for
            // one that is missing.
            case 1: m.type = r.i32(ft); required |= 1; break;
            // The 1 is the least number of bytes an element can take, which lets the list's count
            // be held against the bytes left. The path list below uses the same bound.
            case 2: r.read_list_into(ft, m.encodings, 1, [&](uint8_t et) { return r.i32(et); }); break;
            case 3: r.read_list_into(ft, m.path, 1, [&](uint8_t et) { return r.string(et); }); break;
            case 4: m.codec = r.i32(ft); required |= 2; break;
            case 5: m.num_values = r.integer(ft); required |= 4; break;
            case 6: m.total_uncompressed_size = r.integer(ft); break;
            case 7: m.total_compressed_size = r.integer(ft); required |= 8; break;
            case 9: m.data_page_offset = r.integer(ft); required |= 16; break;
            case 11: m.dictionary_page_offset = r.integer(ft); break;
            case 12: m.statistics = read_statistics(r, ft); break;
            default: r.skip(ft); break;
        }
    });
    // The five bits 1, 2, 4, 8 and 16 add up to 31. A chunk without its codec, for example, ends
    // at 29 and is refused.
    if (required != 31) r.fail("column metadata lacks type, codec, num_values, sizes or data page offset");
    return m;
}

// The count of a row group's list of chunks, `have` listed before it, checked against the
// schema's `columns` and against the bytes left.
uint32_t chunk_list_header(Reader& r, size_t have, size_t columns, uint8_t& et) {
    const uint32_t n = r.list_header(et);
    // Counting the chunks already listed matters when a row group repeats its list field. With 3
    // leaf columns and two lists of 2 chunks, the first passes as 0 + 2 and the second throws as 2
    // + 2 = 4.
    if (have + n > columns)
        throw ParquetError("malformed Parquet file: row group lists " + std::to_string(have + n) +
                           " column chunks for " + std::to_string(columns) + " leaf columns in the schema");
    // A chunk takes three bytes at the least (an encrypted one without metadata).
    if (n > r.remaining() / 3) r.fail("list longer than the data");
    // Past both checks the count is bounded by the schema and by the input, so a caller may
    // allocate for it.
    return n;
}

// The metadata sits in its own heap block, and the pointer stays null only for an encrypted chunk.
// Code that walks the chunks must test it before use.
ColumnChunk read_column_chunk(Reader& r, uint8_t t) {
    ColumnChunk c;
    if (t != thrift::kStruct) r.fail("column chunk is not a struct");
    r.read_struct([&](int16_t id, uint8_t ft) {
        switch (id) {
            case 1: c.file_path = r.string(ft); break;
            case 2: c.file_offset = r.integer(ft); break;
            case 3: c.meta = std::make_unique<ColumnMetaData>(read_column_meta(r, ft)); break;
            // Either of these two fields marks the chunk as encrypted. Their contents are not
            // decoded, only their presence is recorded.
            case 8:
            case 9:
                c.encrypted = true;
                r.skip(ft);
                break;
            default: r.skip(ft); break;
        }
    });
    // Encrypted chunks may hide their metadata; open_file names them.
    if (!c.meta && !c.encrypted) r.fail("column chunk without metadata");
    return c;
}

// `columns` is the number of leaf columns the schema declares: a row group listing more
// chunks is refused by its count, before any chunk is built.
RowGroup read_row_group(Reader& r, uint8_t t, size_t columns) {
    // Columns and row count are required, the sizes and the file offset are not. The flags are
    // needed because an empty column list or a row count of 0 is a valid value and cannot signal
    // absence.
    RowGroup g;
    if (t != thrift::kStruct) r.fail("row group is not a struct");
    bool has_columns = false, has_rows = false;
    r.read_struct([&](int16_t id, uint8_t ft) {
        switch (id) {
            case 1: {
                // The list is read by hand instead of through read_list_into, so that
                // chunk_list_header can check the count before any room is made. Sets are accepted
                // too, as they have the same layout as lists in the compact protocol.
                if (ft != thrift::kList && ft != thrift::kSet) r.fail("expected a list");
                has_columns = true;
                uint8_t et = 0;
                const uint32_t n = chunk_list_header(r, g.columns.size(), columns, et);
                // A repeated list field appends to the chunks already read, so the room asked for
                // covers both. This must stay after the header check, or a made-up count would set
                // the size of the allocation.
                g.columns.reserve(g.columns.size() + n);
                for (uint32_t i = 0; i < n; ++i) g.columns.push_back(read_column_chunk(r, et));
                break;
            }
            case 2: g.total_byte_size = r.integer(ft); break;
            case 3:
                g.num_rows = r.integer(ft);
                has_rows = true;
                break;
            case 5: g.file_offset = r.integer(ft); break;
            case 6: g.total_compressed_size = r.integer(ft); break;
            default: r.skip(ft); break;
        }
    });
    if (!has_columns || !has_rows) r.fail("row group lacks its columns or num_rows");
    return g;
}

// Writes only the newer bounds, ids 5 and 6. The older max and min are not written even when they
// are set, so statistics that were read with only those lose their bounds when written again. With
// nothing set, the result is an empty struct.
void write_statistics(Writer& w, int16_t id, const Statistics& s) {
    w.begin_struct_field(id);
    if (s.null_count) w.field_i64(3, *s.null_count);
    if (s.max_value) w.field_binary(5, *s.max_value);
    if (s.min_value) w.field_binary(6, *s.min_value);
    w.end_struct();
}

// Nests two structs: field 10 of the schema element holds the union, and inside it the kind serves
// as the field id of the chosen member. The two closing calls at the end match these two openings.
// The caller must not pass kLtNone.
void write_logical_type(Writer& w, const LogicalType& lt) {
    w.begin_struct_field(10);
    w.begin_struct_field(static_cast<int16_t>(lt.kind));
    switch (lt.kind) {
        case kLtDecimal:
            w.field_i32(1, lt.scale);
            w.field_i32(2, lt.precision);
            break;
        case kLtTime:
        case kLtTimestamp:
            w.field_bool(1, lt.utc_adjusted);
            w.begin_struct_field(2);
            // The unit goes out as an empty struct whose id tells it: 1 for millis, 2 for micros,
            // 3 for nanos, the ids read_time_unit expects. The first end below closes that empty
            // struct, the second the union around it.
            w.begin_struct_field(lt.unit == TimeUnit::Millis ? 1 : lt.unit == TimeUnit::Micros ? 2 : 3);
            w.end_struct();
            w.end_struct();
            break;
        default: break;
    }
    w.end_struct();
    w.end_struct();
}

}  // namespace

// Decodes a whole footer, or fails if the schema, the row count or the row groups are missing.
// Version, key-value pairs and creator are optional and keep their defaults when absent.
FileMetaData parse_file_metadata(const uint8_t* data, size_t size) {
    FileMetaData md;
    bool has_schema = false, has_rows = false, has_groups = false;
    // The schema first, wherever the footer puts it: its leaf count bounds the row groups' lists.
    Reader schema_reader(data, size);
    // This walk decodes field 2 and skips the rest, so row groups placed before the schema do no
    // harm.
    schema_reader.read_struct([&](int16_t id, uint8_t ft) {
        if (id != 2) return schema_reader.skip(ft);
        has_schema = true;
        // An element takes three bytes at the least: its name's field and stop.
        schema_reader.read_list_into(ft, md.schema, 3,
                                     [&](uint8_t et) { return read_schema_element(schema_reader, et); });
    });
    size_t leaves = 0;
    // A set type adds 1 and a group node adds 0. A root with two typed children is three elements
    // but two leaves.
    for (const SchemaElement& e : md.schema) leaves += e.type.has_value();
    // A second reader starts again at the first byte, now that the leaf count is known.
    Reader r(data, size);
    r.read_struct([&](int16_t id, uint8_t ft) {
        switch (id) {
            case 1: md.version = r.i32(ft); break;
            // The schema was decoded by the first walk, so reading it here would do the work
            // twice.
            case 2: r.skip(ft); break;
            case 3:
                has_rows = true;
                md.num_rows = r.integer(ft);
                break;
            case 4:
                has_groups = true;
                // A group takes five bytes at the least: its columns, its rows and its stop.
                r.read_list_into(ft, md.row_groups, 5, [&](uint8_t et) { return read_row_group(r, et, leaves); });
                break;
            case 5:
                // A pair takes three bytes at the least: its key's field and stop.
                r.read_list_into(ft, md.key_value, 3, [&](uint8_t et) {
                    std::pair<std::string, std::string> kv;
                    if (et != thrift::kStruct) r.fail("key-value is not a struct");
                    // Only the key is required, and it may be empty. A missing value leaves the
                    // second string empty, the same as one given with no bytes.
                    bool has_key = false;
                    r.read_struct([&](int16_t f, uint8_t tt) {
                        if (f == 1) {
                            kv.first = r.string(tt);
                            has_key = true;
                        } else if (f == 2) {
                            kv.second = r.string(tt);
                        } else {
                            r.skip(tt);
                        }
                    });
                    if (!has_key) r.fail("key-value without a key");
                    return kv;
                });
                break;
            case 6: md.created_by = r.string(ft); break;
            // The presence of this field is enough to mark the footer as encrypted. Its contents
            // are skipped and left for the caller to act on through the flag.
            case 8:
                md.encrypted = true;
                r.skip(ft);
                break;
            default: r.skip(ft); break;
        }
    });
    if (!has_schema || !has_rows || !has_groups) r.fail("footer lacks schema, num_rows or row_groups");
    return md;
}

namespace {

// Uses the length, not the capacity, because the length is all DecodedSize can learn from the
// bytes. Both counts then give a text the same size.
size_t text_bytes(const std::string& s) { return lib::text_heap_bytes(s.size()); }

size_t text_bytes(const std::optional<std::string>& s) { return s ? text_bytes(*s) : 0; }

template <class T>
size_t room_bytes(const std::vector<T>& v) {
    // The capacity is what the vector really holds on the heap, including room its elements do not
    // fill yet.
    return lib::heap_block_bytes(v.capacity() * sizeof(T));
}

}  // namespace

// Adds up the heap memory that hangs off the footer, not the FileMetaData object itself. Elements
// stored inside a vector are covered by that vector's room, so the loops add only what each
// element owns beyond that. A new field that owns memory must be added here and in DecodedSize
// alike.
size_t metadata_bytes(const FileMetaData& md) {
    size_t n = room_bytes(md.schema) + room_bytes(md.row_groups) + room_bytes(md.key_value) + text_bytes(md.created_by);
    for (const SchemaElement& e : md.schema) n += text_bytes(e.name);
    for (const auto& [key, value] : md.key_value) n += text_bytes(key) + text_bytes(value);
    for (const RowGroup& g : md.row_groups) {
        n += room_bytes(g.columns);
        for (const ColumnChunk& c : g.columns) {
            n += text_bytes(c.file_path);
            // An encrypted chunk may have no metadata, and then only its file path counts.
            if (!c.meta) continue;
            const ColumnMetaData& m = *c.meta;
            // The metadata is a separate allocation behind a pointer, so its own size is added
            // here, unlike that of structs stored in the vectors.
            n += lib::heap_block_bytes(sizeof(ColumnMetaData)) + room_bytes(m.encodings) + room_bytes(m.path);
            for (const std::string& p : m.path) n += text_bytes(p);
            if (m.statistics) {
                const Statistics& st = *m.statistics;
                n += text_bytes(st.max) + text_bytes(st.min) + text_bytes(st.max_value) + text_bytes(st.min_value);
            }
        }
    }
    return n;
}

namespace {

// What parse_file_metadata allocates, counted as it reads the same fields in the same order,
// each text and list at the size metadata_bytes gives it, with the same checks. A field
// given twice is counted each time, though decoding keeps the last one.
class DecodedSize {
public:
    // Keeps only the pointer, so the bytes must stay alive until the count is done.
    DecodedSize(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    // Gives the total without building the schema, the row groups or the texts. The sum is never
    // set back to zero, so an object is good for one call.
    size_t count() {
        size_t leaves = 0;
        Reader schema_reader(data_, size_);
        schema_reader.read_struct([&](int16_t id, uint8_t ft) {
            if (id != 2) return schema_reader.skip(ft);
            // When the schema field comes twice, the leaves of the last list bound the row groups,
            // while the memory of both lists stays in the sum.
            leaves = 0;
            // The first callback gets the element count and charges the vector's block. The second
            // runs for each element, charges what it owns and reports whether it is a leaf.
            schema_reader.read_list(
                ft, 3, [&](uint32_t n) { list(n, sizeof(SchemaElement)); },
                [&](uint8_t et) { leaves += schema_element(schema_reader, et); });
        });
        Reader r(data_, size_);
        r.read_struct([&](int16_t id, uint8_t ft) {
            switch (id) {
                case 1: r.i32(ft); break;
                case 3: r.integer(ft); break;
                case 4:
                    r.read_list(
                        ft, 5, [&](uint32_t n) { list(n, sizeof(RowGroup)); },
                        [&](uint8_t et) { row_group(r, et, leaves); });
                    break;
                case 5:
                    r.read_list(
                        ft, 3, [&](uint32_t n) { list(n, sizeof(std::pair<std::string, std::string>)); },
                        [&](uint8_t et) {
                            if (et != thrift::kStruct) r.fail("key-value is not a struct");
                            r.read_struct([&](int16_t f, uint8_t tt) {
                                if (f == 1 || f == 2) text(r, tt);
                                else r.skip(tt);
                            });
                        });
                    break;
                case 6: text(r, ft); break;
                default: r.skip(ft); break;
            }
        });
        return bytes_;
    }

private:
    // Charges one block for the n elements together, as a vector with exact room would take. What
    // the elements own is charged when they are read.
    void list(size_t n, size_t each) { bytes_ += lib::heap_block_bytes(n * each); }
    // Only the value's length matters here, so no string is made from it.
    void text(Reader& r, uint8_t ft) { bytes_ += lib::text_heap_bytes(r.binary(ft).size()); }

    // Whether the element is a leaf (has a type).
    bool schema_element(Reader& r, uint8_t t) {
        if (t != thrift::kStruct) r.fail("schema element is not a struct");
        bool leaf = false;
        r.read_struct([&](int16_t id, uint8_t ft) {
            switch (id) {
                case 1:
                    r.i32(ft);
                    leaf = true;
                    break;
                case 2:
                case 3:
                case 5:
                case 6:
                case 7:
                case 8: r.i32(ft); break;
                case 4: text(r, ft); break;
                // The normal reader can be reused because a logical type is counted as owning no
                // heap memory. The call is kept for its checks and to move past the field.
                case 10: read_logical_type(r, ft); break;
                default: r.skip(ft); break;
            }
        });
        return leaf;
    }

    // Follows read_row_group, with a running number of chunks in place of the vector it would
    // fill.
    void row_group(Reader& r, uint8_t t, size_t columns) {
        if (t != thrift::kStruct) r.fail("row group is not a struct");
        size_t have = 0;
        r.read_struct([&](int16_t id, uint8_t ft) {
            switch (id) {
                case 1: {
                    if (ft != thrift::kList && ft != thrift::kSet) r.fail("expected a list");
                    uint8_t et = 0;
                    const uint32_t n = chunk_list_header(r, have, columns, et);
                    have += n;
                    // Charges the room for all chunks so far, as the vector grows to that size
                    // while decoding. Lists of 2 and then 3 chunks are charged as blocks of 2 and
                    // of 5. An empty list asks for no new room and adds nothing.
                    if (n > 0) list(have, sizeof(ColumnChunk));
                    for (uint32_t i = 0; i < n; ++i) column_chunk(r, et);
                    break;
                }
                case 2:
                case 3:
                case 5:
                case 6: r.integer(ft); break;
                default: r.skip(ft); break;
            }
        });
    }

    void column_chunk(Reader& r, uint8_t t) {
        if (t != thrift::kStruct) r.fail("column chunk is not a struct");
        r.read_struct([&](int16_t id, uint8_t ft) {
            switch (id) {
                case 1: text(r, ft); break;
                case 2: r.integer(ft); break;
                case 3:
                    // Matches the block that read_column_chunk allocates for the metadata, and is
                    // charged once for each time the field appears.
                    bytes_ += lib::heap_block_bytes(sizeof(ColumnMetaData));
                    column_meta(r, ft);
                    break;
                default: r.skip(ft); break;
            }
        });
    }

    // The element sizes passed to the lists must match the vectors in ColumnMetaData: 32-bit
    // encodings and strings for the path. If those types change, these must follow.
    void column_meta(Reader& r, uint8_t t) {
        if (t != thrift::kStruct) r.fail("column metadata is not a struct");
        r.read_struct([&](int16_t id, uint8_t ft) {
            switch (id) {
                case 1:
                case 4: r.i32(ft); break;
                case 2:
                    r.read_list(
                        ft, 1, [&](uint32_t n) { list(n, sizeof(int32_t)); }, [&](uint8_t et) { r.i32(et); });
                    break;
                case 3:
                    r.read_list(
                        ft, 1, [&](uint32_t n) { list(n, sizeof(std::string)); }, [&](uint8_t et) { text(r, et); });
                    break;
                case 5:
                case 6:
                case 7:
                case 9:
                case 11: r.integer(ft); break;
                case 12:
                    if (ft != thrift::kStruct) r.fail("statistics is not a struct");
                    r.read_struct([&](int16_t f, uint8_t tt) {
                        switch (f) {
                            // Both generations of bounds are stored as strings when decoded, so
                            // all four are charged.
                            case 1:
                            case 2:
                            case 5:
                            case 6: text(r, tt); break;
                            case 3: r.integer(tt); break;
                            default: r.skip(tt); break;
                        }
                    });
                    break;
                default: r.skip(ft); break;
            }
        });
    }

    const uint8_t* data_;
    size_t size_;
    size_t bytes_ = 0;
};

}  // namespace

// Lets a caller learn what a footer will need before parse_file_metadata allocates it.
size_t decoded_metadata_bytes(const uint8_t* data, size_t size) { return DecodedSize(data, size).count(); }

// Reads one header from the front of the buffer, which may run on past it, since the struct's stop
// byte marks its end. The type and the sub-headers are filled independently, so code that needs a
// certain sub-header must test that its optional is set.
PageHeader parse_page_header(const uint8_t* data, size_t size, size_t& consumed) {
    Reader r(data, size);
    PageHeader h;
    bool has_type = false, has_sizes = false;
    r.read_struct([&](int16_t id, uint8_t ft) {
        switch (id) {
            case 1:
                h.type = r.i32(ft);
                has_type = true;
                break;
            case 2: h.uncompressed_page_size = r.i32(ft); break;
            case 3:
                h.compressed_page_size = r.i32(ft);
                has_sizes = true;
                break;
            case 5: {
                // Filled as a local and stored only once it has been read whole. The other two
                // page kinds work the same way.
                DataPageHeader d;
                if (ft != thrift::kStruct) r.fail("data page header is not a struct");
                r.read_struct([&](int16_t f, uint8_t tt) {
                    switch (f) {
                        case 1: d.num_values = r.i32(tt); break;
                        case 2: d.encoding = r.i32(tt); break;
                        case 3: d.definition_level_encoding = r.i32(tt); break;
                        case 4: d.repetition_level_encoding = r.i32(tt); break;
                        default: r.skip(tt); break;
                    }
                });
                h.data_page = d;
                break;
            }
            case 7: {
                DictionaryPageHeader d;
                if (ft != thrift::kStruct) r.fail("dictionary page header is not a struct");
                r.read_struct([&](int16_t f, uint8_t tt) {
                    if (f == 1) d.num_values = r.i32(tt);
                    else if (f == 2) d.encoding = r.i32(tt);
                    else r.skip(tt);
                });
                h.dictionary_page = d;
                break;
            }
            case 8: {
                DataPageHeaderV2 d;
                if (ft != thrift::kStruct) r.fail("data page v2 header is not a struct");
                r.read_struct([&](int16_t f, uint8_t tt) {
                    switch (f) {
                        case 1: d.num_values = r.i32(tt); break;
                        case 2: d.num_nulls = r.i32(tt); break;
                        case 3: d.num_rows = r.i32(tt); break;
                        case 4: d.encoding = r.i32(tt); break;
                        case 5: d.definition_levels_byte_length = r.i32(tt); break;
                        case 6: d.repetition_levels_byte_length = r.i32(tt); break;
                        case 7: d.is_compressed = r.boolean(tt); break;
                        default: r.skip(tt); break;
                    }
                });
                h.data_page_v2 = d;
                break;
            }
            default: r.skip(ft); break;
        }
    });
    if (!has_type || !has_sizes) r.fail("page header lacks type or sizes");
    // Sizes are signed on the wire, and a negative one would turn into a huge value when converted
    // to size_t. Zero is accepted.
    if (h.uncompressed_page_size < 0 || h.compressed_page_size < 0) r.fail("negative page size");
    // Set only on success: the number of header bytes, and so the offset at which the page's own
    // data starts. After a failure the caller's variable is unchanged.
    consumed = r.position();
    return h;
}

// Writes the fields that parse_file_metadata reads, in rising id order within each struct. That
// suits the compact protocol, which stores an id as the step from the one before it.
void serialize_file_metadata(const FileMetaData& md, std::vector<uint8_t>& out) {
    Writer w(out);
    w.field_i32(1, md.version);
    // The count goes out before the elements, so the loop that follows must write exactly that
    // many structs. The same holds for each list below.
    w.begin_list_field(2, thrift::kStruct, md.schema.size());
    for (const SchemaElement& e : md.schema) {
        w.begin_struct();
        if (e.type) w.field_i32(1, *e.type);
        // Here 0 stands for no length, so the field is left out. The child count below follows the
        // same rule, while type and repetition are optionals because 0 is a real value for them.
        if (e.type_length) w.field_i32(2, e.type_length);
        if (e.repetition) w.field_i32(3, *e.repetition);
        w.field_binary(4, e.name);
        if (e.num_children) w.field_i32(5, e.num_children);
        if (e.converted_type) w.field_i32(6, *e.converted_type);
        if (e.logical.kind != kLtNone) write_logical_type(w, e.logical);
        w.end_struct();
    }
    w.field_i64(3, md.num_rows);
    w.begin_list_field(4, thrift::kStruct, md.row_groups.size());
    for (const RowGroup& g : md.row_groups) {
        w.begin_struct();
        w.begin_list_field(1, thrift::kStruct, g.columns.size());
        for (const ColumnChunk& c : g.columns) {
            w.begin_struct();
            w.field_i64(2, c.file_offset);
            // Every chunk passed in must have its metadata. A chunk read from an encrypted file
            // may lack it and cannot be written this way.
            const ColumnMetaData& m = *c.meta;
            w.begin_struct_field(3);
            w.field_i32(1, m.type);
            w.begin_list_field(2, thrift::kI32, m.encodings.size());
            // List elements carry no field header of their own, since the list header has already
            // given their type. The path parts below are written raw for the same reason.
            for (int32_t e : m.encodings) w.raw_i32(e);
            w.begin_list_field(3, thrift::kBinary, m.path.size());
            for (const std::string& p : m.path) w.raw_binary(p);
            w.field_i32(4, m.codec);
            w.field_i64(5, m.num_values);
            w.field_i64(6, m.total_uncompressed_size);
            w.field_i64(7, m.total_compressed_size);
            w.field_i64(9, m.data_page_offset);
            // A column without a dictionary page has no such field at all, so readers need not
            // tell a real offset from a placeholder.
            if (m.dictionary_page_offset) w.field_i64(11, *m.dictionary_page_offset);
            if (m.statistics) write_statistics(w, 12, *m.statistics);
            w.end_struct();
            w.end_struct();
        }
        w.field_i64(2, g.total_byte_size);
        w.field_i64(3, g.num_rows);
        if (g.file_offset) w.field_i64(5, *g.file_offset);
        if (g.total_compressed_size) w.field_i64(6, *g.total_compressed_size);
        w.end_struct();
    }
    // With no pairs the whole field is left out, which the parser accepts because it does not
    // require this list.
    if (!md.key_value.empty()) {
        w.begin_list_field(5, thrift::kStruct, md.key_value.size());
        for (const auto& [k, v] : md.key_value) {
            w.begin_struct();
            w.field_binary(1, k);
            w.field_binary(2, v);
            w.end_struct();
        }
    }
    w.field_binary(6, md.created_by);
    // Without column orders, readers must ignore min_value/max_value.
    if (md.num_leaf_columns) {
        // One entry for each leaf column, so the count must equal the number of typed schema
        // elements. An entry is a union whose member 1 is an empty struct, meaning the order the
        // column's type defines.
        w.begin_list_field(7, thrift::kStruct, md.num_leaf_columns);
        for (size_t i = 0; i < md.num_leaf_columns; ++i) {
            w.begin_struct();
            w.begin_struct_field(1);
            w.end_struct();
            w.end_struct();
        }
    }
    // The top-level struct was never begun with a call, so it is closed by the stop alone.
    w.stop();
}

// The optionals that are set, not h.type, decide which sub-headers are written, so the caller must
// fill the one that fits the type.
void serialize_page_header(const PageHeader& h, std::vector<uint8_t>& out) {
    Writer w(out);
    w.field_i32(1, h.type);
    w.field_i32(2, h.uncompressed_page_size);
    w.field_i32(3, h.compressed_page_size);
    if (h.data_page) {
        w.begin_struct_field(5);
        w.field_i32(1, h.data_page->num_values);
        w.field_i32(2, h.data_page->encoding);
        w.field_i32(3, h.data_page->definition_level_encoding);
        w.field_i32(4, h.data_page->repetition_level_encoding);
        w.end_struct();
    }
    if (h.data_page_v2) {
        const DataPageHeaderV2& d = *h.data_page_v2;
        w.begin_struct_field(8);
        w.field_i32(1, d.num_values);
        w.field_i32(2, d.num_nulls);
        w.field_i32(3, d.num_rows);
        w.field_i32(4, d.encoding);
        w.field_i32(5, d.definition_levels_byte_length);
        w.field_i32(6, d.repetition_levels_byte_length);
        w.field_bool(7, d.is_compressed);
        w.end_struct();
    }
    if (h.dictionary_page) {
        w.begin_struct_field(7);
        w.field_i32(1, h.dictionary_page->num_values);
        w.field_i32(2, h.dictionary_page->encoding);
        w.end_struct();
    }
    w.stop();
}

// The position in the table is the codec's number in the format, so the order must not change. 6
// gives ZSTD, and an unknown 9 gives codec#9 instead of an error, which keeps the name usable in
// messages.
std::string codec_name(int32_t codec) {
    static const char* names[] = {"UNCOMPRESSED", "SNAPPY", "GZIP", "LZO", "BROTLI", "LZ4", "ZSTD", "LZ4_RAW"};
    if (codec >= 0 && codec < 8) return names[codec];
    return "codec#" + std::to_string(codec);
}

std::string encoding_name(int32_t e) {
    static const char* names[] = {"PLAIN", "GROUP_VAR_INT", "PLAIN_DICTIONARY", "RLE", "BIT_PACKED",
                                  "DELTA_BINARY_PACKED", "DELTA_LENGTH_BYTE_ARRAY", "DELTA_BYTE_ARRAY",
                                  "RLE_DICTIONARY", "BYTE_STREAM_SPLIT"};
    // The bound must equal the number of names above. 8 gives RLE_DICTIONARY, while 10 and
    // negative values fall through to the numbered form.
    if (e >= 0 && e < 10) return names[e];
    return "encoding#" + std::to_string(e);
}

// Indexed by the type's number, so 6 gives BYTE_ARRAY and 8 gives type#8.
std::string physical_type_name(int32_t t) {
    static const char* names[] = {"BOOLEAN", "INT32", "INT64", "INT96", "FLOAT", "DOUBLE", "BYTE_ARRAY",
                                  "FIXED_LEN_BYTE_ARRAY"};
    if (t >= 0 && t < 8) return names[t];
    return "type#" + std::to_string(t);
}

std::string converted_type_name(int32_t ct) {
    static const char* names[] = {"UTF8",   "MAP",     "MAP_KEY_VALUE", "LIST",   "ENUM",   "DECIMAL",
                                  "DATE",   "TIME_MILLIS", "TIME_MICROS", "TIMESTAMP_MILLIS",
                                  "TIMESTAMP_MICROS", "UINT_8", "UINT_16", "UINT_32", "UINT_64", "INT_8",
                                  "INT_16", "INT_32", "INT_64", "JSON", "BSON", "INTERVAL"};
    // The table has 22 names, 0 for UTF8 to 21 for INTERVAL. A name added to it needs this bound
    // raised too, or it would never be returned.
    if (ct >= 0 && ct < 22) return names[ct];
    return "converted#" + std::to_string(ct);
}

// Puts the parameters into the name, so two types that differ only in unit or width read
// differently. A UTC timestamp in micros becomes TIMESTAMP(MICROS,utc), an unsigned 16-bit integer
// UINT(16).
std::string logical_type_name(const LogicalType& lt) {
    auto unit = [&] {
        return std::string(lt.unit == TimeUnit::Millis ? "MILLIS" : lt.unit == TimeUnit::Micros ? "MICROS" : "NANOS");
    };
    switch (lt.kind) {
        // A column without a logical type gives an empty string, which callers can tell from the
        // NULL name of the unknown type.
        case kLtNone: return "";
        case kLtString: return "STRING";
        case kLtMap: return "MAP";
        case kLtList: return "LIST";
        case kLtEnum: return "ENUM";
        case kLtDecimal:
            return "DECIMAL(" + std::to_string(lt.precision) + "," + std::to_string(lt.scale) + ")";
        case kLtDate: return "DATE";
        case kLtTime: return "TIME(" + unit() + (lt.utc_adjusted ? ",utc)" : ",local)");
        case kLtTimestamp: return "TIMESTAMP(" + unit() + (lt.utc_adjusted ? ",utc)" : ",local)");
        case kLtInteger:
            return std::string(lt.is_signed ? "INT(" : "UINT(") + std::to_string(lt.bit_width) + ")";
        case kLtUnknown: return "NULL";
        case kLtJson: return "JSON";
        case kLtBson: return "BSON";
        case kLtUuid: return "UUID";
        case kLtFloat16: return "FLOAT16";
        // Reached by ids that read_logical_type kept without knowing them, so a newer kind still
        // shows its number.
        default: return "logical#" + std::to_string(lt.kind);
    }
}

}  // namespace quillon::lib::parquet::format
