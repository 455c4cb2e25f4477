# quillon serve: one MCP session over a pipe; ${Q} is the program.
quillon_cli_test(serve_takes_no_symbols "serve takes no symbols" EXIT 2 "${Q} serve AAPL")
quillon_cli_test(serve_answers_over_stdio
  "protocolVersion.*-32700.*DU1234567.*-32602.*No data found"
  "printf '%s\\n' '{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{\"protocolVersion\":\"2025-06-18\"}}' 'oops' '{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"resources/read\",\"params\":{\"uri\":\"ibkr://account_summary\"}}' '{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"resources/read\",\"params\":{\"uri\":\"ibkr://stock/price/AAPL?days=0\"}}' '{\"jsonrpc\":\"2.0\",\"id\":4,\"method\":\"resources/read\",\"params\":{\"uri\":\"ibkr://strikeboards/AAPL\"}}' | ${Q} serve 2>/dev/null")
