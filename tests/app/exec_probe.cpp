// A minimal ELF program for the executability check's tests: prints the text
// of QUELTO_PROBE_OUTPUT and exits with QUELTO_PROBE_STATUS (default 0), so a
// test can make "the application" say anything, such as "permission denied".
#include <unistd.h>

#include <cstdlib>
#include <cstring>

int main() {
  const char* text = std::getenv("QUELTO_PROBE_OUTPUT");
  if (text != nullptr) {
    [[maybe_unused]] ssize_t n = ::write(STDOUT_FILENO, text, std::strlen(text));
  }
  const char* status = std::getenv("QUELTO_PROBE_STATUS");
  return status != nullptr ? std::atoi(status) : 0;
}
