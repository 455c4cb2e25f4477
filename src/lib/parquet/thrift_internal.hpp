#pragma once

// Thrift compact protocol, only as much as the Parquet footer and page headers need.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "lib/parquet/table.hpp"

namespace quillon::lib::parquet::thrift {

enum WireType : uint8_t {
    kStop = 0,
    kTrue = 1,
    kFalse = 2,
    kByte = 3,
    kI16 = 4,
    kI32 = 5,
    kI64 = 6,
    kDouble = 7,
    kBinary = 8,
    kList = 9,
    kSet = 10,
    kMap = 11,
    kStruct = 12,
};

// Every read is checked against the end of the buffer; nesting is bounded so that a
// hostile footer cannot exhaust the stack.
class Reader {
public:
    Reader(const uint8_t* data, size_t size) : p_(data), end_(data + size), begin_(data) {}

    size_t position() const { return static_cast<size_t>(p_ - begin_); }
    size_t remaining() const { return static_cast<size_t>(end_ - p_); }

    // Calls on_field(id, wire_type) for each field of a struct; the callback must
    // consume the value (read it or skip(type)).
    template <class F>
    void read_struct(F&& on_field) {
        enter();
        int16_t last = 0;
        for (;;) {
            uint8_t b = byte();
            uint8_t type = b & 0x0f;
            if (type == kStop) break;
            int16_t delta = static_cast<int16_t>(b >> 4);
            int16_t id = delta != 0 ? static_cast<int16_t>(last + delta) : static_cast<int16_t>(zigzag32(varint()));
            last = id;
            on_field(id, type);
        }
        leave();
    }

    // Reads a list header; returns the element count, elem_type receives the wire type.
    uint32_t list_header(uint8_t& elem_type);

    // A list field: on_count(n) once its count is known, then read_elem(wire_type) for each
    // element. A count its bytes cannot hold at `min_bytes` an element is refused first.
    template <class C, class F>
    void read_list(uint8_t field_type, size_t min_bytes, C&& on_count, F&& read_elem) {
        if (field_type != kList && field_type != kSet) fail("expected a list");
        uint8_t et = 0;
        const uint32_t n = list_header(et);
        // List bools are one byte each, not folded into a header.
        if (et == kTrue || et == kFalse) et = kByte;
        if (n > remaining() / min_bytes) fail("list longer than the data");
        on_count(n);
        enter();
        for (uint32_t i = 0; i < n; ++i) read_elem(et);
        leave();
    }

    // A list whose elements read_elem(wire_type) makes, as the list field's whole value (a
    // repeated field replaces the earlier one). Its room is made at once, for the count.
    template <class T, class F>
    void read_list_into(uint8_t field_type, std::vector<T>& out, size_t min_bytes, F&& read_elem) {
        std::vector<T> items;
        read_list(
            field_type, min_bytes, [&](uint32_t n) { items.reserve(n); },
            [&](uint8_t et) { items.push_back(read_elem(et)); });
        out = std::move(items);
    }

    int64_t integer(uint8_t type);  // any of byte/i16/i32/i64
    int32_t i32(uint8_t type);
    bool boolean(uint8_t type);     // field form (type carries the value) or list form
    std::string_view binary(uint8_t type);
    std::string string(uint8_t type) { return std::string(binary(type)); }
    void skip(uint8_t type);

    [[noreturn]] void fail(const char* what) const;

private:
    uint8_t byte() {
        if (p_ >= end_) fail("truncated");
        return *p_++;
    }
    uint64_t varint();
    static int64_t zigzag64(uint64_t v) { return static_cast<int64_t>(v >> 1) ^ -static_cast<int64_t>(v & 1); }
    static int32_t zigzag32(uint64_t v) { return static_cast<int32_t>(zigzag64(v)); }
    void enter() {
        if (++depth_ > 32) fail("nesting too deep");
    }
    void leave() { --depth_; }

    const uint8_t* p_;
    const uint8_t* end_;
    const uint8_t* begin_;
    int depth_ = 0;
};

class Writer {
public:
    explicit Writer(std::vector<uint8_t>& out) : out_(out) {}

    void field_i32(int16_t id, int32_t v) { header(id, kI32); zigzag(v); }
    void field_i64(int16_t id, int64_t v) { header(id, kI64); zigzag(v); }
    void field_bool(int16_t id, bool v) { header(id, v ? kTrue : kFalse); }
    void field_binary(int16_t id, std::string_view v) { header(id, kBinary); raw_binary(v); }
    void begin_struct_field(int16_t id) { header(id, kStruct); push(); }
    void begin_list_field(int16_t id, uint8_t elem_type, size_t size);
    // A struct written as a list element.
    void begin_struct() { push(); }
    void end_struct() {
        out_.push_back(kStop);
        last_ = stack_.back();
        stack_.pop_back();
    }
    void raw_i32(int32_t v) { zigzag(v); }
    void raw_binary(std::string_view v) {
        uvarint(v.size());
        out_.insert(out_.end(), v.begin(), v.end());
    }
    void stop() { out_.push_back(kStop); }

private:
    void header(int16_t id, uint8_t type);
    void push() {
        stack_.push_back(last_);
        last_ = 0;
    }
    void uvarint(uint64_t v) {
        while (v >= 0x80) {
            out_.push_back(static_cast<uint8_t>(v | 0x80));
            v >>= 7;
        }
        out_.push_back(static_cast<uint8_t>(v));
    }
    void zigzag(int64_t v) { uvarint((static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63)); }

    std::vector<uint8_t>& out_;
    int16_t last_ = 0;
    std::vector<int16_t> stack_;
};

}  // namespace quillon::lib::parquet::thrift
