// The campaign driver of a fuzz target, built with afl-g++-fast: afl-fuzz
// hands inputs through shared memory to a persistent loop. The fork server
// starts before the first input, so a target's threads and sockets are made
// in the process that runs the inputs.
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

__AFL_FUZZ_INIT();

int main() {
  __AFL_INIT();
  const unsigned char* buf = __AFL_FUZZ_TESTCASE_BUF;
  while (__AFL_LOOP(10000)) {
    size_t len = static_cast<size_t>(__AFL_FUZZ_TESTCASE_LEN);
    // Exactly len bytes, so the sanitizer sees reads past the end.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[len + (len == 0)]);
    std::memcpy(copy.get(), buf, len);
    LLVMFuzzerTestOneInput(copy.get(), len);
  }
  return 0;
}
