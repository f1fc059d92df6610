#pragma once
// URLs opened with the application, as the deep-link plug-in delivers them.
#include <functional>
#include <string>
#include <vector>

#include "shell/error.hpp"

namespace shell {

class ShellHandle;

// Registers a listener for the URLs opened with the application. Each delivery is one JSON text holding an array
// of URL strings (one batch, every scheme included). Batches that arrived before the first listener are delivered
// to it at once, in order. Fails when the deep-link plug-in is not registered.
Result<void> listen_opened_urls(const ShellHandle& app, std::function<void(const std::string& urls)> handler);

// Hands a batch of opened URLs to the listeners (the run event "URLs opened" goes this way).
Result<void> deliver_opened_urls(const ShellHandle& app, const std::vector<std::string>& urls);

// For the arguments of this process's launch, which the plug-in delivers when it starts: the arguments that are
// absolute URLs of the plug-in's configured schemes are delivered as one batch; every other argument is dropped
// first, so that one stray word never costs the others.
Result<void> deliver_launch_arguments(const ShellHandle& app, const std::vector<std::string>& arguments);

}  // namespace shell
