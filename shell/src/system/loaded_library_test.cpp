/*
 * Checks the loaded-library wrapper against the system's C library. Opening a missing library
 * fails with a message that names the library and gives the system's reason. Binding fills a
 * function pointer that can then be called. A failed bind leaves its pointer null, and bound()
 * then keeps the name of the first missing function. The last test defines one C library function
 * in the test program itself and expects the bound pointer to reach that definition.
 */
#include "system/loaded_library.hpp"

#include <gnu/libc-version.h>

#include <cstring>
#include <string_view>

#include <gtest/gtest.h>

// This test program's own definition of a C library function: what the program defines comes first, as it would
// had the program been linked with the library.
extern "C" const char* gnu_get_libc_version() { return "this test's own"; }

namespace shell::detail {
namespace {

TEST(LoadedLibrary, AMissingLibraryIsNamedWithTheReason) {
  auto library = LoadedLibrary::open("libkestrelon-no-such-library.so.0");
  ASSERT_FALSE(library.has_value());
  EXPECT_NE(library.error().find("cannot load libkestrelon-no-such-library.so.0"), std::string::npos) << library.error();
  EXPECT_NE(library.error().find("No such file"), std::string::npos) << library.error();
}

TEST(LoadedLibrary, FunctionsAreBoundAndTheFirstMissingOneIsNamed) {
  auto library = LoadedLibrary::open("libc.so.6");
  ASSERT_TRUE(library.has_value()) << library.error();
  decltype(&std::strlen) length = nullptr;
  library->bind(length, "strlen");
  ASSERT_NE(length, nullptr);
  EXPECT_EQ(length("four"), 4u);
  EXPECT_TRUE(library->bound().has_value());

  decltype(&std::strlen) absent = nullptr;
  decltype(&std::strlen) also_absent = nullptr;
  library->bind(absent, "kestrelon_no_such_function");
  // A second missing function does not replace the first in the error that bound() gives.
  library->bind(also_absent, "kestrelon_nor_this_one");
  EXPECT_EQ(absent, nullptr);
  ASSERT_FALSE(library->bound().has_value());
  EXPECT_EQ(library->bound().error(), "libc.so.6 has no function kestrelon_no_such_function");
}

TEST(LoadedLibrary, TheProgramsOwnDefinitionComesFirst) {
  auto library = LoadedLibrary::open("libc.so.6");
  ASSERT_TRUE(library.has_value()) << library.error();
  decltype(&gnu_get_libc_version) version = nullptr;
  library->bind(version, "gnu_get_libc_version");
  ASSERT_NE(version, nullptr);
  EXPECT_EQ(std::string_view(version()), "this test's own");
}

}  // namespace
}  // namespace shell::detail
