/*
 * Parses command-line flags into generator options and runs generate, reporting any failure on
 * stderr. Unknown flags, a flag with no value, or a missing export, namespace, assets-function or
 * out-assets value prints usage and exits 2; generation failure exits 1.
 */
#include <cstdio>
#include <string>
#include <string_view>

#include "generator.hpp"

int main(int argc, char** argv) {
  kestrelon_gen::Options options;
  auto usage = [] {
    std::fputs(
        "usage: kestrelon_context_gen --export DIR --namespace NS --assets-function NAME --out-assets FILE\n"
        "         [--settings FILE --config FILE --capabilities DIR --manifests DIR --icons DIR --out-context FILE]\n",
        stderr);
    return 2;
  };
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (i + 1 >= argc) return usage();
    // Pre-incrementing consumes the value, so "--export out --namespace ns" reads two flag/value
    // pairs in two iterations.
    const std::string value = argv[++i];
    // A repeated flag keeps its last value.
    if (flag == "--settings") options.settings_file = value;
    else if (flag == "--config") options.config_file = value;
    else if (flag == "--capabilities") options.capabilities_dir = value;
    else if (flag == "--manifests") options.manifests_dir = value;
    else if (flag == "--icons") options.icons_dir = value;
    else if (flag == "--export") options.export_dir = value;
    else if (flag == "--namespace") options.cpp_namespace = value;
    else if (flag == "--assets-function") options.assets_function = value;
    else if (flag == "--out-context") options.out_context = value;
    else if (flag == "--out-assets") options.out_assets = value;
    else return usage();
  }
  // Only these four are required; the rest may stay unset.
  if (options.export_dir.empty() || options.cpp_namespace.empty() || options.assets_function.empty() ||
      options.out_assets.empty())
    return usage();
  if (auto result = kestrelon_gen::generate(options); !result) {
    std::fprintf(stderr, "kestrelon_context_gen: %s\n", result.error().message().c_str());
    return 1;
  }
  return 0;
}
