// Any body: the manifest reader gives a manifest or a failure, and evaluating a manifest never fails.
#include "app/updater.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  using namespace tolvane;
  auto manifest = read_update_manifest(std::string_view(reinterpret_cast<const char*>(data), size));
  if (manifest) (void)evaluate(*manifest);
  return 0;
}
