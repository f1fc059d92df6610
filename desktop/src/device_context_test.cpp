/*
 * Checks sysctl_string and read_device_context against a kernel scripted through the headless
 * shell. Each test installs answers with script_sysctl, and TearDown clears them so no script
 * carries into the next test. The table cases cover missing and empty variables, NUL handling and
 * UTF-8 rejection. Further tests script a function instead, to count calls or to change the value
 * between the size query and the read. DeviceContextReply checks the JSON reply, including key
 * order and nulls.
 */
#include "device_context.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell_headless/sysctl.hpp"

namespace kestrelon_desktop_lib::device_context {
namespace {

// Copies the bytes as they are, including embedded NULs when the view is built with an explicit
// length.
shell::Bytes bytes(std::string_view text) { return shell::Bytes(text.begin(), text.end()); }

class ScriptedKernel : public ::testing::Test {
 protected:
  void TearDown() override { shell::headless::clear_sysctl_script(); }
};

// One table row. An expected value of nullopt means sysctl_string must return nothing.
struct SysctlCase {
  const char* name;
  std::optional<shell::Bytes> value;  // nothing: the kernel has no such variable
  std::optional<std::string> expected;
};

class SysctlString : public ScriptedKernel, public ::testing::WithParamInterface<SysctlCase> {};

TEST_P(SysctlString, ReadsTheScriptedAnswer) {
  const auto& c = GetParam();
  std::map<std::string, shell::Bytes, std::less<>> values;
  // Only hw.model is scripted, and the map stays empty for the Missing case.
  if (c.value) values.emplace("hw.model", *c.value);
  shell::headless::script_sysctl(std::move(values));
  EXPECT_EQ(sysctl_string("hw.model"), c.expected);
}

// Empty yields nothing because the size query reports zero. LeadingNul and OnlyNul yield empty
// text because the copy stops at the first NUL. InvalidAfterNulIsNotRead shows that validation
// only sees bytes before that NUL.
INSTANTIATE_TEST_SUITE_P(
    Table, SysctlString,
    ::testing::Values(SysctlCase{"Missing", std::nullopt, std::nullopt},
                      SysctlCase{"Empty", shell::Bytes{}, std::nullopt},
                      SysctlCase{"Terminated", bytes(std::string_view("MacBookPro18,3\0", 15)), "MacBookPro18,3"},
                      SysctlCase{"NoNul", bytes("Mac14,2"), "Mac14,2"},
                      SysctlCase{"LeadingNul", bytes(std::string_view("\0Mac14,2", 8)), ""},
                      SysctlCase{"OnlyNul", shell::Bytes{0}, ""},
                      SysctlCase{"StopsAtTheFirstNul", bytes(std::string_view("Mac\0junk\0", 9)), "Mac"},
                      SysctlCase{"MultiByte", bytes("Kestrel\xE2\x84\xA2 \xF0\x9F\x90\xA6"), "Kestrel\xE2\x84\xA2 \xF0\x9F\x90\xA6"},
                      SysctlCase{"InvalidByte", bytes(std::string_view("Mac\xFF\0", 5)), std::nullopt},
                      SysctlCase{"InvalidAfterNulIsNotRead", bytes(std::string_view("Mac\0\xFF", 5)), "Mac"},
                      SysctlCase{"Truncated", bytes("Mac\xE2\x84"), std::nullopt},
                      SysctlCase{"Overlong", bytes("\xC0\xAF"), std::nullopt},
                      SysctlCase{"Surrogate", bytes("\xED\xA0\x80"), std::nullopt},
                      SysctlCase{"PastTheLastCodePoint", bytes("\xF4\x90\x80\x80"), std::nullopt},
                      SysctlCase{"LoneContinuation", bytes("\x80"), std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// A name with an inner NUL returns before any kernel call, so the counter stays at 0. A normal
// name costs exactly two calls.
TEST_F(ScriptedKernel, ANameWithANulIsNeverAsked) {
  std::atomic<int> asked{0};
  shell::headless::script_sysctl([&](std::string_view) -> std::optional<shell::Bytes> {
    ++asked;
    return bytes("Mac14,2");
  });
  EXPECT_EQ(sysctl_string(std::string_view("hw.model\0x", 10)), std::nullopt);
  EXPECT_EQ(sysctl_string(std::string_view("\0", 1)), std::nullopt);
  EXPECT_EQ(asked, 0);
  EXPECT_EQ(sysctl_string("hw.model"), "Mac14,2");
  EXPECT_EQ(asked, 2);  // once for the size, once for the value
}

// The size query reports 3 bytes, then the value grows to 14. The read into the 3-byte buffer
// fails, so the result is nothing.
TEST_F(ScriptedKernel, AValueThatGrowsBetweenTheTwoCallsYieldsNothing) {
  int calls = 0;
  shell::headless::script_sysctl([&](std::string_view) -> std::optional<shell::Bytes> {
    return ++calls == 1 ? bytes("Mac") : bytes("MacBookPro18,3");
  });
  EXPECT_EQ(sysctl_string("hw.model"), std::nullopt);
}

// The buffer is sized for 14 bytes but only 3 are written. The copy stops at the reported size, so
// the result is exactly those 3 bytes.
TEST_F(ScriptedKernel, AValueThatShrinksBetweenTheTwoCallsIsReadAsFilled) {
  int calls = 0;
  shell::headless::script_sysctl([&](std::string_view) -> std::optional<shell::Bytes> {
    return ++calls == 1 ? bytes("MacBookPro18,3") : bytes("Mac");
  });
  EXPECT_EQ(sysctl_string("hw.model"), "Mac");
}

struct ContextCase {
  const char* name;
  std::map<std::string, shell::Bytes, std::less<>> kernel;
  std::string reply;  // compact JSON, keys in order
};

class DeviceContextReply : public ScriptedKernel, public ::testing::WithParamInterface<ContextCase> {};

// dump produces compact JSON, so comparing the strings also checks key order.
TEST_P(DeviceContextReply, NamesTheModelAndTheVersion) {
  shell::headless::script_sysctl(GetParam().kernel);
  EXPECT_EQ(to_json(read_device_context()).dump(), GetParam().reply);
}

// EmptyTextIsStillText shows a lone NUL becomes "" rather than null. InvalidModel shows that one
// bad value nulls only its own field.
INSTANTIATE_TEST_SUITE_P(
    Table, DeviceContextReply,
    ::testing::Values(
        // The model is the machine's own maker and product; no maker word is added in front.
        ContextCase{"Both",
                    {{"hw.model", bytes(std::string_view("LENOVO ThinkPad X1 Carbon\0", 26))},
                     {"kern.osproductversion", bytes(std::string_view("12\0", 3))}},
                    R"({"model":"LENOVO ThinkPad X1 Carbon","osVersion":"12"})"},
        ContextCase{"NoVersion", {{"hw.model", bytes("Dell Inc. XPS 13 9310")}},
                    R"({"model":"Dell Inc. XPS 13 9310","osVersion":null})"},
        ContextCase{"NoModel", {{"kern.osproductversion", bytes("12")}}, R"({"model":null,"osVersion":"12"})"},
        ContextCase{"Neither", {}, R"({"model":null,"osVersion":null})"},
        ContextCase{"EmptyTextIsStillText",
                    {{"hw.model", shell::Bytes{0}}, {"kern.osproductversion", shell::Bytes{0}}},
                    R"({"model":"","osVersion":""})"},
        ContextCase{"InvalidModel",
                    {{"hw.model", bytes("\xFF")}, {"kern.osproductversion", bytes("14.2")}},
                    R"({"model":null,"osVersion":"14.2"})"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrelon_desktop_lib::device_context
