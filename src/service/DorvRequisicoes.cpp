#include <cstring>
#include <iostream>

// Program entry. The service role arrives with the request service module; until
// then the executable only reports its version.
int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0) {
      std::cout << "Usage: dorv-requisicoes [--help] [--version]\n"
                   "Request service of the Dorv machine-monitoring platform.\n"
                   "This build only prints its version; the service role is not built yet.\n";
      return 0;
    }
  }
  std::cout << "dorv-requisicoes " << DORV_VERSION << "\n";
  return 0;
}
