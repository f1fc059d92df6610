// Parses every input of a corpus file with our URL parser and with node's, and prints each input on which
// they disagree. Exit status 0 when they agree on all inputs, 1 on any disagreement, 2 when the run itself
// failed.
//
//   url_differential NODE SCRIPT CORPUS
//
// The corpus holds one input a line. Blank lines and lines beginning with "#" are skipped; a line beginning
// with a double quote is a JSON string, for inputs with control characters or surrounding spaces. A line
// beginning with "!" and a space holds an input on which node is known to depart from the URL Standard: it is
// parsed by both and shown, but not counted; the parser's own tests pin our answer for it.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/url.hpp"

extern char** environ;

namespace {

using Json = nlohmann::json;

struct Input {
  std::string text;
  bool node_known_wrong = false;
};

// The corpus inputs, or the reason the file cannot be read.
std::pair<std::vector<Input>, std::string> read_corpus(const char* path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return {{}, std::string("cannot open ") + path};
  std::vector<Input> inputs;
  std::string line;
  int number = 0;
  while (std::getline(file, line)) {
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line.front() == '#') continue;
    Input input;
    if (line.starts_with("! ")) {
      input.node_known_wrong = true;
      line.erase(0, 2);
    }
    if (line.front() == '"') {
      const Json decoded = Json::parse(line, nullptr, false);
      if (!decoded.is_string()) return {{}, "line " + std::to_string(number) + ": not a JSON string"};
      input.text = decoded.get<std::string>();
    } else {
      input.text = line;
    }
    inputs.push_back(std::move(input));
    // The inputs travel to node as JSON, which holds only valid UTF-8.
    try {
      (void)Json(inputs.back().text).dump();
    } catch (const Json::exception&) {
      return {{}, "line " + std::to_string(number) + ": not valid UTF-8"};
    }
  }
  return {std::move(inputs), {}};
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// Runs node once with all inputs on its standard input; its standard output, or the failure.
std::pair<std::string, std::string> run_node(const char* node, const char* script, const std::string& input) {
  std::array<int, 2> to_child{};
  std::array<int, 2> from_child{};
  if (::pipe2(to_child.data(), O_CLOEXEC) != 0 || ::pipe2(from_child.data(), O_CLOEXEC) != 0)
    return {{}, std::string("pipe: ") + std::strerror(errno)};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
  std::array<char*, 3> argv{const_cast<char*>(node), const_cast<char*>(script), nullptr};
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, node, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(to_child[0]);
  ::close(from_child[1]);
  if (spawned != 0) {
    ::close(to_child[1]);
    ::close(from_child[0]);
    return {{}, std::string("cannot start ") + node + ": " + std::strerror(spawned)};
  }
  // node reads all of its input before it writes anything, so writing first cannot deadlock.
  const bool sent = write_all(to_child[1], input);
  ::close(to_child[1]);
  std::string output;
  std::array<char, 65536> buffer{};
  for (;;) {
    const ssize_t got = ::read(from_child[0], buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    output.append(buffer.data(), static_cast<std::size_t>(got));
  }
  ::close(from_child[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!sent) return {{}, "node did not read its input"};
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {{}, "node failed"};
  return {std::move(output), {}};
}

// Our parser's answer in the form node's script gives.
Json ours(const std::string& input) {
  auto url = shell::parse_url(input);
  if (!url) return Json{{"ok", false}};
  std::string host = url->host.value_or("");
  const std::string port = url->port ? std::to_string(*url->port) : "";
  if (!port.empty()) host += ":" + port;
  const std::string search = url->query && !url->query->empty() ? "?" + *url->query : "";
  const std::string hash = url->fragment && !url->fragment->empty() ? "#" + *url->fragment : "";
  return Json{{"ok", true},           {"href", url->href()},         {"protocol", url->scheme + ":"},
              {"host", host},         {"port", port},                {"pathname", url->pathname()},
              {"search", search},     {"hash", hash}};
}

std::string show(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: url_differential NODE SCRIPT CORPUS\n";
    return 2;
  }
  // A node that ends early must not end us with SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  auto [inputs, corpus_error] = read_corpus(argv[3]);
  if (!corpus_error.empty()) {
    std::cerr << argv[3] << ": " << corpus_error << "\n";
    return 2;
  }
  Json texts = Json::array();
  for (const auto& input : inputs) texts.push_back(input.text);
  auto [output, node_error] = run_node(argv[1], argv[2], texts.dump());
  if (!node_error.empty()) {
    std::cerr << node_error << "\n";
    return 2;
  }
  const Json theirs = Json::parse(output, nullptr, false);
  if (!theirs.is_array() || theirs.size() != inputs.size()) {
    std::cerr << "node's answer is not one result per input\n";
    return 2;
  }

  static constexpr std::array FIELDS{"href", "protocol", "host", "port", "pathname", "search", "hash"};
  int disagreements = 0;
  int set_aside = 0;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const Json mine = ours(inputs[i].text);
    const Json& node = theirs[i];
    std::vector<std::string> differences;
    if (mine["ok"] != node["ok"]) {
      differences.push_back(mine["ok"].get<bool>() ? "we accept (" + show(mine["href"]) + "), node refuses"
                                                   : "we refuse, node accepts (" + show(node["href"]) + ")");
    } else if (mine["ok"].get<bool>()) {
      for (const char* field : FIELDS)
        if (mine[field] != node[field])
          differences.push_back(std::string(field) + ": ours " + show(mine[field]) + ", node " + show(node[field]));
    }
    if (differences.empty()) continue;
    if (inputs[i].node_known_wrong) {
      ++set_aside;
      std::cout << "(node departs from the standard) ";
    } else {
      ++disagreements;
    }
    std::cout << show(Json(inputs[i].text)) << "\n";
    for (const auto& difference : differences) std::cout << "  " << difference << "\n";
  }
  std::cout << inputs.size() << " inputs, " << disagreements << " disagreements, " << set_aside
            << " set aside where node departs from the standard\n";
  return disagreements == 0 ? 0 : 1;
}
