/*
 * Turns a parsed Json value into a typed C++ value or a text for people, through a JsonReader
 * specialisation chosen by the target type. read_json hands the value to JsonReader<T>::read. The
 * optional, vector and map readers call their element type's reader in turn, so nested types
 * compose, and the first failing element's text comes back unchanged. RecordFields is opened once
 * on an object or a positional array, then reads named fields with the same readers.
 */
#pragma once
// Typed reading of JSON values. Texts follow the usual "invalid type: …, expected …" and
// "invalid value: …, expected …" forms so the page sees what went wrong.
#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "shell/json.hpp"

namespace shell {

// Records specialise JsonReader<T> with `static std::expected<T, std::string> read(const Json&)`.
template <class T, class = void>
struct JsonReader;

// JsonReader is only declared for types without a specialisation, so reading such a type fails to
// compile rather than at run time.
template <class T>
std::expected<T, std::string> read_json(const Json& value) {
  return JsonReader<T>::read(value);
}

namespace detail {
// How a JSON value shows in a mismatch text: "null", "boolean `true`", "integer `5`",
// "floating point `1.0`", "string \"5\"", "sequence", "map".
std::string describe_json_value(const Json& value);
std::string invalid_type_text(const Json& value, std::string_view expected);
std::string invalid_integer_text(std::string_view integer, std::string_view expected);

// Fixed-width types get their own names; any other integer type falls to the last two branches by
// signedness and size, so an 8-byte type that is not std::int64_t still reads as "i64".
template <class T>
constexpr std::string_view integer_type_name() {
  if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
  else if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
  else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
  else if constexpr (std::is_same_v<T, std::int64_t>) return "i64";
  else if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
  else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
  else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
  else if constexpr (std::is_signed_v<T>) return sizeof(T) == 8 ? "i64" : "i32";
  else return sizeof(T) == 8 ? "u64" : "u32";
}

// Lets RecordFields::read tell an optional field apart, so that an absent key yields an empty
// value instead of a missing-field text.
template <class T>
inline constexpr bool is_optional_v = false;
template <class T>
inline constexpr bool is_optional_v<std::optional<T>> = true;

// bool has a reader of its own below; char matches no reader at all.
template <class T>
concept ReadableInteger = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char>;
}  // namespace detail

template <>
struct JsonReader<bool, void> {
  static std::expected<bool, std::string> read(const Json& value) {
    if (!value.is_boolean()) return std::unexpected(detail::invalid_type_text(value, "a boolean"));
    return value.get<bool>();
  }
};

// Integers: JSON integers only, within the exact range of the type.
template <detail::ReadableInteger T>
struct JsonReader<T, void> {
  static std::expected<T, std::string> read(const Json& value) {
    constexpr auto name = detail::integer_type_name<T>();
    // Tested before is_number_integer so that an unsigned value above the int64 range is compared
    // without wrapping. For example, 300 read as std::uint8_t is greater than 255 and is refused
    // with "300" and "u8".
    if (value.is_number_unsigned()) {
      auto number = value.get<std::uint64_t>();
      if (number > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        return std::unexpected(detail::invalid_integer_text(std::to_string(number), name));
      return static_cast<T>(number);
    }
    if (value.is_number_integer()) {
      auto number = value.get<std::int64_t>();
      if constexpr (std::is_unsigned_v<T>) {
        // A negative number never fits an unsigned type: -1 read as u32 is refused with "-1".
        if (number < 0) return std::unexpected(detail::invalid_integer_text(std::to_string(number), name));
        // The sign check above makes this cast exact, so the comparison is between two unsigned
        // values.
        if (static_cast<std::uint64_t>(number) > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
          return std::unexpected(detail::invalid_integer_text(std::to_string(number), name));
      } else {
        // Compared in int64, where every bound of a smaller signed type fits: -129 read as i8 is
        // below -128 and is refused.
        if (number < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
            number > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
          return std::unexpected(detail::invalid_integer_text(std::to_string(number), name));
      }
      return static_cast<T>(number);
    }
    // Floating-point numbers, 1.0 included, are a type mismatch here and not a range error.
    return std::unexpected(detail::invalid_type_text(value, name));
  }
};

template <>
struct JsonReader<double, void> {
  static std::expected<double, std::string> read(const Json& value) {
    // Integers are accepted too and converted by get<double>, so 5 reads as 5.0.
    if (!value.is_number()) return std::unexpected(detail::invalid_type_text(value, "f64"));
    return value.get<double>();
  }
};

template <>
struct JsonReader<std::string, void> {
  static std::expected<std::string, std::string> read(const Json& value) {
    if (!value.is_string()) return std::unexpected(detail::invalid_type_text(value, "a string"));
    return value.get<std::string>();
  }
};

template <>
struct JsonReader<Json, void> {
  // Copies the value unchanged, for fields whose shape is decided later.
  static std::expected<Json, std::string> read(const Json& value) { return value; }
};

// null reads as nothing; anything else must read as T.
template <class T>
struct JsonReader<std::optional<T>, void> {
  static std::expected<std::optional<T>, std::string> read(const Json& value) {
    // A null gives an empty optional without calling T's reader, so null never reaches it.
    if (value.is_null()) return std::optional<T>{};
    auto inner = JsonReader<T, void>::read(value);
    if (!inner) return std::unexpected(std::move(inner.error()));
    return std::optional<T>(std::move(*inner));
  }
};

template <class T>
struct JsonReader<std::vector<T>, void> {
  static std::expected<std::vector<T>, std::string> read(const Json& value) {
    if (!value.is_array()) return std::unexpected(detail::invalid_type_text(value, "a sequence"));
    std::vector<T> items;
    // Reserved from the array's size, since a successful read adds exactly one item per element.
    items.reserve(value.size());
    for (const auto& element : value) {
      auto item = JsonReader<T, void>::read(element);
      if (!item) return std::unexpected(std::move(item.error()));
      items.push_back(std::move(*item));
    }
    return items;
  }
};

template <class T>
struct JsonReader<std::map<std::string, T>, void> {
  static std::expected<std::map<std::string, T>, std::string> read(const Json& value) {
    if (!value.is_object()) return std::unexpected(detail::invalid_type_text(value, "a map"));
    std::map<std::string, T> entries;
    for (const auto& [key, element] : value.items()) {
      auto item = JsonReader<T, void>::read(element);
      if (!item) return std::unexpected(std::move(item.error()));
      // The std::map holds its keys sorted, so the object's key order is lost in the result.
      entries.insert_or_assign(key, std::move(*item));
    }
    return entries;
  }
};

// Reading a record: an object of named fields, or an array of its fields in their declared order.
// Unknown keys are ignored; an optional field may be absent.
//
//   auto fields = RecordFields::open(value, "ScheduleItem", {"id", "whenMs", "type", "options"});
//   if (!fields) return std::unexpected(fields.error());
//   auto id = fields->read<std::string>("id");
class RecordFields {
 public:
  static std::expected<RecordFields, std::string> open(const Json& value, std::string_view record_name,
                                                       std::vector<std::string_view> field_names);

  template <class T>
  std::expected<T, std::string> read(std::string_view key) const {
    const Json* field = find(key);
    if (field == nullptr) {
      // An absent optional field is empty, the same result as an explicit null.
      if constexpr (detail::is_optional_v<T>) return T{};
      else return std::unexpected(missing_field_text(key));
    }
    // A present field's mismatch text is the reader's own, with no field name added.
    return JsonReader<T, void>::read(*field);
  }

 private:
  RecordFields(const Json* value, std::vector<std::string_view> names) : value_(value), names_(std::move(names)) {}
  const Json* find(std::string_view key) const;
  static std::string missing_field_text(std::string_view key);

  // Neither the Json value nor the strings the field names view are owned here; both must outlive
  // this object.
  const Json* value_;
  std::vector<std::string_view> names_;
};

}  // namespace shell
