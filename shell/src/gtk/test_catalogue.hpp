#pragma once
// An in-memory catalogue of pages for tests of the gtk backend, laid out like the compiled-in one.
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "shell/assets.hpp"

namespace shell::gtk::testing {

class TestCatalogue {
 public:
  explicit TestCatalogue(const std::map<std::string, std::string>& files);
  AssetCatalogue catalogue() const;

 private:
  const std::string& store(std::string text) { return strings_.emplace_back(std::move(text)); }

  std::deque<std::string> strings_;
  PerfectHashLayout layout_;
  PerfectHashLayout page_layout_;
  std::vector<AssetEntry> entries_;
};

}  // namespace shell::gtk::testing
