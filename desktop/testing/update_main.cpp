// The program built for the end-to-end update test only: it trusts the test's key, made when it was built, and
// asks the test's own release server on 127.0.0.1 over plain HTTP. Both are fixed when it is built; the shipped
// program reads nothing of the kind.
#include "lib.hpp"
#include "kestrelon_desktop_settings.hpp"
#include "update_e2e_settings.hpp"

int main() {
  kestrelon_desktop_lib::UpdateSource source;
  source.entry = shell::Json{{"endpoints", shell::Json::array({std::string(update_e2e::ENDPOINT)})},
                             {"pubkey", std::string(update_e2e::PUBKEY)}};
  source.allow_plain_http_loopback = true;
  kestrelon_desktop_lib::run({kestrelon_desktop_lib::settings::ERROR_REPORTING_DSN}, source);
}
