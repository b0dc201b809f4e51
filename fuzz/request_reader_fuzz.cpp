/*
 * Hands each libFuzzer input to the request reader's check, which aborts on a broken rule.
 */
#include "request_reader_target.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  velquin::loopback_http::read_one_request(data, size);
  return 0;
}
