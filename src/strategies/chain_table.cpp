#include "strategies/chain_table.hpp"

namespace quillon::strategies {

using host::strategies::ChainItem;

lib::Table to_chain_table(const host::strategies::BaseOptionStrategy& base, const ChainItem& item, ChainForm form) {
    lib::Table table;
    switch (item.kind()) {
        case ChainItem::Kind::Table: table = item.table(); break;
        case ChainItem::Kind::Convertible: table = item.to_table(); break;
        case ChainItem::Kind::Rows: table = lib::Table::from_records(base._snapshot_options(item)); break;
    }
    if (table.empty()) return table;

    if (table.has_column("expiry")) {
        const lib::DType t = table.dtype("expiry");
        if (t != lib::DType::DateTime && t != lib::DType::DateTimeUTC) {
            table.set_column("expiry", lib::to_utc_datetime(table.column("expiry")));
        }
    }
    const lib::Value symbol = base._snapshot_value(item, "symbol");
    if (!table.has_column("symbol") && !symbol.is_none()) table.set_constant("symbol", symbol);
    if (form == ChainForm::Full) {
        const lib::Value price = base._snapshot_value(item, "underlying_price");
        if (!table.has_column("underlying_price") && !price.is_none()) table.set_constant("underlying_price", price);
    }
    return table;
}

}  // namespace quillon::strategies
