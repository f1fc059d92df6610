#pragma once
// Content-Security-Policy: the policy as data, its header text, and a parser of header text.

#include <string>
#include <string_view>
#include <vector>

#include "shell/error.hpp"

namespace shell {

struct CspDirective {
  std::string name;
  // A source entry may hold several space-separated sources; in the header it reads the same as its parts.
  std::vector<std::string> sources;

  bool operator==(const CspDirective&) const = default;
};

class ContentSecurityPolicy {
 public:
  ContentSecurityPolicy() = default;
  explicit ContentSecurityPolicy(std::vector<CspDirective> directives);

  const std::vector<CspDirective>& directives() const { return directives_; }
  const CspDirective* find(std::string_view name) const;
  CspDirective* find(std::string_view name);
  // Adds the directive when absent (with no sources) and returns it.
  CspDirective& directive(std::string_view name);
  bool empty() const { return directives_.empty(); }

  // Directives joined by "; ", each as its name, one space and its sources joined by single spaces.
  std::string to_header() const;
  // Splits header text into directives and single sources. Directive names compare without letter case,
  // so they are stored in lower case; a repeated directive is ignored after its first occurrence, as
  // browsers do.
  static Result<ContentSecurityPolicy> parse(std::string_view header);

  bool operator==(const ContentSecurityPolicy&) const = default;

 private:
  std::vector<CspDirective> directives_;
};

}  // namespace shell
