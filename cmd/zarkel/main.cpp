// zarkel: the command line and the background service.
#include <string>
#include <vector>

#include "cmd/zarkel/cli.h"

int main(int argc, char** argv) {
  return zarkel::cli::Main(std::vector<std::string>(argv + 1, argv + argc));
}
