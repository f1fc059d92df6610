#pragma once
// JSON as the web application and the native side exchange it. Objects keep their key order, so replies
// such as {"model":…,"osVersion":…} are written in the order they are built.
#include <nlohmann/json.hpp>

namespace shell {
using Json = nlohmann::ordered_json;
}
